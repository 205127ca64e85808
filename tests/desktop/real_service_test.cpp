// The program against the real kantova-speechd: speech that plays, and a saved file that says
// what it holds.

#include "WindowHarness.h"
#include "service_process.hpp"

#include <QFile>
#include <QMediaPlayer>
#include <QTimer>

#include <algorithm>

#include <gtest/gtest.h>

namespace {

// The service is declared first, so it is already running when the window's version check runs,
// and it outlives the window.
struct RealWindow {
    kantova::testing::FreshSpeechd service;
    std::unique_ptr<WindowHarness> w = std::make_unique<WindowHarness>(service.host());
};

// Stops waiting as soon as the player reports either a duration or an error, then succeeds only if
// a positive duration arrived; an error or the 20-second timeout gives false.
bool waitForDuration(platform::Player &player)
{
    return QTest::qWaitFor(
               [&] { return player.duration() > 0 || !player.errorText().isEmpty(); }, 20000)
        && player.duration() > 0;
}

TEST(RealService, SpeechLoadsWithADurationInBothLanguages)
{
    RealWindow real;
    WindowHarness &w = *real.w;
    ASSERT_TRUE(w.text1()->isEnabled()) << "the version check passes against the real service";

    qint64 durations[2] = {};
    // Pass 0 uses the starting language and pass 1 follows a Command2 click; the two durations
    // must differ, which shows the switch changed the audio.
    for (int lang = 0; lang < 2; ++lang) {
        if (lang == 1)
            w.click("Command2");
        w.convert(QStringLiteral("你好，欢迎使用。"));
        EXPECT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
        // The played URL must point into the service's /tool/ path, not at a local file.
        ASSERT_TRUE(w.w1().startsWith(
            QStringLiteral("http://%1/tool/").arg(QString::fromStdString(real.service.host()))));
        ASSERT_TRUE(waitForDuration(w.form->speechPlayer()))
            << w.form->speechPlayer().errorText().toStdString();
        durations[lang] = w.form->speechPlayer().duration();
        EXPECT_GT(durations[lang], 500);
        EXPECT_LT(durations[lang], 15000);
    }
    EXPECT_NE(durations[0], durations[1]);
}

TEST(RealService, SavedAudioIsADecodableMp3ThatNamesItsText)
{
    RealWindow real;
    WindowHarness &w = *real.w;
    w.convert(QStringLiteral("汉语"));
    ASSERT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("saved.mp3"));
    w.saveDialog.answer = path;
    w.trigger("bcyp");
    ASSERT_EQ(w.status(), QStringLiteral("音频文件保存成功!"));

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    ASSERT_TRUE(bytes.startsWith("ID3"));
    // The tag's title holds the spoken (Traditional) text.
    EXPECT_TRUE(bytes.contains(QStringLiteral("漢語").toUtf8())
        || bytes.contains(QByteArray(reinterpret_cast<const char *>(u"漢語"), 4)));

    // It decodes: a player of its own loads it as local audio with a duration.
    platform::Player player;
    player.setUrl(path);
    EXPECT_TRUE(waitForDuration(player));
}

TEST(RealService, LongTextPlaysWhileItArrivesAndIsSavedWhole)
{
    RealWindow real;
    WindowHarness &w = *real.w;
    QString text = QStringLiteral("第一章。");
    // Repeats the poem after the heading until the text reaches at least 3000 characters, long
    // enough for playback to start before generation ends.
    while (text.size() < 3000)
        text += QStringLiteral("春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。");
    w.convert(text);
    ASSERT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
    // The last segment of the played URL names the file the service keeps under data/audio once
    // the audio is complete.
    const QString name = w.w1().section(QLatin1Char('/'), -1);
    const QString cached
        = QString::fromStdString((real.service.folder() / "data" / "audio").string())
        + QLatin1Char('/') + name;

    // Playing starts while the rest is still being made; it cannot be sought in yet.
    platform::Player &player = w.form->speechPlayer();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return player.state() == platform::Player::State::Playing
                || player.state() == platform::Player::State::Failed;
        },
        20000));
    EXPECT_EQ(player.state(), platform::Player::State::Playing) << player.errorText().toStdString();
    // The cached file not yet existing while playback runs shows that playing started before the
    // audio was finished.
    EXPECT_FALSE(QFile::exists(cached)) << "the whole text was made before playing began";
    EXPECT_FALSE(player.seekable());

    // Saving now waits for the end, showing how far it got, and keeps the finished file.
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("long.mp3"));
    w.saveDialog.answer = path;
    QStringList shown;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (shown.isEmpty() || shown.back() != w.status())
            shown << w.status();
    });
    // The 5 ms timer only fires if the save keeps the event loop running while it waits, so each
    // distinct status it shows is recorded.
    watch.start(5);
    w.trigger("bcyp");
    watch.stop();
    EXPECT_EQ(w.status(), QStringLiteral("音频文件保存成功!"));
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const QString &s) {
        return s.startsWith(QStringLiteral("正在保存"));
    })) << shown.join(QLatin1Char('|')).toStdString();
    QFile saved(path), whole(cached);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    // Comparing against the finished cached file shows the save waited for the whole audio, not
    // just the part that had arrived.
    EXPECT_EQ(saved.readAll(), whole.readAll());
}

} // namespace
