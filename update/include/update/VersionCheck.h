#pragma once

#include <QString>
#include <QUrl>

namespace platform {
class Browser;
class HttpClient;
class MessageBoxes;
class ProgramEnd;
} // namespace platform

namespace update {

// What the check needs from the window.
class UpdateView {
public:
    virtual ~UpdateView() = default;
    virtual void setStatus(const QString &text) = 0;
    virtual void enableInput() = 0; // the text box and the Convert button
    virtual void stopTimer() = 0;
};

struct UpdateServices {
    platform::HttpClient &http;
    platform::MessageBoxes &messages;
    platform::Browser &browser;
    platform::ProgramEnd &end;
};

// The one-shot check of the publisher's version file that opens the program for use.
class VersionCheck {
public:
    VersionCheck(UpdateView &view, UpdateServices services, QString updateHost, QUrl forumUrl);

    void run();

    // The release this build is, as the version file names it.
    static QString release();
    // A version file is a few bytes; a larger answer is not one.
    static constexpr qint64 kMaxReply = 4 * 1024;

private:
    UpdateView &view_;
    UpdateServices services_;
    QString updateHost_;
    QUrl forumUrl_;
    bool running_ = false;
};

} // namespace update
