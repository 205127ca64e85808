/*
 * Decides at start-up whether the program may be used by fetching a version text from updateHost_
 * and comparing it with the built-in release. A match sets the welcome status, enables input and
 * stops the view's timer. A different text shows a notice, opens forumUrl_ and ends the program.
 * An empty or failed fetch shows a warning and ends it. running_ keeps timer ticks from starting
 * checks that overlap.
 */
#include "update/VersionCheck.h"

#include "platform/Browser.h"
#include "platform/Dialogs.h"
#include "platform/Http.h"
#include "platform/ProgramEnd.h"

#include <kantova/protocol.hpp>

namespace update {

QString VersionCheck::release()
{
    const auto r = kantova::protocol::release;
    return QString::fromUtf8(r.data(), qsizetype(r.size()));
}

VersionCheck::VersionCheck(
    UpdateView &view, UpdateServices services, QString updateHost, QUrl forumUrl)
    : view_(view), services_(services), updateHost_(std::move(updateHost)),
      forumUrl_(std::move(forumUrl))
{ }

void VersionCheck::run()
{
    // A tick that falls due while the fetch or a message box is open must not start a second check.
    if (running_)
        return;
    running_ = true;

    const auto path = kantova::protocol::version_path;
    const QUrl address(QStringLiteral("http://") + updateHost_
        + QString::fromUtf8(path.data(), qsizetype(path.size())));
    const platform::HttpResult result = services_.http.get(address, kMaxReply);
    // An HTTP error page is no version file: it counts as nothing fetched.
    const QString reply = result.ok() ? QString::fromUtf8(result.body) : QString();

    if (reply.isEmpty()) {
        services_.messages.show(
            {QStringLiteral("Qv系列软件"), QStringLiteral("暂时无法使用!请检查您的网络!"),
                platform::Message::Icon::Exclamation, platform::Message::Buttons::Ok});
        // Both ending paths return with running_ still set, so no later tick starts another check
        // before the program ends.
        services_.end.endNow();
        return;
    }

    const QString welcome = QStringLiteral("欢迎使用Velquin旗下Qv系列软件 ..");
    // The reply is compared whole and exactly: "V1.0" with a trailing newline differs from "V1.0"
    // and takes the new-version path.
    if (reply == release()) {
        view_.setStatus(welcome);
        view_.enableInput();
    } else {
        view_.setStatus(welcome);
        services_.messages.show({QStringLiteral("Mirel提示"),
            QStringLiteral("发现最新版本![") + reply
                + QStringLiteral("]\r\n \r\n确定后自动打开官方网站!"),
            platform::Message::Icon::Information, platform::Message::Buttons::Ok});
        services_.browser.open(forumUrl_);
        services_.end.endNow();
        return;
    }
    view_.stopTimer();
    running_ = false;
}

} // namespace update
