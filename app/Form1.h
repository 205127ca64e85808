/*
 * Declares the program's main window and the bundle of platform services it is built from. The
 * constructor builds door_ from the services and hands it on to speech_, followAlong_ and
 * versionCheck_. Form1 privately implements update::UpdateView, so the version check can set the
 * status line, enable the input controls and stop the tick timer. The public accessors expose the
 * players, the timer, the status text and the last conversion.
 */
#pragma once

#include "Addresses.h"

#include "platform/Player.h"
#include "platform/ServiceDoor.h"
#include "speech/FollowAlong.h"
#include "speech/Language.h"
#include "speech/SpeechCommands.h"
#include "update/VersionCheck.h"

#include <kantova/protocol.hpp>

#include <QMainWindow>
#include <QUrl>

class QAction;
class QMenu;
class QSettings;
class QGroupBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class PlayerBar;
class StatusLine;

namespace platform {
class Browser;
class Clock;
class FileDownloader;
class HttpClient;
class LocalService;
class MessageBoxes;
class ProgramEnd;
class SaveDialog;
class SaveFolder;
class Skin;
class TraditionalMapper;
} // namespace platform

// All members but settings are references, so each object bound here must outlive the window; when
// settings is null, voice settings are neither loaded nor saved.
struct Form1Services {
    platform::HttpClient &http;
    platform::FileDownloader &downloader;
    platform::MessageBoxes &messages;
    platform::SaveDialog &saveDialog;
    platform::Browser &browser;
    platform::ProgramEnd &end;
    platform::Clock &clock;
    const platform::TraditionalMapper &mapper;
    platform::Skin &skin;
    platform::LocalService &localService;
    platform::SaveFolder &saveFolder;
    // Where speed, pitch and volume are remembered; nothing keeps them for this run only.
    QSettings *settings = nullptr;
};

// The program's one window. It lays out the controls and wires them to the handlers.
class Form1 final : public QMainWindow, private update::UpdateView {
    Q_OBJECT
public:
    Form1(Form1Services services, Addresses addresses, QString appDir, QWidget *parent = nullptr);
    ~Form1() override;

    static inline const QString kTitle = QStringLiteral("VelquinKantova ")
        + QString::fromLatin1(kantova::protocol::release) + QStringLiteral("【Mini版】");

    // The encoder the window carries as its public method.
    static QString UTF8EncodeURI(const QString &text);

    platform::Player &speechPlayer() { return w1Player_; }
    platform::Player &startupPlayer() { return w2Player_; }
    QTimer &timer1() { return *timer1_; }
    QString statusLine() const;
    const speech::ConversionRecord &conversion() const { return speech_.record(); }
    const speech::FollowAlong &followAlong() const { return followAlong_; }

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void buildControls();
    void buildMenus();
    void load();
    void tick();
    void openLink(const QUrl &url);
    // Plays at once by default, while readFromCursor passes Held so the audio waits to be sought;
    // returns whether any audio came back.
    bool convert(platform::Player::Start start = platform::Player::Start::Now);
    void readFromCursor();
    void showHeard(int from, int to);
    void switchLanguage();
    void describeLanguage();
    void clear();
    QMenu *pronunciationMenu();
    void editVoice();

    // UpdateView
    void setStatus(const QString &text) override;
    void enableInput() override;
    void stopTimer() override;

    // Declaration order is construction order: door_ must stay above speech_, followAlong_ and
    // versionCheck_, and w1Player_ above followAlong_, because the constructor passes them along.
    Form1Services services_;
    Addresses addresses_;
    QString appDir_;
    // Everything the window sends to a service goes through here.
    platform::ServiceDoor door_;
    platform::Player w1Player_;
    platform::Player w2Player_;
    speech::SpeechCommands speech_;
    speech::FollowAlong followAlong_;
    // Language of the last conversion that produced audio; readFromCursor converts again when it
    // differs from language_.
    speech::Language followedLanguage_ = speech::Language::mandarin;
    speech::Language language_ = speech::Language::mandarin;
    update::VersionCheck versionCheck_;

    QGroupBox *Frame1 = nullptr;
    QPlainTextEdit *Text1 = nullptr;
    QPushButton *Command1 = nullptr;
    QPushButton *Command2 = nullptr;
    QPushButton *Command3 = nullptr;
    PlayerBar *W1 = nullptr;
    PlayerBar *W2 = nullptr;
    QLabel *panels_[3] = {};
    StatusLine *statusLine_ = nullptr;
    QTimer *timer1_ = nullptr;
    // Starting keeps tick() from running the version check while the bundled service is being
    // started.
    enum class ServiceStart { NotYet, Starting, Done } serviceStart_ = ServiceStart::NotYet;
    QMenu *fayin_ = nullptr;
};
