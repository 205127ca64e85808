// The program under faults: a speech service that misbehaves on purpose, players given things
// that are not audio, saves onto places that cannot take the file, and hostile input text.
// After each case the program still runs, says what happened, and Command1 works.

#include "RawServer.h"
#include "WindowHarness.h"
#include "service_process.hpp"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>
#include <sys/mount.h>

namespace {

// The status texts each fault case expects.
const QString kOk = QStringLiteral("转换成功..正在播放..");
const QString kNoService = QStringLiteral("转换失败!无法连接语音服务!");
// Followed by the code in brackets for non-200 answers, as for 503 and 413 below.
const QString kBadAnswer = QStringLiteral("转换失败!语音服务返回错误!");

// The checks every fault must pass: Command1 is usable, the program has not ended, no message box
// was shown, and the window is still visible.
void expectGoesOn(WindowHarness &w)
{
    EXPECT_TRUE(w.button("Command1")->isEnabled());
    EXPECT_EQ(w.end.ended, 0);
    EXPECT_TRUE(w.messages.shown.isEmpty());
    EXPECT_TRUE(w.form->isVisible());
}

// Speech requests go to a RawServer that misbehaves as each case says, while the version check
// uses a normal LoopbackServer. The 700 ms timeout keeps stalled cases short.
TEST(Faults, BrokenConnectionsAndAnswers)
{
    const struct {
        const char *name;
        RawServer::Behaviour behaviour;
        QString status;
    } cases[] = {
        {"reset before any reply", [](int fd, const std::string &) { RawServer::reset(fd); },
            kNoService},
        {"reset mid-reply",
            [](int fd, const std::string &) {
                // Promises 100 bytes, sends 6, then resets.
                RawServer::send(fd,
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                    "100\r\n\r\naudio/");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                RawServer::reset(fd);
            },
            kNoService},
        {"reply that never ends",
            [](int fd, const std::string &) {
                // Stays open for 1500 ms, past the 700 ms timeout, so the client gives up before
                // the close.
                RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\naudio/");
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                ::close(fd);
            },
            kNoService},
        {"not HTTP at all",
            [](int fd, const std::string &) {
                RawServer::send(fd, "\x16\x03\x01 garbage\r\n\r\n");
                ::close(fd);
            },
            kNoService},
        {"503",
            [](int fd, const std::string &) {
                RawServer::send(
                    fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy");
                ::close(fd);
            },
            kBadAnswer + QStringLiteral("(503)")},
        {"10 MB reply",
            [](int fd, const std::string &) {
                // 10 writes of 1 << 20 bytes make 10 × 1048576 = 10485760, as the header says.
                // This answer is reported as a bad answer, not as a lost connection.
                RawServer::send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10485760\r\n\r\n");
                const std::string mb(1 << 20, 'a');
                for (int i = 0; i < 10; ++i)
                    RawServer::send(fd, mb);
                ::close(fd);
            },
            kBadAnswer},
    };
    // One update server serves every case; each case gets a new RawServer and window.
    LoopbackServer update(answerRelease);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawServer speech(c.behaviour);
        WindowHarness w(update,
            HarnessOptions().speechAt(speech.host()).withTimeout(std::chrono::milliseconds(700)));
        w.convert(QStringLiteral("汉语"));
        EXPECT_EQ(w.status(), c.status);
        EXPECT_TRUE(w.w1().isEmpty());
        expectGoesOn(w);
    }
}

// The trailing CR LF of the reply is not trimmed, so it ends up in the player URL.
TEST(Faults, AReplyWithALineBreakIsUsedAsItStands)
{
    LoopbackServer server([](const httplib::Request &req, httplib::Response &res) {
        if (req.path == versionPath())
            return answerRelease(req, res);
        res.set_content("audio/x.mp3\r\n", "text/plain");
    });
    WindowHarness w(server);
    w.convert(QStringLiteral("汉语"));
    EXPECT_EQ(w.status(), kOk);
    EXPECT_EQ(w.w1(),
        QStringLiteral("http://%1/tool/audio/x.mp3\r\n")
            .arg(QString::fromStdString(server.host())));
    expectGoesOn(w);
}

// Two bodies that are not audio: an HTML page, and 5000 bytes of 0x7f.
TEST(Faults, AudioThatIsNotAudioFailsInThePlayersOwnDisplay)
{
    for (const std::string &served :
        {std::string("<html><body>Not found</body></html>"), std::string(5000, '\x7f')}) {
        LoopbackServer server([&](const httplib::Request &req, httplib::Response &res) {
            if (req.path == versionPath())
                return answerRelease(req, res);
            if (req.path == "/tool/tts_player.php")
                return res.set_content("audio/x.mp3", "text/plain");
            // The content type depends on the path length: odd gives text/html, even gives
            // audio/mpeg.
            res.set_content(served, req.path.size() % 2 ? "text/html" : "audio/mpeg");
        });
        WindowHarness w(server);
        w.convert(QStringLiteral("汉语"));
        EXPECT_EQ(w.status(), kOk);
        // The conversion itself succeeds; only the player, once it has fetched the body, moves to
        // Failed, within 15 s.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return w.form->speechPlayer().state() == platform::Player::State::Failed; },
            15000));
        EXPECT_EQ(w.child<QLabel>("display")->text(), QStringLiteral("无法播放"));
        expectGoesOn(w);
        // And the next conversion still works.
        server.clearRequests();
        // Another conversion afterwards still sends exactly one speech request.
        w.convert(QStringLiteral("再来"));
        EXPECT_EQ(server.requestsTo("/tool/tts_player.php").size(), 1u);
    }
}

TEST(Faults, ADownloadCutOffMidwaySavesNothing)
{
    // Audio still being made comes chunked, without a length. A cut between chunks looks like a
    // proper end to Qt, so such a body only counts once the finished file, served with its
    // length, confirms it; here the second request gets what the case says.
    const std::string chunk = "2000\r\n" + std::string(0x2000, 'A') + "\r\n";
    struct Case {
        const char *name;
        std::string head;
        std::string body;
        bool reset; // else an orderly close
        std::string second; // the reply to a second request; empty: the same as the first
        // When true, the save should succeed with the finished file's 16384 bytes.
        bool whole;
    };
    // Promises 200000 bytes, but the case that uses it sends 50000 and then resets.
    const std::string lengthHead
        = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 200000\r\n\r\n";
    // With Connection: close, a proper end is only the zero-length chunk; a bare close looks the
    // same to Qt.
    const std::string chunkedHead
        = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nTransfer-Encoding: "
          "chunked\r\nConnection: close\r\n\r\n";
    const std::string finished
        = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: 16384\r\n\r\n"
        + std::string(0x4000, 'A');
    const std::string gone = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found";
    // Each chunk is 0x2000 = 8192 bytes, with its size line in hex. Two chunks make 16384 bytes,
    // the finished file's size, and "0\r\n\r\n" is the terminating chunk.
    const std::vector<Case> cases{
        {"length promised, reset", lengthHead, std::string(50000, 'A'), true, "", false},
        {"chunked, closed between chunks", chunkedHead, chunk + chunk, false, gone, false},
        {"chunked, reset between chunks", chunkedHead, chunk + chunk, true, gone, false},
        {"chunked, closed inside a chunk", chunkedHead, chunk + chunk.substr(0, 3000), false, gone,
            false},
        {"chunked, and again chunked", chunkedHead, chunk + chunk + "0\r\n\r\n", false, "", false},
        {"chunked, then the finished file", chunkedHead, chunk + chunk + "0\r\n\r\n", false,
            finished, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer update(answerRelease);
        int gets = 0;
        RawServer speech([&c, &gets](int fd, const std::string &request) {
            // A POST is the conversion and always gets audio/a.mp3. Every other request is a
            // download and is counted in gets.
            if (request.rfind("POST", 0) == 0) {
                RawServer::send(fd,
                    "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: "
                    "close\r\n\r\naudio/a.mp3");
                return void(::close(fd));
            }
            // From the second download on, a case with a second reply sends that instead. For
            // example, the last case answers the first GET chunked and the next one with the
            // finished file.
            if (++gets > 1 && !c.second.empty()) {
                RawServer::send(fd, c.second);
                return void(::close(fd));
            }
            RawServer::send(fd, c.head);
            RawServer::send(fd, c.body);
            // Gives the sent bytes 50 ms to go out before the close or reset.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (c.reset)
                RawServer::reset(fd);
            else
                ::close(fd);
        });
        WindowHarness w(update, HarnessOptions().speechAt(speech.host()));
        w.convert(QStringLiteral("汉语"));
        ASSERT_EQ(w.status(), kOk);
        // keep.mp3 is made holding "old" first, so a failed save must leave those bytes as they
        // were.
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("keep.mp3"));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        w.saveDialog.answer = path;
        w.trigger("bcyp");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        if (c.whole) {
            EXPECT_EQ(w.status(), QStringLiteral("音频文件保存成功!"));
            EXPECT_EQ(f.readAll(), QByteArray(0x4000, 'A'));
        } else {
            EXPECT_EQ(w.status(), QStringLiteral("保存失败!无法下载音频文件!"));
            EXPECT_EQ(f.readAll(), QByteArray("old"));
        }
        // Only keep.mp3 may remain, hidden files included, so no partial or temporary file is left
        // beside it.
        EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.mp3"});
    }
}

// A small tmpfs, for a full disk or a read-only place; skipped where mounting is not allowed.
class Mount {
public:
    explicit Mount(const char *options)
    {
        // Mounting needs privilege. ok_ records whether it worked, and the destructor unmounts
        // only then.
        ok_ = ::mount("tmpfs", dir_.path().toLocal8Bit().constData(), "tmpfs", 0, options) == 0;
    }
    ~Mount()
    {
        // MNT_DETACH unmounts even while something still holds a file there.
        if (ok_)
            ::umount2(dir_.path().toLocal8Bit().constData(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    QString path(const QString &name) const { return dir_.filePath(name); }
    // Existing files stay readable, but further writes are refused.
    void remountReadOnly()
    {
        ::mount("tmpfs", dir_.path().toLocal8Bit().constData(), "tmpfs", MS_REMOUNT | MS_RDONLY,
            nullptr);
    }

private:
    QTemporaryDir dir_;
    bool ok_ = false;
};

TEST(Faults, SavingOntoAFullOrReadOnlyDiskKeepsTheOldFile)
{
    // 400 KiB of audio against a 128 KiB tmpfs: 409600 bytes cannot fit in 131072.
    const std::string audio(400 * 1024, 'A');
    LoopbackServer server([&](const httplib::Request &req, httplib::Response &res) {
        if (req.path == versionPath())
            return answerRelease(req, res);
        if (req.path == "/tool/tts_player.php")
            return res.set_content("audio/a.mp3", "text/plain");
        res.set_content(audio, "audio/mpeg");
    });
    WindowHarness w(server);
    w.convert(QStringLiteral("汉语"));
    const QByteArray old = "the earlier file";

    // A fresh small tmpfs per pass: first the download simply does not fit, then the place is also
    // read-only.
    for (bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "disk full");
        Mount disk("size=128k");
        // GTEST_SKIP leaves the whole test, so if mounting fails on the first pass, neither pass
        // runs.
        if (!disk.ok())
            GTEST_SKIP() << "cannot mount a tmpfs here";
        const QString path = disk.path(QStringLiteral("keep.mp3"));
        {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(old);
        }
        if (readOnly)
            disk.remountReadOnly();
        w.saveDialog.answer = path;
        w.trigger("bcyp");
        EXPECT_EQ(w.status(), QStringLiteral("保存失败!无法下载音频文件!"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), old);
        EXPECT_EQ(QDir(disk.path(QString())).entryList(QDir::Files | QDir::Hidden),
            QStringList{"keep.mp3"});
        expectGoesOn(w);
    }
}

TEST(Faults, HostileInputTextAgainstTheRealService)
{
    // The real speech service, whose address is both the speech and the update server for the
    // window.
    kantova::testing::FreshSpeechd service;
    WindowHarness w(service.host());
    ASSERT_TRUE(w.text1()->isEnabled());

    QString megabyte;
    // Repeats the sentence until its UTF-8 form reaches at least 1 << 20 = 1048576 bytes; the
    // service refuses that with 413.
    while (megabyte.toUtf8().size() < (1 << 20))
        megabyte += QStringLiteral("汉语拼音方案是中华人民共和国的汉字注音拉丁化方案。");
    const struct {
        const char *name;
        QString text;
        bool spoken; // otherwise the service refuses it, and says why
    } cases[] = {
        {"mixed scripts", QStringLiteral("Hello 你好 こんにちは 안녕 Привет 123"), true},
        {"emoji and other non-BMP", QStringLiteral("笑\U0001F600 \U00020BB7野家 \U0001D11E"), true},
        {"percent signs typed by the person", QStringLiteral("打九折,便宜10%, 100%G"), true},
        {"control characters", QStringLiteral("汉\x01语\x07\t\x1b[31m红"), true},
        {"lone surrogate", QStringLiteral("汉") + QChar(0xD800) + QStringLiteral("语"), true},
        {"1 MB of Chinese", megabyte, false},
    };
    // All cases share one window, so each case must leave it fit for the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        w.convert(c.text);
        if (c.spoken) {
            EXPECT_EQ(w.status(), kOk);
        } else {
            EXPECT_EQ(w.status(), kBadAnswer + QStringLiteral("(413)"));
        }
        expectGoesOn(w);
    }
}

} // namespace
