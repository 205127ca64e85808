// Saving the last audio, and clearing the input and the player.

#include "WindowHarness.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

// Random bytes of the requested length, with the first three replaced by "ID3" so the data starts
// like a tagged MP3.
std::string someAudio(int bytes)
{
    std::string data(size_t(bytes), '\0');
    for (auto &c : data)
        c = char(QRandomGenerator::global()->bounded(256));
    data.replace(0, 3, "ID3");
    return data;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file gives an empty array, so a comparison against expected contents
    // then fails rather than throwing.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    // In a void helper, a failed ASSERT returns only from this helper, not from the calling test.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Version check, speech requests answered with "audio/a.mp3", and that audio's bytes.
struct AudioService {
    // Both fields are read through this on every request, so a test can change the audio or its
    // status between saves.
    std::string audio = someAudio(300 * 1024);
    int audioStatus = 200;
    LoopbackServer server{[this](const httplib::Request &req, httplib::Response &res) {
        if (req.path == versionPath())
            return answerRelease(req, res);
        // The speech reply is the relative path "audio/a.mp3", which the client fetches under
        // /tool/; any other path gets 404.
        if (req.path == "/tool/tts_player.php")
            return res.set_content("audio/a.mp3", "text/plain");
        if (req.path == "/tool/audio/a.mp3") {
            res.status = audioStatus;
            return res.set_content(audio, "audio/mpeg");
        }
        res.status = 404;
    }};
};

TEST(Save, NothingToSaveBeforeAConversionOrAfterClear)
{
    AudioService svc;
    WindowHarness w(svc.server);
    w.trigger("bcyp");
    EXPECT_EQ(w.status(), QStringLiteral("保存失败!请先获取音频文件!"));
    w.convert(QStringLiteral("汉语"));
    // qcsj discards the last audio, so bcyp again reports nothing to save, and no save dialog is
    // ever requested.
    w.trigger("qcsj");
    w.trigger("bcyp");
    EXPECT_EQ(w.status(), QStringLiteral("保存失败!请先获取音频文件!"));
    EXPECT_TRUE(w.saveDialog.requests.isEmpty());
}

TEST(Save, ProposesTheDateAndTimeAndWritesWhatTheServerServes)
{
    AudioService svc;
    WindowHarness w(svc.server);
    // With the clock fixed, the proposed name is the clock's year, month, day, hour, minute and
    // second, each zero-padded, followed by .mp3.
    w.clock.at = QDateTime(QDate(2027, 2, 3), QTime(9, 5, 7));
    w.convert(QStringLiteral("汉语"));
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("chosen.mp3"));
    w.saveDialog.answer = path;
    w.trigger("bcyp");

    ASSERT_EQ(w.saveDialog.requests.size(), 1);
    const platform::SaveRequest &asked = w.saveDialog.requests.first();
    EXPECT_EQ(asked.proposedName, QStringLiteral("20270203090507.mp3"));
    EXPECT_EQ(asked.title, QStringLiteral("请选择您要保存的路径"));
    EXPECT_EQ(asked.filter, QStringLiteral("音乐文件(*.mp3)"));
    EXPECT_EQ(asked.directory, w.appDir);
    EXPECT_EQ(w.status(), QStringLiteral("音频文件保存成功!"));
    EXPECT_EQ(readAll(path), QByteArray::fromStdString(svc.audio));
    // Hidden files are listed too, so any temporary file left beside the saved one would fail this
    // check.
    EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"chosen.mp3"});

    // Within the same second the same name is proposed again; the old file is replaced whole.
    svc.audio = someAudio(1000);
    w.trigger("bcyp");
    EXPECT_EQ(w.saveDialog.requests.at(1).proposedName, QStringLiteral("20270203090507.mp3"));
    EXPECT_EQ(readAll(path), QByteArray::fromStdString(svc.audio));
}

TEST(Save, TheDialogOpensWhereTheLastSaveWentElseMusicElseHomeNeverWhereItCannotWrite)
{
    AudioService svc;
    WindowHarness w(svc.server);
    w.convert(QStringLiteral("汉语"));
    const QString home = w.tempDir.path();
    const QString music = w.tempDir.filePath(QStringLiteral("Music"));
    // Each call performs a save and returns the folder the dialog was opened in; with answer
    // reset, the dialog is cancelled.
    auto askedLast = [&] {
        w.trigger("bcyp");
        return w.saveDialog.requests.last().directory;
    };

    // First time: no Music folder yet, so home; never the program's own folder.
    w.saveDialog.answer.reset();
    EXPECT_EQ(askedLast(), home);
    ASSERT_TRUE(QDir().mkpath(music));
    EXPECT_EQ(askedLast(), music);

    // A save remembers its folder, for this run and the next; a failed one does not.
    QTemporaryDir chosen;
    w.saveDialog.answer = chosen.filePath(QStringLiteral("a.mp3"));
    w.trigger("bcyp");
    ASSERT_EQ(w.status(), QStringLiteral("音频文件保存成功!"));
    // A 500 on the audio makes this save fail, and its folder must not be remembered.
    svc.audioStatus = 500;
    QTemporaryDir failed;
    w.saveDialog.answer = failed.filePath(QStringLiteral("b.mp3"));
    w.trigger("bcyp");
    ASSERT_EQ(w.status(), QStringLiteral("保存失败!无法下载音频文件!"));
    w.saveDialog.answer.reset();
    EXPECT_EQ(askedLast(), chosen.path());
    const QString settings = w.tempDir.filePath(QStringLiteral("settings/kantova.conf"));
    // Reading the settings file directly, with fresh fallbacks, shows the folder would also be
    // chosen on the next run.
    EXPECT_EQ(platform::RememberedSaveFolder(settings, {music, home}).folder(), chosen.path());

    // A remembered folder that went away, or that is now a file, is passed over.
    const QString gone = chosen.path();
    chosen.remove();
    EXPECT_EQ(askedLast(), music);
    // After writing, the remembered path is a file; with the first fallback missing, the choice
    // falls through to home.
    writeFile(gone, "not a folder");
    EXPECT_EQ(
        platform::RememberedSaveFolder(settings, {QStringLiteral("/nonexistent"), home}).folder(),
        home);
    QFile::remove(gone);
}

TEST(Save, CancelWritesNothing)
{
    AudioService svc;
    WindowHarness w(svc.server);
    w.convert(QStringLiteral("汉语"));
    // Requests are cleared after the conversion, so any audio download seen afterwards could only
    // have come from the cancelled save.
    svc.server.clearRequests();
    w.saveDialog.answer.reset();
    w.trigger("bcyp");
    EXPECT_EQ(w.status(), QStringLiteral("您取消了保存音频文件!"));
    EXPECT_TRUE(svc.server.requestsTo("/tool/audio/a.mp3").empty());
    EXPECT_TRUE(QDir(w.appDir).entryList(QDir::Files).isEmpty());
}

TEST(Save, AFailedDownloadLeavesTheOldFileWholeAndSaysSo)
{
    const QByteArray old = "an earlier recording";
    const struct {
        const char *name;
        int status;
        bool down;
    } cases[] = {{"HTTP 404", 404, false}, {"HTTP 500", 500, false}, {"server gone", 200, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AudioService svc;
        WindowHarness w(svc.server);
        w.convert(QStringLiteral("汉语"));
        QTemporaryDir out;
        const QString path = out.filePath(QStringLiteral("keep.mp3"));
        writeFile(path, old);
        svc.audioStatus = c.status;
        if (c.down)
            svc.server.stop();
        w.saveDialog.answer = path;
        w.trigger("bcyp");
        EXPECT_EQ(w.status(), QStringLiteral("保存失败!无法下载音频文件!"));
        EXPECT_EQ(readAll(path), old);
        EXPECT_EQ(QDir(out.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.mp3"});
        EXPECT_EQ(w.end.ended, 0);
    }
}

TEST(Save, AnUnwritablePlaceIsAFailure)
{
    AudioService svc;
    WindowHarness w(svc.server);
    w.convert(QStringLiteral("汉语"));
    QTemporaryDir out;
    // The parent of the chosen path is a file, so nothing can be written there, and the result is
    // reported like a failed download.
    writeFile(out.filePath(QStringLiteral("not-a-folder")), "x");
    w.saveDialog.answer = out.filePath(QStringLiteral("not-a-folder/a.mp3"));
    w.trigger("bcyp");
    EXPECT_EQ(w.status(), QStringLiteral("保存失败!无法下载音频文件!"));
}

TEST(Save, ADownloadThatStopsMovingFails)
{
    const QByteArray old = "keep me";
    LoopbackServer server([](const httplib::Request &req, httplib::Response &res) {
        if (req.path == versionPath())
            return answerRelease(req, res);
        if (req.path == "/tool/tts_player.php")
            return res.set_content("audio/a.mp3", "text/plain");
        // Declares 100000 bytes but sends 4096, then waits 2.5 s and aborts; the 700 ms stall
        // limit set below makes the client give up first.
        res.set_content_provider(
            100000, "audio/mpeg", [](size_t offset, size_t, httplib::DataSink &sink) {
                if (offset == 0) {
                    const std::string part(4096, 'x');
                    sink.write(part.data(), part.size());
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                return false;
            });
    });
    WindowHarness w(server, HarnessOptions().withStall(std::chrono::milliseconds(700)));
    w.convert(QStringLiteral("汉语"));
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("keep.mp3"));
    writeFile(path, old);
    w.saveDialog.answer = path;
    w.trigger("bcyp");
    EXPECT_EQ(w.status(), QStringLiteral("保存失败!无法下载音频文件!"));
    EXPECT_EQ(readAll(path), old);
}

TEST(Clear, EmptiesInputAndPlayerEveryTime)
{
    AudioService svc;
    WindowHarness w(svc.server);
    w.click("Command2");
    w.convert(QStringLiteral("汉语"));
    ASSERT_FALSE(w.w1().isEmpty());
    // Runs twice to show that clearing an already empty window gives the same result, including
    // Command2's caption and Command1 being enabled.
    for (int i = 0; i < 2; ++i) {
        w.trigger("qcsj");
        EXPECT_TRUE(w.w1().isEmpty());
        EXPECT_FALSE(w.form->speechPlayer().hasMedia());
        EXPECT_TRUE(w.text1()->toPlainText().isEmpty());
        EXPECT_EQ(w.status(), QStringLiteral("数据已清空.."));
        EXPECT_EQ(w.button("Command2")->text(), QStringLiteral("粤语"));
        EXPECT_TRUE(w.button("Command1")->isEnabled());
    }
}

} // namespace
