#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

namespace platform {

struct HttpResult {
    enum class Outcome {
        Ok,           // a 2xx answer arrived whole
        HttpError,    // the server answered with a non-2xx status
        NetworkError, // refused, reset, host unknown, ...
        Timeout,      // no answer in time
        TooLarge,     // the answer was bigger than the caller allows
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
    virtual HttpResult post(const QUrl &url, const QByteArray &contentType, const QByteArray &body,
                            qint64 maxBody) = 0;
    virtual HttpResult get(const QUrl &url, qint64 maxBody) = 0;
};

struct DownloadResult {
    enum class Outcome { Ok, HttpError, NetworkError, Stalled, WriteError };
    Outcome outcome = Outcome::NetworkError;
    int status = 0;
    qint64 bytes = 0;

    bool ok() const { return outcome == Outcome::Ok; }
};

// Fetches a URL into a file. The file at `path` is replaced only when the whole body arrived;
// on any failure it is left exactly as it was (or absent).
class FileDownloader {
public:
    virtual ~FileDownloader() = default;
    virtual DownloadResult download(const QUrl &url, const QString &path) = 0;
};

} // namespace platform
