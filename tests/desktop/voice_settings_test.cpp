// Speed, pitch and volume from the window's dialog, remembered across runs, and the subtitles
// of the current audio saved from the "发音" menu; against the real kantova-speechd.

#include "WindowHarness.h"
#include "service_process.hpp"

#include "VoiceDialog.h"

#include "kantova/protocol.hpp"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QFile>
#include <QMenuBar>
#include <QRegularExpression>
#include <QSpinBox>

#include <gtest/gtest.h>

namespace {

// The service's file name for a text: the same recipe as its cache key, from the outside.
QString expectedAudio(
    const std::string &host, const std::string &traditional, const std::string &fields)
{
    // Posts the body the window should send, with the Traditional text and the extra fields,
    // straight to the service, then builds from the reply the address W1 should show. Any failure
    // gives "(refused)", which matches no real address.
    httplib::Client c(host);
    // Synthesis can be slow, so a read may wait up to 60 seconds.
    c.set_read_timeout(60, 0);
    auto res = c.Post(std::string(kantova::protocol::speech_path),
        kantova::testing::speech_body(2, kantova::testing::encode_like_client(traditional))
            + fields,
        std::string(kantova::protocol::form_content_type));
    return res && res->status == 200
        ? QStringLiteral("http://%1/tool/%2")
              .arg(QString::fromStdString(host), QString::fromStdString(res->body))
        : QStringLiteral("(refused)");
}

VoiceDialog *openDialog(WindowHarness &w)
{
    // Triggers yusu, then polls for up to 5 s for a visible VoiceDialog child. It returns null if
    // none appears, hence each caller's ASSERT_NE; if several are visible, the last one found
    // wins.
    w.trigger("yusu");
    VoiceDialog *found = nullptr;
    const bool shownInTime = QTest::qWaitFor(
        [&] {
            for (auto *d : w.form->findChildren<VoiceDialog *>())
                if (d->isVisible())
                    found = d;
            return found != nullptr;
        },
        5000);
    return shownInTime ? found : nullptr;
}

struct Values {
    double rate;
    int pitch;
    int volume;
};

Values shown(VoiceDialog *d)
{
    return {d->findChild<QDoubleSpinBox *>(QStringLiteral("rate"))->value(),
        d->findChild<QSpinBox *>(QStringLiteral("pitch"))->value(),
        d->findChild<QSpinBox *>(QStringLiteral("volume"))->value()};
}

// Types into the spin boxes as a person would, then presses a button of the dialog.
void enter(VoiceDialog *d, const QString &rate, const QString &pitch, const QString &volume)
{
    for (auto [name, text] :
        {std::pair{"rate", rate}, std::pair{"pitch", pitch}, std::pair{"volume", volume}}) {
        auto *box = d->findChild<QAbstractSpinBox *>(QLatin1String(name));
        // Selecting everything first makes the typed text replace the old value instead of adding
        // to it.
        box->selectAll();
        QTest::keyClicks(box, text);
        // Commits the typed text to the value at once, without waiting for the box to lose focus.
        box->interpretText();
    }
}

void press(VoiceDialog *d, const char *button)
{
    QTest::mouseClick(d->findChild<QPushButton *>(QLatin1String(button)), Qt::LeftButton);
}

struct RealWindow {
    // service is declared before w, so it is built before the body creates the window; since
    // members are destroyed in reverse order, the service also outlives the window.
    explicit RealWindow(QSettings *settings = nullptr)
    {
        HarnessOptions options;
        // With settings given, the window remembers its values in that store; otherwise the
        // options stay at their defaults.
        if (settings)
            options.remembering(*settings);
        w = std::make_unique<WindowHarness>(service.host(), options);
    }
    kantova::testing::FreshSpeechd service;
    std::unique_ptr<WindowHarness> w;
};

TEST(VoiceSettings, MenuSitsLastWithBothItems)
{
    RealWindow real;
    const auto menus = real.w->form->menuBar()->actions();
    ASSERT_GE(menus.size(), 2);
    EXPECT_EQ(menus.at(menus.size() - 2)->text(), QStringLiteral("在线反馈"));
    EXPECT_EQ(menus.last()->text(), QStringLiteral("发音"));
    auto *fayin = real.w->child<QMenu>("fayin");
    ASSERT_NE(fayin, nullptr);
    QStringList captions;
    for (auto *a : fayin->actions())
        captions << a->text();
    // The third and fourth items of the menu are the dialog entry and the subtitle entry.
    EXPECT_EQ(captions.mid(2, 2),
        (QStringList{QStringLiteral("语速与音调.."), QStringLiteral("保存字幕")}));
}

TEST(VoiceSettings, DialogValuesGoWithEveryConvertUntilReset)
{
    RealWindow real;
    WindowHarness &w = *real.w;
    const std::string host = real.service.host();

    VoiceDialog *d = openDialog(w);
    ASSERT_NE(d, nullptr);
    const Values normal = shown(d);
    EXPECT_EQ(normal.rate, 1.0);
    EXPECT_EQ(normal.pitch, 0);
    EXPECT_EQ(normal.volume, 100);
    enter(d, QStringLiteral("1.5"), QStringLiteral("-3"), QStringLiteral("80"));
    press(d, "ok");

    // Two converts show that the values stay in force rather than being used only once.
    for (int i = 0; i < 2; ++i) {
        w.convert(QStringLiteral("汉语"));
        ASSERT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
        EXPECT_EQ(w.w1(), expectedAudio(host, "漢語", "&rate=1.5&pitch=-3&volume=80"));
    }

    // Cancel keeps what was set, even after a reset inside the dialog.
    d = openDialog(w);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(shown(d).rate, 1.5);
    press(d, "reset");
    EXPECT_EQ(shown(d).rate, 1.0);
    EXPECT_EQ(shown(d).volume, 100);
    press(d, "cancel");
    w.convert(QStringLiteral("汉语"));
    EXPECT_EQ(w.w1(), expectedAudio(host, "漢語", "&rate=1.5&pitch=-3&volume=80"));

    // Reset and OK: requests are as they always were.
    d = openDialog(w);
    ASSERT_NE(d, nullptr);
    press(d, "reset");
    press(d, "ok");
    w.convert(QStringLiteral("汉语"));
    // After reset and OK no extra field is sent, so the address equals that of a plain request.
    EXPECT_EQ(w.w1(), expectedAudio(host, "漢語", ""));
}

TEST(VoiceSettings, RememberedAcrossRunsAndNonsenseFallsBack)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("kantova.conf"));
    {
        QSettings settings(file, QSettings::IniFormat);
        RealWindow real(&settings);
        VoiceDialog *d = openDialog(*real.w);
        ASSERT_NE(d, nullptr);
        enter(d, QStringLiteral("2"), QStringLiteral("5"), QStringLiteral("150"));
        press(d, "ok");
    }
    {
        QSettings settings(file, QSettings::IniFormat);
        RealWindow real(&settings);
        VoiceDialog *d = openDialog(*real.w);
        ASSERT_NE(d, nullptr);
        const Values v = shown(d);
        EXPECT_EQ(v.rate, 2.0);
        EXPECT_EQ(v.pitch, 5);
        EXPECT_EQ(v.volume, 150);
        press(d, "cancel");
        real.w->convert(QStringLiteral("汉语"));
        EXPECT_EQ(
            real.w->w1(), expectedAudio(real.service.host(), "漢語", "&rate=2&pitch=5&volume=150"));
    }
    {
        QSettings settings(file, QSettings::IniFormat);
        // A rate of 9 and a pitch that is not a number fall back to their defaults, while the
        // valid volume of 50 is kept, which gives {100, 0, 50}.
        settings.setValue(QStringLiteral("voice/rate"), QStringLiteral("9"));
        settings.setValue(QStringLiteral("voice/pitch"), QStringLiteral("up"));
        settings.setValue(QStringLiteral("voice/volume"), QStringLiteral("50"));
        const auto loaded = speech::VoiceSettings::load(settings);
        EXPECT_EQ(loaded, (speech::VoiceSettings{100, 0, 50}));
    }
}

// The voice chosen in the dialog and the marks item of the menu go with every Convert, and are
// remembered; marks are asked for only for a text that may hold one.
TEST(VoiceSettings, VoiceAndMarksGoWithConvertAndAreRemembered)
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("kantova.conf"));
    // The voice field as the client should send it, with the voice name percent-encoded as UTF-8.
    const std::string woman = "&voice=%E5%A5%B3%E5%A3%B0%E4%B8%80";
    {
        QSettings settings(file, QSettings::IniFormat);
        RealWindow real(&settings);
        WindowHarness &w = *real.w;
        const std::string host = real.service.host();
        auto *marks = w.form->findChild<QAction *>(QStringLiteral("bjsb"));
        ASSERT_NE(marks, nullptr);
        EXPECT_TRUE(marks->isCheckable());
        EXPECT_TRUE(marks->isChecked());

        VoiceDialog *d = openDialog(w);
        ASSERT_NE(d, nullptr);
        auto *voice = d->findChild<QComboBox *>(QStringLiteral("voice"));
        ASSERT_NE(voice, nullptr);
        EXPECT_EQ(voice->accessibleName(), QStringLiteral("声音"));
        EXPECT_EQ(voice->currentText(), QStringLiteral("男声一"));
        voice->setFocus();
        // Two steps down from the first entry reach the entry checked next; this depends on the
        // order of the list.
        QTest::keyClick(voice, Qt::Key_Down);
        QTest::keyClick(voice, Qt::Key_Down);
        EXPECT_EQ(voice->currentText(), QStringLiteral("女声一"));
        press(d, "ok");

        w.convert(QStringLiteral("汉语"));
        ASSERT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
        EXPECT_EQ(w.w1(), expectedAudio(host, "漢語", woman));
        w.convert(QStringLiteral("汉语[停顿 1秒]汉语"));
        // A text holding a mark also gets "&marks=1", and the EXPECT_NE shows the service answers
        // that with a different file.
        EXPECT_EQ(w.w1(), expectedAudio(host, "漢語[停頓 1秒]漢語", woman + "&marks=1"));
        EXPECT_NE(w.w1(), expectedAudio(host, "漢語[停頓 1秒]漢語", woman));

        marks->trigger();
        EXPECT_FALSE(marks->isChecked());
        w.convert(QStringLiteral("汉语[停顿 1秒]汉语"));
        // With the item unchecked, the marks field is left out even for marked text.
        EXPECT_EQ(w.w1(), expectedAudio(host, "漢語[停頓 1秒]漢語", woman));
    }
    {
        QSettings settings(file, QSettings::IniFormat);
        RealWindow real(&settings);
        auto *marks = real.w->form->findChild<QAction *>(QStringLiteral("bjsb"));
        ASSERT_NE(marks, nullptr);
        // The unchecked item and the chosen voice were both written to the settings file, and both
        // come back in the new run.
        EXPECT_FALSE(marks->isChecked());
        VoiceDialog *d = openDialog(*real.w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->findChild<QComboBox *>(QStringLiteral("voice"))->currentText(),
            QStringLiteral("女声一"));
        press(d, "reset");
        EXPECT_EQ(d->findChild<QComboBox *>(QStringLiteral("voice"))->currentText(),
            QStringLiteral("男声一"));
        press(d, "cancel");
    }
}

TEST(VoiceSettings, SaveSubtitlesOfTheCurrentAudio)
{
    RealWindow real;
    WindowHarness &w = *real.w;
    QTemporaryDir out;
    const QString path = out.filePath(QStringLiteral("saved.srt"));
    // saveDialog.answer is the path the harness's save dialog hands back; resetting it makes the
    // window report a cancelled save.
    w.saveDialog.answer = path;

    w.trigger("bczm");
    // Saving before any audio exists only reports failure and writes nothing, even with a path
    // ready.
    EXPECT_EQ(w.status(), QStringLiteral("保存失败!请先获取音频文件!"));
    EXPECT_FALSE(QFile::exists(path));

    w.convert(QStringLiteral("今天天气很好。我们去公园吧！"));
    ASSERT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
    w.saveDialog.answer.reset();
    w.trigger("bczm");
    EXPECT_EQ(w.status(), QStringLiteral("您取消了保存字幕文件!"));
    EXPECT_FALSE(QFile::exists(path));

    w.saveDialog.answer = path;
    w.trigger("bczm");
    ASSERT_EQ(w.status(), QStringLiteral("字幕文件保存成功!"));
    const auto &request = w.saveDialog.requests.last();
    EXPECT_EQ(request.title, QStringLiteral("请选择您要保存的路径"));
    EXPECT_EQ(request.filter, QStringLiteral("字幕文件(*.srt)"));
    EXPECT_EQ(request.proposedName, QStringLiteral("20261208201530.srt"));
    EXPECT_EQ(request.directory, w.appDir);

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString srt = QString::fromUtf8(f.readAll());
    // As typed, though the service was sent the Traditional text.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^1\\n00:00:00,000 --> [0-9:,]+\\n今天天气很好。\\n\\n"
                                          "2\\n[0-9:,]+ --> [0-9:,]+\\n我们去公园吧！\\n\\n$"))
            .match(srt)
            .hasMatch())
        << srt.toStdString();
}

} // namespace
