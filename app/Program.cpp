/*
 * Starts the desktop program and runs it until its event loop ends. It first refuses to run
 * without a display setting, then gives QApplication its names, version, icon and a Simplified
 * Chinese locale, and builds every concrete service as a local of runProgram. These services are
 * declared before the window, so they are destroyed after it, and the window borrows them for its
 * whole life. The window is centred on its screen, and FirstPaint calls `shown` once, after the
 * first paint has been handled.
 */
#include "Program.h"

#include "Form1.h"
#include "QtDialogs.h"
#include "StyleSheetSkin.h"

#include "platform/Browser.h"
#include "platform/Clock.h"
#include "platform/LocalService.h"
#include "platform/ProgramEnd.h"
#include "platform/QtHttp.h"
#include "platform/SaveFolder.h"
#include "platform/Traditional.h"

#include <kantova/protocol.hpp>

#include <QApplication>
#include <QEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>

namespace {

// Any one of the three variables is enough, so a run with QT_QPA_PLATFORM=offscreen passes even
// with no desktop session.
bool haveDisplay()
{
    const auto set = [](const char *name) {
        const char *v = std::getenv(name);
        // A variable set to an empty string counts as unset.
        return v && *v;
    };
    return set("QT_QPA_PLATFORM") || set("DISPLAY") || set("WAYLAND_DISPLAY");
}

// Runs `shown` once, after the window's first paint.
class FirstPaint final : public QObject {
public:
    FirstPaint(Form1 &window, const std::function<void(Form1 &)> &shown)
        : window_(window), shown_(shown)
    {
        if (shown_)
            window_.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == &window_ && event->type() == QEvent::Paint) {
            window_.removeEventFilter(this);
            // Removing the filter first makes this fire at most once. The zero-delay timer runs
            // `shown` after the paint event is done, and it is dropped if the window is gone by
            // then.
            QTimer::singleShot(0, &window_, [this] { shown_(window_); });
        }
        // Returning false lets the paint go through to the window.
        return false;
    }

private:
    Form1 &window_;
    // Held by reference, so the function must outlive this filter; runProgram's parameter does,
    // because firstPaint is a local of that call.
    const std::function<void(Form1 &)> &shown_;
};

} // namespace

int runProgram(int &argc, char **argv, const std::function<void(Form1 &)> &shown)
{
    if (!haveDisplay()) {
        std::fprintf(stderr,
            "kantova: no graphical display found (DISPLAY and WAYLAND_DISPLAY are "
            "unset). Start it from a desktop session, or under xvfb-run.\n");
        // Exit code 2, returned before any QApplication exists.
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kantova"));
    QApplication::setApplicationDisplayName(Form1::kTitle);
    QApplication::setApplicationVersion(QString::fromUtf8(kantova::protocol::release_number.data(),
        qsizetype(kantova::protocol::release_number.size())));
    QApplication::setOrganizationName(QStringLiteral("Qv系列软件"));
    QApplication::setDesktopFileName(QStringLiteral("kantova"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("kantova")));

    // Buttons of dialogs and message boxes speak Simplified Chinese whatever the session's locale.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // A local that lives until app.exec returns, which it must do for as long as it stays
    // installed.
    QTranslator qtBase;
    if (qtBase.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
            QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtBase);

    platform::QtHttpClient http;
    QtMessageBoxes messages;
    QtSaveDialog saveDialog;
    platform::DesktopBrowser browser;
    platform::ProcessEnd end;
    platform::SystemClock clock;
    platform::TraditionalMapper mapper;
    StyleSheetSkin skin;
    const QString appDir = QCoreApplication::applicationDirPath();
    platform::SpeechdOptions speechd;
    speechd.folders = platform::SpeechdStarter::foldersFor(appDir);
    speechd.logFile = platform::SpeechdStarter::defaultLogFile();
    platform::SpeechdStarter localService(speechd);
    platform::RememberedSaveFolder saveFolder(platform::RememberedSaveFolder::defaultSettingsFile(),
        platform::RememberedSaveFolder::defaultFallbacks());

    // The user's own settings file, under the organisation and program names set above.
    QSettings settings;
    // QSettings is built after the organisation and application names are set, so it resolves to
    // this program's own file.
    Form1 window({http, http, messages, saveDialog, browser, end, clock, mapper, skin, localService,
                     saveFolder, &settings},
        Addresses::builtIn(), appDir);
    // Parented only once the window exists, so boxes and save dialogs open over it.
    messages.setParent(&window);
    saveDialog.setParent(&window);

    // screen() can be null, and then the window keeps its default position.
    if (const QScreen *screen = window.screen()) {
        // The frame geometry includes the decorations, so the whole frame, not just the client
        // area, is centred on the screen's available area.
        QRect frame = window.frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        window.move(frame.topLeft());
    }
    // Installed before show() so that the very first paint is caught.
    FirstPaint firstPaint(window, shown);
    window.show();
    return app.exec();
}
