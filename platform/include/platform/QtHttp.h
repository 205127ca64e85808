#pragma once

#include "Http.h"

#include <QNetworkAccessManager>

#include <chrono>

class QSaveFile;

namespace platform {

class QtHttpClient final : public HttpClient, public FileDownloader {
public:
    // `timeout` bounds a whole request; a download fails when it makes no progress for `stall`.
    explicit QtHttpClient(std::chrono::milliseconds timeout = std::chrono::seconds(60),
        std::chrono::milliseconds stall = std::chrono::seconds(60));

    HttpResult post(const QUrl &url, const QByteArray &contentType, const QByteArray &body,
        qint64 maxBody) override;
    HttpResult get(const QUrl &url, qint64 maxBody) override;
    void getLater(const QUrl &url, qint64 maxBody, QObject *context, Done done) override;
    DownloadResult download(
        const QUrl &url, const QString &path, const Progress &progress = {}) override;

private:
    HttpResult finish(class QNetworkReply *reply, qint64 maxBody);
    static HttpResult resultOf(
        class QNetworkReply *reply, QByteArray body, bool tooLarge, bool timedOut, qint64 maxBody);
    // One GET into the open file; `withLength` tells whether the reply promised its length.
    DownloadResult fetchInto(
        const QUrl &url, QSaveFile &file, const Progress &progress, bool &withLength);

    QNetworkAccessManager nam_;
    std::chrono::milliseconds timeout_;
    std::chrono::milliseconds stall_;
};

} // namespace platform
