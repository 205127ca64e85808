// The program on a machine where no service runs yet: it starts the bundled one, which outlives
// the window and ends by itself once idle. Everything is real: the service from the build, the
// window, HTTP on loopback; only HOME is the test's own.

#include "LaunchEnvironment.h"
#include "WindowHarness.h"
#include "service_process.hpp"

#include "platform/LocalService.h"

#include <QFileInfo>
#include <QProcess>
#include <QTextCursor>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

const QString kSpeechdFolder = QStringLiteral(KANTOVA_SPEECHD_FOLDER);

// Running, not only not yet reaped: a service that ended waits for whoever adopted it to reap it.
bool alive(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() && line.at(close + 2) != 'Z';
}

std::string host(quint16 port) { return "127.0.0.1:" + std::to_string(port); }

TEST(LocalService, StartsOnceConvertsRestartsAfterIdleOutlivesTheWindowAndEnds)
{
    IsolatedHome home;
    const quint16 port = freePort();
    platform::SpeechdStarter starter({{kSpeechdFolder}, std::chrono::seconds(3),
        std::chrono::seconds(20), platform::SpeechdStarter::defaultLogFile()});
    auto w = std::make_unique<WindowHarness>(host(port), HarnessOptions().startingWith(starter));

    ASSERT_TRUE(w->text1()->isEnabled()) << starter.lastError().toStdString();
    EXPECT_EQ(w->end.ended, 0);
    EXPECT_TRUE(w->messages.shown.isEmpty());
    const std::vector<pid_t> running = speechdOnPort(port);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running.front(), starter.startedPid());
    // The user's default data folder, in a session of its own.
    EXPECT_TRUE(QFile::exists(home.dataFolder() + QStringLiteral("/audio/.lock")));
    EXPECT_NE(::getsid(running.front()), ::getsid(0));
    // What it says goes to the user's state folder, where a person looking for why finds it.
    QFile log(home.dir.filePath(QStringLiteral(".local/state/kantova/kantova-speechd.log")));
    EXPECT_TRUE(QTest::qWaitFor([&] { return log.size() > 0; }, 5000));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_TRUE(log.readAll().contains("listening on http://127.0.0.1:"));

    w->convert(QStringLiteral("你好"));
    EXPECT_EQ(w->status(), QStringLiteral("转换成功..正在播放.."));

    // A second start finds it answering and starts nothing.
    EXPECT_TRUE(starter.ensureRunning(QString::fromStdString(host(port))));
    EXPECT_EQ(starter.startedPid(), running.front());
    EXPECT_EQ(speechdOnPort(port), running);

    // Idle while the window stays open: it ends, and the next conversion starts it again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(running.front()); }, 30000))
        << "ends after its idle time";
    w->convert(QStringLiteral("再见"));
    EXPECT_EQ(w->status(), QStringLiteral("转换成功..正在播放.."));
    const std::vector<pid_t> again = speechdOnPort(port);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(again.front(), running.front());

    w.reset();
    const std::string reply = kantova::testing::raw_http(
        port, "GET /forum/ HTTP/1.1\r\nHost: " + host(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(kantova::testing::status_of(reply), 200)
        << "the page the close question opens is served";

    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(again.front()); }, 30000))
        << "ends after its idle time";
    EXPECT_FALSE(platform::SpeechdStarter::answers(QString::fromStdString(host(port))));
    endSpeechdOnPort(port);
}

// Whatever the window asks of a service that has ended by its idle time starts it again, as
// Convert does: the readings, the subtitles, the follow-along timings and reading from the cursor.
TEST(LocalService, EveryRequestAfterAnIdleEndStartsItAgain)
{
    IsolatedHome home;
    const quint16 port = freePort();
    platform::SpeechdStarter starter({{kSpeechdFolder}, std::chrono::seconds(2),
        std::chrono::seconds(20), platform::SpeechdStarter::defaultLogFile()});
    WindowHarness w(host(port), HarnessOptions().startingWith(starter));
    ASSERT_TRUE(w.text1()->isEnabled()) << starter.lastError().toStdString();
    // Nothing serves the port any more, and not because anything here stopped it.
    const auto endedByItself = [&] {
        return QTest::qWaitFor(
            [&] {
                const std::vector<pid_t> running = speechdOnPort(port);
                return std::none_of(running.begin(), running.end(), alive);
            },
            30000);
    };
    const auto heard = [&] {
        const auto marks = w.text1()->extraSelections();
        return marks.isEmpty() ? std::make_pair(0, 0)
                               : std::make_pair(marks.first().cursor.selectionStart(),
                                   marks.first().cursor.selectionEnd());
    };
    platform::Player &player = w.form->speechPlayer();

    const QString text = QStringLiteral("今天天气很好。我们去公园吧！");
    const int second = int(text.indexOf(QStringLiteral("我")));
    ASSERT_TRUE(endedByItself());
    w.type(text);
    w.trigger("xsdy");
    EXPECT_EQ(w.status(), QStringLiteral("读音查询成功.."));

    ASSERT_TRUE(endedByItself());
    w.click("Command1");
    ASSERT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
    // The timings asked for right after it, from the service Convert started.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return w.form->followAlong().timings().has_value(); }, 10000));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return player.state() == platform::Player::State::Ended; }, 20000));

    ASSERT_TRUE(endedByItself());
    const QString srt = w.tempDir.filePath(QStringLiteral("after-idle.srt"));
    w.saveDialog.answer = srt;
    w.trigger("bczm");
    EXPECT_EQ(w.status(), QStringLiteral("字幕文件保存成功!"));
    EXPECT_GT(QFileInfo(srt).size(), 0);

    ASSERT_TRUE(endedByItself());
    QTextCursor cursor = w.text1()->textCursor();
    cursor.setPosition(second + 2);
    w.text1()->setTextCursor(cursor);
    w.trigger("cgbld");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return player.state() == platform::Player::State::Playing
                && heard() == std::make_pair(second, int(text.size()));
        },
        20000))
        << "at " << player.position() << ", heard " << heard().first;
    player.stop();

    ASSERT_TRUE(endedByItself());
    w.trigger("bjfycd");
    EXPECT_EQ(w.browser.opened.size(), 1);
    EXPECT_TRUE(
        QFile::exists(home.dir.filePath(QStringLiteral(".config/kantova/readings-mandarin.txt"))));
    endSpeechdOnPort(port);
}

TEST(LocalService, TwoProgramsAtOnceLeaveOneServiceThatBothUse)
{
    IsolatedHome home;
    const quint16 port = freePort();
    QProcess programs[2];
    for (QProcess &p : programs) {
        p.setProcessChannelMode(QProcess::SeparateChannels);
        p.start(QStringLiteral(KANTOVA_LAUNCH_PROBE), {QString::number(port), kSpeechdFolder});
    }
    // Both set up, then both open their windows at once.
    for (QProcess &p : programs)
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return p.canReadLine() || p.waitForReadyRead(100); }, 30000)
            && p.readLine() == "ready\n");
    for (QProcess &p : programs)
        p.write("go\n");
    for (QProcess &p : programs) {
        ASSERT_TRUE(p.waitForFinished(60000));
        EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // Each may have started one; the one that lost the data folder has gone without a trace.
    ASSERT_TRUE(QTest::qWaitFor([&] { return speechdOnPort(port).size() == 1; }, 10000));
    const pid_t winner = speechdOnPort(port).front();
    int starts = 0;
    for (QProcess &p : programs) {
        const pid_t started = pid_t(p.readAllStandardOutput().trimmed().toLongLong());
        EXPECT_TRUE(started == 0 || started == winner || !alive(started));
        starts += started > 0;
    }
    EXPECT_GE(starts, 1);
    // Usually both start one; the timing is the machine's, so this is only reported.
    RecordProperty("services_started", starts);

    // The survivor is unharmed: it speaks, and serves what it made.
    const std::string body
        = kantova::testing::speech_body(2, kantova::testing::encode_like_client("你好"));
    const std::string reply = kantova::testing::raw_http(port,
        "POST /tool/tts_player.php HTTP/1.1\r\nHost: " + host(port)
            + "\r\nConnection: close\r\nContent-Type: "
              "application/x-www-form-urlencoded\r\nContent-Length: "
            + std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_EQ(kantova::testing::status_of(reply), 200) << reply;
    const std::string path = reply.substr(reply.find("\r\n\r\n") + 4);
    const std::string audio = kantova::testing::raw_http(port,
        "GET /tool/" + path + " HTTP/1.1\r\nHost: " + host(port) + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(kantova::testing::status_of(audio), 200);
    EXPECT_TRUE(alive(winner));

    ::kill(winner, SIGTERM);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !alive(winner); }, 10000));
}

// What two starters do when both find nothing: the same service twice, at the same moment.
TEST(LocalService, TwoServicesStartedAtOnceLeaveOneAndTheOtherEndsQuietly)
{
    for (int round = 0; round < 3; ++round) {
        IsolatedHome home;
        const quint16 port = freePort();
        QProcess services[2];
        for (QProcess &p : services)
            p.start(kSpeechdFolder + QStringLiteral("/kantova-speechd"),
                {QStringLiteral("--port"), QString::number(port), QStringLiteral("--idle-exit"),
                    QStringLiteral("30")});
        auto ended = [&](QProcess &p) { return p.state() == QProcess::NotRunning; };
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return ended(services[0]) || ended(services[1]); }, 10000))
            << round;
        QProcess &loser = ended(services[0]) ? services[0] : services[1];
        QProcess &winner = ended(services[0]) ? services[1] : services[0];
        EXPECT_EQ(loser.exitCode(), 1) << round;
        EXPECT_TRUE(loser.readAllStandardError().contains("in use")) << round;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return platform::SpeechdStarter::answers(QString::fromStdString(host(port))); },
            10000))
            << round;
        EXPECT_FALSE(ended(winner)) << round;
        const std::string reply = kantova::testing::raw_http(port,
            "GET /duvazode/pelto/jc.txt HTTP/1.1\r\nHost: " + host(port)
                + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(kantova::testing::status_of(reply), 200) << round;
        for (QProcess &p : services) {
            p.terminate();
            p.waitForFinished(10000);
        }
    }
}

TEST(LocalService, StartsNothingForAnotherMachineOrWithoutTheProgram)
{
    IsolatedHome home;
    const quint16 port = freePort();
    // Another machine's address is left to the request that follows.
    platform::SpeechdStarter elsewhere(
        {{kSpeechdFolder}, std::chrono::seconds(3), std::chrono::seconds(2), {}});
    EXPECT_TRUE(elsewhere.ensureRunning(QStringLiteral("192.0.2.1:%1").arg(port)));
    EXPECT_EQ(elsewhere.startedPid(), 0);
    platform::SpeechdStarter without(
        {{home.dir.path()}, std::chrono::seconds(3), std::chrono::seconds(2), {}});
    EXPECT_FALSE(without.ensureRunning(QString::fromStdString(host(port))));
    EXPECT_EQ(without.startedPid(), 0);
    EXPECT_TRUE(without.lastError().contains(QStringLiteral("not found")));
    EXPECT_TRUE(speechdOnPort(port).empty());

    // The window then goes on as it always has: the network message, and the program ends.
    platform::SpeechdStarter missing(
        {{home.dir.path()}, std::chrono::seconds(3), std::chrono::seconds(2), {}});
    WindowHarness w(host(port), HarnessOptions().startingWith(missing));
    EXPECT_EQ(w.end.ended, 1);
    ASSERT_EQ(w.messages.shown.size(), 1);
    EXPECT_EQ(w.messages.shown.first().text, QStringLiteral("暂时无法使用!请检查您的网络!"));
}

// Stands in for a slow start: waits in place, as the real one does, while the window's timer
// keeps ticking; notes what the server had seen by then.
class SlowStart final : public platform::LocalService {
public:
    explicit SlowStart(LoopbackServer &server) : server_(server) { }
    bool ensureRunning(const QString &host) override
    {
        asked.append(host);
        QTest::qWait(500);
        requestsWhileStarting += int(server_.requests().size());
        return true;
    }
    QStringList asked;
    int requestsWhileStarting = 0;

private:
    LoopbackServer &server_;
};

TEST(LocalService, IsAskedOnceForEachHostBeforeTheVersionCheck)
{
    LoopbackServer server(answerRelease);
    SlowStart starter(server);
    WindowHarness w(server, HarnessOptions().startingWith(starter).speechAt("127.0.0.1:9"));
    // Both at launch; then the version check's own request makes sure of its host again.
    EXPECT_EQ(starter.asked,
        (QStringList{QString::fromStdString(server.host()), QStringLiteral("127.0.0.1:9"),
            QString::fromStdString(server.host())}));
    EXPECT_EQ(starter.requestsWhileStarting, 0) << "ticks while starting must not run the check";
    EXPECT_EQ(server.requestsTo(versionPath()).size(), 1u);
    EXPECT_TRUE(w.text1()->isEnabled());
}

TEST(LocalService, FindsTheServiceBesideTheProgramOrInThePrefixBin)
{
    const struct {
        const char *layout;
        QString appDir;
        QString expected;
    } cases[] = {
        {"build", QStringLiteral("/b/bin"), QStringLiteral("/b/bin")},
        {"libexec", QStringLiteral("/usr/libexec/kantova"), QStringLiteral("/usr/bin")},
        {"lib", QStringLiteral("/usr/lib/kantova"), QStringLiteral("/usr/bin")},
        {"flat libexec", QStringLiteral("/opt/k/libexec"), QStringLiteral("/opt/k/bin")},
    };
    for (const auto &c : cases)
        EXPECT_TRUE(platform::SpeechdStarter::foldersFor(c.appDir).contains(c.expected))
            << c.layout;

    for (const auto &[address, loopback] :
        {std::pair{"127.0.0.1:1", true}, {"localhost:80", true}, {"[::1]:8080", true},
            {"127.7.7.7", true}, {"192.0.2.1:1", false}, {"example.invalid", false}})
        EXPECT_EQ(platform::SpeechdStarter::isLoopback(QString::fromLatin1(address)), loopback)
            << address;
}

} // namespace
