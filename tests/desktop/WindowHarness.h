#pragma once

#include "Fakes.h"
#include "LoopbackServer.h"

#include "Form1.h"
#include "QtDialogs.h"
#include "StyleSheetSkin.h"
#include "platform/QtHttp.h"
#include "platform/SaveFolder.h"
#include "platform/Traditional.h"

#include <kantova/protocol.hpp>

#include <QAction>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>

inline const platform::TraditionalMapper &sharedMapper()
{
    // Loading OpenCC's tables once keeps the window tests quick; the mapper keeps no state.
    static const platform::TraditionalMapper mapper;
    return mapper;
}

inline std::string versionPath() { return std::string(kantova::protocol::version_path); }

// Answers the version check with the running release; every other path is 404.
inline void answerRelease(const httplib::Request &req, httplib::Response &res)
{
    if (req.path == versionPath())
        res.set_content(std::string(kantova::protocol::release), "text/plain");
    else
        res.status = 404;
}

struct HarnessOptions {
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    std::chrono::milliseconds stall = std::chrono::seconds(60);
    QString appDir; // a fresh temporary folder when empty
    bool waitForCheck = true;
    std::string speechHost; // when the speech service is not the update server
    platform::LocalService *localService = nullptr; // nothing is started when none is given
    QSettings *settings = nullptr;

    HarnessOptions &withTimeout(std::chrono::milliseconds t)
    {
        timeout = t;
        return *this;
    }
    HarnessOptions &withStall(std::chrono::milliseconds t)
    {
        stall = t;
        return *this;
    }
    HarnessOptions &inDir(QString dir)
    {
        appDir = std::move(dir);
        return *this;
    }
    HarnessOptions &noWait()
    {
        waitForCheck = false;
        return *this;
    }
    HarnessOptions &speechAt(std::string host)
    {
        speechHost = std::move(host);
        return *this;
    }
    HarnessOptions &startingWith(platform::LocalService &s)
    {
        localService = &s;
        return *this;
    }
    HarnessOptions &remembering(QSettings &s)
    {
        settings = &s;
        return *this;
    }
};

// The real window with real HTTP to `server`, and fakes for the person and the browser.
class WindowHarness {
public:
    explicit WindowHarness(LoopbackServer &server, HarnessOptions options = {})
        : WindowHarness(server.host(), options)
    { }

    // `host` (host:port) is both the speech and the update server; the pages live there too.
    explicit WindowHarness(const std::string &host, HarnessOptions options = {})
        : http(options.timeout, options.stall),
          saveFolder(tempDir.filePath(QStringLiteral("settings/kantova.conf")),
              {tempDir.filePath(QStringLiteral("Music")), tempDir.path()})
    {
        appDir = options.appDir.isEmpty() ? tempDir.path() : options.appDir;
        const QString base = QStringLiteral("http://") + QString::fromStdString(host);
        addresses = {QString::fromStdString(options.speechHost.empty() ? host : options.speechHost),
            QString::fromStdString(host), QUrl(base + QStringLiteral("/home")),
            QUrl(base + QStringLiteral("/forum")), QUrl(base + QStringLiteral("/feedback")),
            QUrl(base + QStringLiteral("/resources")), QUrl(base + QStringLiteral("/lyntra"))};
        form = std::make_unique<Form1>(
            Form1Services{http, http, messages, saveDialog, browser, end, clock, sharedMapper(),
                skin, options.localService ? *options.localService : noLocalService, saveFolder,
                options.settings},
            addresses, appDir);
        form->show();
        if (options.waitForCheck)
            waitForCheck();
    }

    // Until the version check has opened the window or ended the program.
    bool waitForCheck()
    {
        return QTest::qWaitFor(
            [this] { return !form->timer1().isActive() || end.ended > 0; }, 20000);
    }

    template <typename T = QWidget> T *child(const char *name) const
    {
        return form->findChild<T *>(QLatin1String(name));
    }
    QPushButton *button(const char *name) const { return child<QPushButton>(name); }
    QPlainTextEdit *text1() const { return child<QPlainTextEdit>("Text1"); }
    QString panel(int n) const
    {
        return child<QLabel>(QByteArray("S1Panel" + QByteArray::number(n)).constData())->text();
    }
    QString status() const { return panel(2); }

    void click(const char *name) { QTest::mouseClick(button(name), Qt::LeftButton); }
    void trigger(const char *name) { child<QAction>(name)->trigger(); }
    void type(const QString &text) { text1()->setPlainText(text); }
    void convert(const QString &text)
    {
        type(text);
        click("Command1");
    }
    QString w1() const { return form->speechPlayer().url(); }

    QTemporaryDir tempDir;
    QString appDir;
    Addresses addresses;
    platform::QtHttpClient http;
    FakeMessages messages;
    FakeSaveDialog saveDialog;
    FakeBrowser browser;
    FakeEnd end;
    FixedClock clock;
    StyleSheetSkin skin;
    NoLocalService noLocalService;
    // Music is not there until a test makes it, so the first fallback is the temporary folder.
    platform::RememberedSaveFolder saveFolder;
    std::unique_ptr<Form1> form;
};
