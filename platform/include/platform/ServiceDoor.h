#pragma once

#include "Browser.h"
#include "Http.h"

#include <QSet>
#include <QString>

namespace platform {

class LocalService;

// The one way the window reaches its services. Whatever goes to this machine's service (a
// request, a download, a page for the browser) first makes sure it runs, since a service the
// program started ends by itself after a while without requests; other hosts go straight on.
class ServiceDoor final : public HttpClient, public FileDownloader, public Browser {
public:
    ServiceDoor(
        HttpClient &http, FileDownloader &downloader, Browser &browser, LocalService &local);

    // Starts the service at host[:port] when it is this machine's and nothing answers there.
    // Waits in place; false when it still does not answer.
    bool ensureRunning(const QString &host);
    // The same for the host of an address that something else fetches (the media engine);
    // nothing for files and other machines.
    void makeSureOf(const QUrl &url);

    HttpResult post(const QUrl &url, const QByteArray &contentType, const QByteArray &body,
        qint64 maxBody) override;
    HttpResult get(const QUrl &url, qint64 maxBody) override;
    void getLater(const QUrl &url, qint64 maxBody, QObject *context, Done done) override;
    DownloadResult download(
        const QUrl &url, const QString &path, const Progress &progress = {}) override;
    bool open(const QUrl &url) override;

    // host[:port] of an address, without user name or password.
    static QString hostOf(QUrl url);

private:
    HttpClient &http_;
    FileDownloader &downloader_;
    Browser &browser_;
    LocalService &local_;
    // Hosts being started: a request made while the start waits in place goes on as it is
    // rather than starting a second service.
    QSet<QString> starting_;
};

} // namespace platform
