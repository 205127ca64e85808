/*
 * Sends each HTTP request, download and browser page through the wrapped implementations, first
 * starting the local speech service when the address is an http or https one on this machine.
 * makeSureOf is the shared gate: it filters by scheme and loopback host, then ensureRunning asks
 * the LocalService and keeps the starting_ set for the length of that wait.
 */
#include "platform/ServiceDoor.h"

#include "platform/LocalService.h"

#include <QPointer>

namespace platform {

ServiceDoor::ServiceDoor(
    HttpClient &http, FileDownloader &downloader, Browser &browser, LocalService &local)
    : http_(http), downloader_(downloader), browser_(browser), local_(local)
{ }

QString ServiceDoor::hostOf(QUrl url)
{
    url.setUserInfo(QString());
    return url.authority();
}

bool ServiceDoor::ensureRunning(const QString &host)
{
    // A call nested inside the wait below returns true unchecked; its own request reports any
    // failure.
    if (starting_.contains(host))
        return true;
    starting_.insert(host);
    const bool up = local_.ensureRunning(host);
    // Removed after the wait, so a later call probes the host again.
    starting_.remove(host);
    return up;
}

void ServiceDoor::makeSureOf(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return;
    const QString host = hostOf(url);
    if (SpeechdStarter::isLoopback(host))
        ensureRunning(host);
}

HttpResult ServiceDoor::post(
    const QUrl &url, const QByteArray &contentType, const QByteArray &body, qint64 maxBody)
{
    makeSureOf(url);
    return http_.post(url, contentType, body, maxBody);
}

HttpResult ServiceDoor::get(const QUrl &url, qint64 maxBody)
{
    makeSureOf(url);
    return http_.get(url, maxBody);
}

void ServiceDoor::getLater(const QUrl &url, qint64 maxBody, QObject *context, Done done)
{
    const QPointer<QObject> alive(context);
    makeSureOf(url);
    // Making sure waits in place, and whoever asked may be gone by then.
    if (!alive)
        return;
    http_.getLater(url, maxBody, context, std::move(done));
}

DownloadResult ServiceDoor::download(const QUrl &url, const QString &path, const Progress &progress)
{
    makeSureOf(url);
    return downloader_.download(url, path, progress);
}

bool ServiceDoor::open(const QUrl &url)
{
    makeSureOf(url);
    return browser_.open(url);
}

} // namespace platform
