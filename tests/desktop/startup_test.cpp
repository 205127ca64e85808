// The window as it opens, and the start-up version check's outcomes.

#include "WindowHarness.h"

#include <QApplication>
#include <QFile>
#include <QGroupBox>
#include <QMenuBar>
#include <QStatusBar>

#include <gtest/gtest.h>

namespace {

using platform::Message;

// The server holds each request for 400 ms and the harness is built with noWait(), so every check
// before waitForCheck sees the window while the version check is still pending: the text box and
// Command1 are disabled, Command2 and Command3 work, and the status shows the checking text.
TEST(Startup, WindowOpensLockedUntilTheCheckAnswers)
{
    LoopbackServer server([](const httplib::Request &req, httplib::Response &res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        answerRelease(req, res);
    });
    WindowHarness w(server, HarnessOptions().noWait());

    EXPECT_EQ(w.form->windowTitle(), QStringLiteral("VelquinKantova V1.0【Mini版】"));
    EXPECT_FALSE(w.text1()->isEnabled());
    EXPECT_FALSE(w.button("Command1")->isEnabled());
    EXPECT_TRUE(w.button("Command2")->isEnabled());
    EXPECT_TRUE(w.button("Command3")->isEnabled());
    EXPECT_EQ(w.panel(1), QStringLiteral("提示:"));
    EXPECT_EQ(w.status(), QStringLiteral("正在检测更新.."));
    EXPECT_EQ(w.panel(3), QStringLiteral("Velquin出品"));
    EXPECT_EQ(w.button("Command1")->text(), QStringLiteral("转换发音"));
    EXPECT_EQ(w.button("Command2")->text(), QStringLiteral("普通话"));
    EXPECT_EQ(w.button("Command3")->text(), QStringLiteral("官方论坛"));
    EXPECT_EQ(w.child<QGroupBox>("Frame1")->title(), QStringLiteral("在此输入要转换的文字"));
    EXPECT_EQ(w.text1()->toPlainText(), QStringLiteral("请在此处输入您要转换的文字..\n"));
    // Timer1 ticks every 100 ms while the check is pending; the Ready case below expects it
    // stopped once the answer is in.
    EXPECT_EQ(w.form->timer1().interval(), 100);
    EXPECT_TRUE(w.form->timer1().isActive());

    // Geometry in pixels at 96 dpi; W2 lies beyond the client area's right edge.
    EXPECT_EQ(w.child("Frame1")->geometry(), QRect(16, 16, 353, 161));
    EXPECT_EQ(w.child("Text1")->geometry(), QRect(8, 16, 337, 137));
    EXPECT_EQ(w.child("Command2")->geometry(), QRect(376, 24, 113, 41));
    EXPECT_EQ(w.child("Command1")->geometry(), QRect(376, 80, 113, 41));
    EXPECT_EQ(w.child("Command3")->geometry(), QRect(376, 136, 113, 41));
    EXPECT_EQ(w.child("W1")->geometry(), QRect(16, 184, 473, 41));
    EXPECT_EQ(w.child("W2")->geometry(), QRect(656, 136, 65, 41));
    EXPECT_EQ(w.form->width(), 507);
    // Height is the menu bar's height plus a fixed 277, so the check holds whatever height the
    // style gives the menu bar.
    EXPECT_EQ(w.form->height(), w.form->menuBar()->height() + 277);
    // Equal minimum and maximum sizes keep the window at this one size.
    EXPECT_EQ(w.form->minimumSize(), w.form->maximumSize());
    EXPECT_EQ(w.child("S1")->height(), 33);

    // The menu bar: two drop-downs, three commands on the bar itself, then the pronunciation menu.
    QStringList bar;
    // Drop-downs are named by their QMenu's objectName and plain commands by the action's own,
    // each joined to its caption by a colon, so one list comparison checks both identity and
    // order.
    for (QAction *a : w.form->menuBar()->actions())
        bar << (a->menu() ? a->menu()->objectName() + QLatin1Char(':') + a->text()
                          : a->objectName() + QLatin1Char(':') + a->text());
    EXPECT_EQ(bar,
        (QStringList{"menu1:程序菜单", "gftj:官方推荐", "fwgw:访问官网", "bbs:访问论坛",
            "fk:在线反馈", "fayin:发音"}));
    QStringList menu1, gftj;
    // Separators add just their object name, so x1, x2 and x3 also check where each separator
    // sits.
    for (QAction *a : w.child<QMenu>("menu1")->actions())
        menu1 << (a->isSeparator() ? a->objectName()
                                   : a->objectName() + QLatin1Char(':') + a->text());
    for (QAction *a : w.child<QMenu>("gftj")->actions())
        gftj << (a->isSeparator() ? a->objectName()
                                  : a->objectName() + QLatin1Char(':') + a->text());
    EXPECT_EQ(menu1, (QStringList{"bcyp:保存音频", "x1", "qcsj:清除数据", "x2", "tccx:退出程序"}));
    EXPECT_EQ(gftj, (QStringList{"orvn:Orvane", "x3", "lyn:Lyntra"}));

    // Asserted so the empty message list below is judged only after the answer has been handled.
    ASSERT_TRUE(w.waitForCheck());
    EXPECT_TRUE(w.messages.shown.isEmpty());
}

// The skin file's text becomes the application style sheet unchanged, both players start at volume
// 100, and the start-up sound is qv.mp3 in the directory the harness runs in.
TEST(Startup, LoadRaisesVolumesStartsTheSoundAndAppliesTheSkin)
{
    LoopbackServer server(answerRelease);
    QTemporaryDir dir;
    {
        // The inner scope closes the file, and so flushes it, before the window reads it.
        QFile skin(dir.filePath(QStringLiteral("skinh.she")));
        ASSERT_TRUE(skin.open(QIODevice::WriteOnly));
        skin.write("QPushButton { color: #123456; }");
    }
    {
        WindowHarness w(server, HarnessOptions().inDir(dir.path()));
        EXPECT_EQ(w.form->speechPlayer().volume(), 100);
        EXPECT_EQ(w.form->startupPlayer().volume(), 100);
        EXPECT_EQ(w.form->startupPlayer().url(), dir.path() + QStringLiteral("/qv.mp3"));
        EXPECT_EQ(qApp->styleSheet(), QStringLiteral("QPushButton { color: #123456; }"));
        EXPECT_TRUE(w.messages.shown.isEmpty());
        EXPECT_EQ(w.status(), QStringLiteral("欢迎使用Velquin旗下Qv系列软件 .."));
    }
    // The style sheet belongs to qApp and outlives the harness, so it is cleared here; the loop
    // below expects it to be empty.
    qApp->setStyleSheet(QString());

    // No skin, no sound, or a skin that is not text: the plain look, no message, same start.
    QFile broken(dir.filePath(QStringLiteral("skinh.she")));
    ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
    broken.write(QByteArray("\xff\xfe\x00garbage\x80", 11));
    broken.close();
    // With false the window runs in an empty directory; with true it runs in dir, whose skin now
    // holds bytes that are not text. Neither directory has qv.mp3, yet the volume is still set and
    // the window unlocks as usual.
    for (bool withSkin : {false, true}) {
        QTemporaryDir empty;
        WindowHarness w(server, HarnessOptions().inDir(withSkin ? dir.path() : empty.path()));
        EXPECT_TRUE(qApp->styleSheet().isEmpty());
        EXPECT_TRUE(w.messages.shown.isEmpty());
        EXPECT_TRUE(w.text1()->isEnabled());
        EXPECT_EQ(w.form->startupPlayer().volume(), 100);
    }
}

// One answer from the version endpoint, together with the outcome the window must reach for it.
struct CheckCase {
    const char *name;
    int status; // 0: nobody listens
    std::string body;
    // Ready means no message and an unlocked window. NewRelease means an information box, the
    // forum opened and the program ended. Network means a warning box, the program ended and the
    // window left locked.
    enum { Ready, NewRelease, Network } outcome;
};

TEST(VersionCheck, EachAnswerLeadsToItsOutcome)
{
    // Only a body exactly equal to "V1.0" counts as current. A trailing CRLF, a lower-case v, a
    // leading blank or an HTML page each count as a new release. An empty body, any status other
    // than 200, or no listener counts as a network failure.
    const CheckCase cases[] = {
        {"exact release", 200, "V1.0", CheckCase::Ready},
        {"newer release", 200, "V1.1", CheckCase::NewRelease},
        {"release with CRLF", 200, "V1.0\r\n", CheckCase::NewRelease},
        {"lower-case v", 200, "v1.0", CheckCase::NewRelease},
        {"leading blank", 200, " V1.0", CheckCase::NewRelease},
        {"an HTML page with 200", 200, "<html><body>portal</body></html>", CheckCase::NewRelease},
        {"empty file", 200, "", CheckCase::Network},
        {"HTTP 404", 404, "V1.0", CheckCase::Network},
        {"HTTP 500 page", 500, "<html>error</html>", CheckCase::Network},
        {"unreachable", 0, "", CheckCase::Network},
    };
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The handler captures c by reference, which holds because server is destroyed at the end
        // of each iteration. Any path other than the version path gets 404.
        LoopbackServer server([&](const httplib::Request &req, httplib::Response &res) {
            if (req.path != versionPath())
                return void(res.status = 404);
            res.status = c.status;
            res.set_content(c.body, "text/plain");
        });
        // Stopping the server before the window starts leaves the check with nothing to connect
        // to.
        if (c.status == 0)
            server.stop();
        WindowHarness w(server);

        switch (c.outcome) {
        case CheckCase::Ready:
            EXPECT_TRUE(w.messages.shown.isEmpty());
            EXPECT_EQ(w.status(), QStringLiteral("欢迎使用Velquin旗下Qv系列软件 .."));
            EXPECT_TRUE(w.text1()->isEnabled());
            EXPECT_TRUE(w.button("Command1")->isEnabled());
            EXPECT_FALSE(w.form->timer1().isActive());
            EXPECT_EQ(w.end.ended, 0);
            QTest::qWait(350); // the check never runs again
            EXPECT_EQ(server.requestsTo(versionPath()).size(), 1u);
            break;
        case CheckCase::NewRelease: {
            ASSERT_EQ(w.messages.shown.size(), 1); // and no close question afterwards
            const Message box = w.messages.shown.first();
            EXPECT_EQ(box.title, QStringLiteral("Mirel提示"));
            EXPECT_EQ(box.icon, Message::Icon::Information);
            EXPECT_EQ(box.buttons, Message::Buttons::Ok);
            // The body goes between the brackets verbatim, e.g. "V1.1"; in the CRLF case the CRLF
            // itself sits inside the brackets.
            EXPECT_EQ(box.text,
                QStringLiteral("发现最新版本![") + QString::fromStdString(c.body)
                    + QStringLiteral("]\r\n \r\n确定后自动打开官方网站!"));
            EXPECT_EQ(w.status(), QStringLiteral("欢迎使用Velquin旗下Qv系列软件 .."));
            EXPECT_EQ(w.browser.opened, QStringList{w.addresses.forum.toString()});
            EXPECT_EQ(w.end.ended, 1);
            EXPECT_FALSE(w.button("Command1")->isEnabled());
            break;
        }
        case CheckCase::Network: {
            ASSERT_EQ(w.messages.shown.size(), 1);
            const Message box = w.messages.shown.first();
            EXPECT_EQ(box.title, QStringLiteral("Qv系列软件"));
            EXPECT_EQ(box.text, QStringLiteral("暂时无法使用!请检查您的网络!"));
            EXPECT_EQ(box.icon, Message::Icon::Exclamation);
            EXPECT_EQ(box.buttons, Message::Buttons::Ok);
            // The status keeps the checking text and text1 stays disabled, so a failed check
            // leaves the window locked.
            EXPECT_EQ(w.status(), QStringLiteral("正在检测更新.."));
            EXPECT_TRUE(w.browser.opened.isEmpty());
            EXPECT_EQ(w.end.ended, 1);
            EXPECT_FALSE(w.text1()->isEnabled());
            break;
        }
        }
    }
}

// The 700 ms answer spans several 100 ms ticks. A single request shows that ticks falling while a
// check is pending start no second check, and waiting 300 ms more after the window unlocks adds
// none.
TEST(VersionCheck, ASlowServerGetsOneCheckOnly)
{
    LoopbackServer server([](const httplib::Request &req, httplib::Response &res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700)); // several ticks fall due
        answerRelease(req, res);
    });
    WindowHarness w(server);
    EXPECT_TRUE(w.text1()->isEnabled());
    QTest::qWait(300);
    EXPECT_EQ(server.requestsTo(versionPath()).size(), 1u);
}

} // namespace
