#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

namespace platform {

struct HttpResult {
    enum class Outcome {
        Ok, // a 2xx answer arrived whole
        HttpError, // the server answered with a non-2xx status
        NetworkError, // refused, reset, host unknown, ...
        Timeout, // no answer in time
        TooLarge, // the answer was bigger than the caller allows
    };
    Outcome outcome = Outcome::NetworkError;
    int status = 0;
    QByteArray body;

    bool ok() const { return outcome == Outcome::Ok; }
};

// Plain HTTP requests that are waited for in place: the caller's window keeps painting but
// takes no input until the answer is there.
class HttpClient {
public:
    virtual ~HttpClient() = default;
    virtual HttpResult post(
        const QUrl &url, const QByteArray &contentType, const QByteArray &body, qint64 maxBody)
        = 0;
    virtual HttpResult get(const QUrl &url, qint64 maxBody) = 0;

    // A GET that is not waited for: `done` runs later from the event loop, unless `context` is
    // gone by then. For what the window fetches while the person goes on working.
    using Done = std::function<void(const HttpResult &)>;
    virtual void getLater(const QUrl &url, qint64 maxBody, QObject *context, Done done) = 0;
};

struct DownloadResult {
    enum class Outcome { Ok, HttpError, NetworkError, Stalled, WriteError };
    Outcome outcome = Outcome::NetworkError;
    int status = 0;
    qint64 bytes = 0;

    bool ok() const { return outcome == Outcome::Ok; }
};

// Fetches a URL into a file. The file at `path` is replaced only when the whole body arrived
// (all the promised length, or a chunked body up to its closing chunk); on any failure it is
// left exactly as it was (or absent). `progress`, when set, is called with the bytes received
// so far while the body arrives.
class FileDownloader {
public:
    using Progress = std::function<void(qint64 received)>;
    virtual ~FileDownloader() = default;
    virtual DownloadResult download(
        const QUrl &url, const QString &path, const Progress &progress = {})
        = 0;
};

} // namespace platform
