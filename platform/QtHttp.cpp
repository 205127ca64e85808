/*
 * Makes HTTP requests with a QNetworkAccessManager: get and post block in a nested event loop with
 * user input swallowed, getLater calls back later, and download saves a body through QSaveFile. A
 * body past maxBody, a total timeout or, for downloads, a gap between chunks aborts the reply.
 * resultOf and fetchInto rank how a reply ended the same way: timeout or stall first, then size or
 * write failure, then a non-2xx status, then a network error or a short body. Every reply is
 * deleted explicitly with deleteLater.
 */
#include "platform/QtHttp.h"

#include "platform/InputBlocker.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QTimer>

#include <memory>

namespace platform {

namespace {

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest req(url);
    // Every answer is read fresh: an audio path or a version must never come from a cache.
    req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Redirects are followed, except from https to http.
    req.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    return req;
}

// 0 when no HTTP answer came, as on a refused connection; the outcome is then left to the network
// checks.
int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A connection reset mid-body can end a reply without an error; the length it promised tells.
bool truncated(QNetworkReply *reply, qint64 received)
{
    const QVariant promised = reply->header(QNetworkRequest::ContentLengthHeader);
    // A compressed reply is not checked, since Qt hands on decompressed bytes while the length
    // counts compressed ones.
    return promised.isValid() && received < promised.toLongLong()
        && reply->rawHeader("Content-Encoding").isEmpty();
}

} // namespace

QtHttpClient::QtHttpClient(std::chrono::milliseconds timeout, std::chrono::milliseconds stall)
    : timeout_(timeout), stall_(stall)
{
    // Each path below deletes its reply itself, after reading its status and error.
    nam_.setAutoDeleteReplies(false);
}

HttpResult QtHttpClient::post(
    const QUrl &url, const QByteArray &contentType, const QByteArray &body, qint64 maxBody)
{
    QNetworkRequest req = makeRequest(url);
    req.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    return finish(nam_.post(req, body), maxBody);
}

HttpResult QtHttpClient::get(const QUrl &url, qint64 maxBody)
{
    return finish(nam_.get(makeRequest(url)), maxBody);
}

// Blocks until the reply finishes; a timeout or an oversized body aborts it, which also finishes
// it and quits the loop. The timer never restarts, so timeout_ bounds the whole exchange. Example:
// maxBody 1000 with two 600-byte chunks aborts after the second and yields TooLarge with no body.
HttpResult QtHttpClient::finish(QNetworkReply *reply, qint64 maxBody)
{
    // Keeps the user from acting on windows while the nested loop dispatches events.
    InputBlocker blocker;
    QEventLoop loop;
    bool timedOut = false;
    bool tooLarge = false;
    QByteArray body;

    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        body += reply->readAll();
        if (body.size() > maxBody) {
            tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeout_);
    // A reply may already be finished; exec would then wait for a signal that was already sent.
    if (!reply->isFinished())
        loop.exec();

    // Leftovers of an aborted reply are not read; after a normal end the rest is read, and
    // resultOf checks it against maxBody.
    if (!tooLarge && !timedOut)
        body += reply->readAll();
    HttpResult result = resultOf(reply, std::move(body), tooLarge, timedOut, maxBody);
    reply->deleteLater();
    return result;
}

// Order decides: a 404 that Qt also flags as an error is HttpError because the status is checked
// first, and status 0 falls to the network checks.
HttpResult QtHttpClient::resultOf(
    QNetworkReply *reply, QByteArray body, bool tooLarge, bool timedOut, qint64 maxBody)
{
    HttpResult result;
    result.status = statusOf(reply);
    if (timedOut)
        result.outcome = HttpResult::Outcome::Timeout;
    else if (tooLarge || body.size() > maxBody)
        result.outcome = HttpResult::Outcome::TooLarge;
    else if (result.status != 0 && (result.status < 200 || result.status > 299))
        result.outcome = HttpResult::Outcome::HttpError;
    else if (reply->error() != QNetworkReply::NoError || truncated(reply, body.size()))
        result.outcome = HttpResult::Outcome::NetworkError;
    else
        result.outcome = HttpResult::Outcome::Ok;
    // Only a real answer, success or HTTP error, carries its body.
    if (result.outcome == HttpResult::Outcome::Ok
        || result.outcome == HttpResult::Outcome::HttpError)
        result.body = std::move(body);
    return result;
}

// Asynchronous get: the body and flags live in a shared State held by every lambda, the timer is a
// child of the reply and goes with it, and done runs in the context's thread when the reply
// finishes.
void QtHttpClient::getLater(const QUrl &url, qint64 maxBody, QObject *context, Done done)
{
    QNetworkReply *reply = nam_.get(makeRequest(url));
    struct State {
        QByteArray body;
        bool tooLarge = false;
        bool timedOut = false;
    };
    auto state = std::make_shared<State>();
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, reply, [reply, state] {
        state->timedOut = true;
        reply->abort();
    });
    timer->start(timeout_);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, state, maxBody] {
        // After an abort for size, late chunks are not gathered.
        if (state->tooLarge)
            return;
        state->body += reply->readAll();
        if (state->body.size() > maxBody) {
            state->tooLarge = true;
            reply->abort();
        }
    });
    // Gone with the context: the reply is dropped and `done` never runs.
    QObject::connect(context, &QObject::destroyed, reply, [reply] {
        // Disconnecting first keeps the abort's finished signal from reaching the lambda below.
        reply->disconnect();
        reply->abort();
        reply->deleteLater();
    });
    QObject::connect(
        reply, &QNetworkReply::finished, context, [reply, state, maxBody, done = std::move(done)] {
            if (!state->tooLarge && !state->timedOut)
                state->body += reply->readAll();
            const HttpResult result = resultOf(
                reply, std::move(state->body), state->tooLarge, state->timedOut, maxBody);
            reply->deleteLater();
            done(result);
        });
}

// Writes through QSaveFile, so path is replaced only on commit. A body with a Content-Length is
// kept at once; one without is thrown away and fetched a second time, which must then carry a
// length or the result is NetworkError. A failure cancels the write and leaves any earlier file
// untouched.
DownloadResult QtHttpClient::download(
    const QUrl &url, const QString &path, const Progress &progress)
{
    bool withLength = false;
    DownloadResult result;
    {
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            result.outcome = DownloadResult::Outcome::WriteError;
            return result;
        }
        result = fetchInto(url, file, progress, withLength);
        // A failure, or a body of known length, ends the download here.
        if (!result.ok() || withLength) {
            if (result.ok() && !file.commit())
                result.outcome = DownloadResult::Outcome::WriteError;
            else if (!result.ok())
                file.cancelWriting();
            return result;
        }
        // Ok but of unknown length: discarded before the second fetch.
        file.cancelWriting();
    }
    // A body without a length is audio sent while it was being made. Qt takes a connection
    // closed between two chunks for a proper end, so the body may be cut short; once made, the
    // file is served whole with its length, and only that is kept.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        result.outcome = DownloadResult::Outcome::WriteError;
        return result;
    }
    result = fetchInto(url, file, progress, withLength);
    if (result.ok() && !withLength)
        result.outcome = DownloadResult::Outcome::NetworkError;
    if (result.ok()) {
        if (!file.commit())
            result.outcome = DownloadResult::Outcome::WriteError;
    } else {
        file.cancelWriting();
    }
    return result;
}

// Streams the reply into file, restarting the stall timer at each chunk, so stall_ bounds the gap
// between chunks rather than the whole transfer; progress gets the running byte count. withLength
// tells whether a Content-Length header came.
DownloadResult QtHttpClient::fetchInto(
    const QUrl &url, QSaveFile &file, const Progress &progress, bool &withLength)
{
    DownloadResult result;
    InputBlocker blocker;
    QEventLoop loop;
    QNetworkReply *reply = nam_.get(makeRequest(url));
    bool stalled = false;
    bool writeFailed = false;

    QTimer stall;
    stall.setSingleShot(true);
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] {
        stalled = true;
        reply->abort();
    });
    auto drain = [&] {
        const QByteArray chunk = reply->readAll();
        if (chunk.isEmpty() || writeFailed)
            return;
        // A short write stops the transfer, and no later chunk is written.
        if (file.write(chunk) != chunk.size()) {
            writeFailed = true;
            reply->abort();
            return;
        }
        result.bytes += chunk.size();
        if (progress)
            progress(result.bytes);
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        stall.start(stall_);
        drain();
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    stall.start(stall_);
    if (!reply->isFinished())
        loop.exec();
    // Writes whatever arrived after the last readyRead.
    drain();

    result.status = statusOf(reply);
    withLength = reply->header(QNetworkRequest::ContentLengthHeader).isValid();
    // Ranked like resultOf: stall, write failure, non-2xx status, then a network error or short
    // body.
    if (stalled)
        result.outcome = DownloadResult::Outcome::Stalled;
    else if (writeFailed)
        result.outcome = DownloadResult::Outcome::WriteError;
    else if (result.status != 0 && (result.status < 200 || result.status > 299))
        result.outcome = DownloadResult::Outcome::HttpError;
    else if (reply->error() != QNetworkReply::NoError || truncated(reply, result.bytes))
        result.outcome = DownloadResult::Outcome::NetworkError;
    else
        result.outcome = DownloadResult::Outcome::Ok;
    reply->deleteLater();
    return result;
}

} // namespace platform
