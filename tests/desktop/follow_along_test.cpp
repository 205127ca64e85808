// Following the reading in the text box: the sentence heard is highlighted, follows seeking,
// goes away on an edit, and reading can start at the cursor or step by sentence.

#include "WindowHarness.h"
#include "service_process.hpp"

#include "speech/SentenceTimings.h"

#include <QMenu>
#include <QMenuBar>
#include <QScrollBar>

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

namespace {

using speech::SentenceTimings;

// ---- timings moved onto the text as typed --------------------------------------------------

struct MappingCase {
    const char *name;
    QString typed;
    QString sent;
    QByteArray json; // spans in code points of `sent`
    QList<std::pair<int, int>> spans; // expected, in positions of `typed`
};

TEST(SentenceTimings, SpansLandOnTheTextAsTyped)
{
    const QList<MappingCase> cases = {
        {"simplified to traditional", QStringLiteral("我们走吧。你来吗？"),
            QStringLiteral("我們走吧。你來嗎？"),
            R"({"complete":true,"duration_ms":3000,"sentences":[
                {"from":0,"to":5,"start_ms":0,"end_ms":1200},
                {"from":5,"to":9,"start_ms":1200,"end_ms":3000}]})",
            {{0, 5}, {5, 9}}},
        // Characters beyond the first plane take two positions in the box, one in the text sent.
        {"astral characters", QStringLiteral("𠮷野家2024年开业。我们去吧！"),
            QStringLiteral("𠮷野家2024年開業。我們去吧！"),
            R"({"complete":true,"duration_ms":3000,"sentences":[
                {"from":0,"to":11,"start_ms":0,"end_ms":2000},
                {"from":11,"to":16,"start_ms":2000,"end_ms":3000}]})",
            {{0, 12}, {12, 17}}},
        // While the audio is made, the last sentence known has no end yet.
        {"in progress", QStringLiteral("一。二。三。"), QStringLiteral("一。二。三。"),
            R"({"complete":false,"sentences":[
                {"from":0,"to":2,"start_ms":0,"end_ms":800},{"from":2,"to":4,"start_ms":800}]})",
            {{0, 2}, {2, 4}}},
        // Out of order or overlapping: what came before it is kept.
        {"disorder", QStringLiteral("一。二。三。"), QStringLiteral("一。二。三。"),
            R"({"complete":true,"duration_ms":900,"sentences":[
                {"from":0,"to":2,"start_ms":0,"end_ms":300},{"from":1,"to":4,"start_ms":300},
                {"from":4,"to":6,"start_ms":600}]})",
            {{0, 2}}},
    };
    for (const MappingCase &c : cases) {
        const auto t = SentenceTimings::fromJson(c.json, c.typed, c.sent);
        ASSERT_TRUE(t) << c.name;
        QList<std::pair<int, int>> spans;
        for (const auto &s : t->sentences())
            spans.append({s.from, s.to});
        EXPECT_EQ(spans, c.spans) << c.name;
    }

    const auto progress = SentenceTimings::fromJson(cases[2].json, cases[2].typed, cases[2].sent);
    EXPECT_FALSE(progress->complete());
    EXPECT_EQ(progress->sentences().last().endMs, -1);
    EXPECT_EQ(progress->sentences().first().endMs, 800);

    for (const QByteArray &bad : {QByteArray("not json"), QByteArray("[]"),
             QByteArray(R"({"sentences":[]})"), QByteArray(R"({"complete":true})")})
        EXPECT_FALSE(SentenceTimings::fromJson(bad, QString(), QString())) << bad.constData();
}

TEST(SentenceTimings, WhichSentenceAtATimeAndAtAPlace)
{
    const QString text = QStringLiteral("一二。三四！五六？");
    const auto done = SentenceTimings::fromJson(
        R"({"complete":true,"duration_ms":3000,"sentences":[
            {"from":0,"to":3,"start_ms":0,"end_ms":1000},{"from":3,"to":6,"start_ms":1000,"end_ms":2000},
            {"from":6,"to":9,"start_ms":2000,"end_ms":3000}]})",
        text, text);
    ASSERT_TRUE(done);
    const QList<std::pair<qint64, int>> times
        = {{0, 0}, {999, 0}, {1000, 1}, {1999, 1}, {2000, 2}, {2999, 2}, {5000, 2}};
    for (const auto &[ms, index] : times)
        EXPECT_EQ(done->indexAt(ms), index) << ms;
    const QList<std::pair<int, int>> places = {{0, 0}, {2, 0}, {3, 1}, {8, 2}, {9, 2}};
    for (const auto &[pos, index] : places)
        EXPECT_EQ(done->indexHolding(pos), index) << pos;

    // The last sentence is not known yet while the audio is made: it cannot be found by place.
    const auto partial = SentenceTimings::fromJson(
        R"({"complete":false,"sentences":[{"from":0,"to":3,"start_ms":0}]})", text, text);
    EXPECT_EQ(partial->indexHolding(1), 0);
    EXPECT_EQ(partial->indexHolding(5), -1);
    EXPECT_EQ(partial->indexAt(10000), 0);
}

// ---- the window ----------------------------------------------------------------------------

// One real MP3 of a few seconds, made by the real service once for every test here.
const QByteArray &spokenAudio()
{
    static const QByteArray bytes = [] {
        kantova::testing::FreshSpeechd service;
        httplib::Client client(service.host());
        const auto posted = client.Post(std::string(kantova::protocol::speech_path),
            kantova::testing::speech_body(1,
                kantova::testing::encode_like_client(
                    "今天天氣很好。我們去公園散步吧！你覺得怎麼樣？")),
            std::string(kantova::protocol::form_content_type));
        if (!posted || posted->status != 200)
            return QByteArray();
        const auto audio = client.Get(std::string(kantova::protocol::tool_prefix) + posted->body);
        return audio && audio->status == 200 ? QByteArray::fromStdString(audio->body)
                                             : QByteArray();
    }();
    return bytes;
}

// A speech service whose audio is the MP3 above and whose timings the test sets.
class TimedService {
public:
    TimedService()
        : server([this](const httplib::Request &req, httplib::Response &res) { answer(req, res); })
    { }

    void setTimings(std::string json)
    {
        std::lock_guard lock(mutex);
        timings = std::move(json);
    }
    int speechRequests() const { return int(server.requestsTo(speechPath()).size()); }

    LoopbackServer server;

private:
    static std::string speechPath() { return std::string(kantova::protocol::speech_path); }
    static std::string audioPath() { return "/tool/audio/" + std::string(64, 'a'); }

    void answer(const httplib::Request &req, httplib::Response &res)
    {
        if (req.path == versionPath()) {
            res.set_content(std::string(kantova::protocol::release), "text/plain");
        } else if (req.path == speechPath()) {
            res.set_content("audio/" + std::string(64, 'a') + ".mp3", "text/plain");
        } else if (req.path == audioPath() + ".mp3") {
            res.set_content(spokenAudio().toStdString(), "audio/mpeg");
        } else if (req.path == audioPath() + ".json") {
            std::lock_guard lock(mutex);
            if (timings.empty())
                res.status = 404;
            else
                res.set_content(timings, "application/json");
        } else {
            res.status = 404;
        }
    }

    std::mutex mutex;
    std::string timings;
};

// Typed at the cursor as the keyboard would (QTest's own typing knows only ASCII).
void typeInto(QWidget *box, const QString &text)
{
    for (const QChar c : text)
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

// Three sentences; the times need not be the audio's own here, only inside it.
const QString kText = QStringLiteral("今天天气很好。我们去公园散步吧！你觉得怎么样？");
const std::string kTimings = R"({"complete":true,"duration_ms":3600,"sentences":[
    {"from":0,"to":7,"start_ms":0,"end_ms":1200},
    {"from":7,"to":16,"start_ms":1200,"end_ms":2400},
    {"from":16,"to":23,"start_ms":2400,"end_ms":3600}]})";

struct FollowWindow {
    explicit FollowWindow(const QString &appDir = {})
        : w(service.server, HarnessOptions().inDir(appDir))
    {
        EXPECT_FALSE(spokenAudio().isEmpty());
        service.setTimings(kTimings);
    }
    platform::Player &player() { return w.form->speechPlayer(); }
    const speech::FollowAlong &follow() { return w.form->followAlong(); }

    // What the box shows as heard, as [from, to), or {0, 0}.
    std::pair<int, int> heard() const
    {
        const auto marks = w.text1()->extraSelections();
        if (marks.isEmpty())
            return {0, 0};
        return {marks.first().cursor.selectionStart(), marks.first().cursor.selectionEnd()};
    }
    bool waitHeard(std::pair<int, int> span)
    {
        return QTest::qWaitFor([&] { return heard() == span; }, 10000);
    }
    bool waitTimings()
    {
        return QTest::qWaitFor(
            [&] { return follow().timings() && follow().timings()->complete(); }, 10000);
    }
    bool waitSeekable()
    {
        return QTest::qWaitFor(
            [&] { return player().seekable() && player().duration() > 0; }, 20000);
    }
    void convertAndPause()
    {
        w.convert(kText);
        ASSERT_TRUE(waitSeekable()) << player().errorText().toStdString();
        ASSERT_TRUE(waitTimings());
        player().pause();
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return player().state() == platform::Player::State::Paused; }, 10000));
    }
    void seekTo(qint64 ms)
    {
        player().seek(ms);
        EXPECT_TRUE(QTest::qWaitFor([&] { return qAbs(player().position() - ms) < 50; }, 5000));
    }
    void placeCursor(int pos)
    {
        QTextCursor c = w.text1()->textCursor();
        c.setPosition(pos);
        w.text1()->setTextCursor(c);
    }

    TimedService service;
    WindowHarness w;
};

TEST(FollowAlong, TheSentenceHeardIsHighlightedAndFollowsSeeking)
{
    FollowWindow f;
    f.w.convert(kText);
    // Playing from the start: the first sentence, then on by itself.
    EXPECT_TRUE(f.waitHeard({0, 7}));
    EXPECT_TRUE(f.waitHeard({7, 16})) << "the second sentence starts at 1.2 s";

    f.player().pause();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return f.player().state() == platform::Player::State::Paused; }, 10000));
    const QList<std::pair<qint64, std::pair<int, int>>> positions
        = {{2500, {16, 23}}, {100, {0, 7}}, {1300, {7, 16}}, {3500, {16, 23}}};
    for (const auto &[ms, span] : positions) {
        f.seekTo(ms);
        EXPECT_TRUE(f.waitHeard(span)) << ms;
    }

    // A colour of its own, not the selection's, that stands out from the box.
    const auto marks = f.w.text1()->extraSelections();
    ASSERT_EQ(marks.size(), 1);
    const QColor shown = marks.first().format.background().color();
    EXPECT_NE(shown, f.w.text1()->palette().color(QPalette::Highlight));
    EXPECT_GT(qAbs(shown.lightness() - f.w.text1()->palette().color(QPalette::Base).lightness())
            + qAbs(shown.hsvHue() - f.w.text1()->palette().color(QPalette::Base).hsvHue()),
        10);
    // The person's cursor is where they left it.
    EXPECT_FALSE(f.w.text1()->textCursor().hasSelection());
}

TEST(FollowAlong, TheHighlightTakesTheSkinsColour)
{
    // The program's own skin, from beside the test as beside the program; it is the whole
    // program's, so it goes again after this test.
    struct Unskin {
        ~Unskin() { qApp->setStyleSheet(QString()); }
    } unskin;
    FollowWindow f(QCoreApplication::applicationDirPath());
    f.convertAndPause();
    f.seekTo(100);
    ASSERT_TRUE(f.waitHeard({0, 7}));
    const auto marks = f.w.text1()->extraSelections();
    ASSERT_EQ(marks.size(), 1);
    EXPECT_EQ(marks.first().format.background().color(), QColor(0xfb, 0xe8, 0xb4));
    EXPECT_EQ(f.w.text1()->palette().color(QPalette::Highlight), QColor(0xc6, 0xe2, 0xe8));
}

TEST(FollowAlong, AnEditClearsTheHighlightUntilTheNextConvert)
{
    FollowWindow f;
    f.convertAndPause();
    f.seekTo(1300);
    ASSERT_TRUE(f.waitHeard({7, 16}));

    f.placeCursor(3);
    typeInto(f.w.text1(), QStringLiteral("真"));
    EXPECT_EQ(f.heard(), std::make_pair(0, 0));
    // Playing on does not bring it back for a text the audio is no longer of.
    f.seekTo(2500);
    f.player().play();
    QTest::qWait(300);
    EXPECT_EQ(f.heard(), std::make_pair(0, 0));

    f.service.setTimings(R"({"complete":true,"duration_ms":3600,"sentences":[
        {"from":0,"to":8,"start_ms":0,"end_ms":1200},
        {"from":8,"to":17,"start_ms":1200,"end_ms":3600}]})");
    f.w.click("Command1");
    ASSERT_TRUE(f.waitTimings());
    EXPECT_TRUE(f.waitHeard({0, 8}));
}

TEST(FollowAlong, ReadFromTheCursorPlaysItsSentenceConvertingOnlyWhenStale)
{
    FollowWindow f;
    f.convertAndPause();
    const int posted = f.service.speechRequests();

    // The audio is of this text: straight there, no new request. From the keyboard while typing
    // in the box, which keeps its text.
    f.placeCursor(18);
    f.w.text1()->setFocus();
    QTest::keyClick(f.w.text1(), Qt::Key_Return, Qt::AltModifier);
    EXPECT_EQ(f.w.text1()->toPlainText(), kText);
    EXPECT_TRUE(f.waitHeard({16, 23}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return f.player().state() == platform::Player::State::Playing; }, 10000));
    EXPECT_GE(f.player().position(), 2400 - 100);
    EXPECT_EQ(f.service.speechRequests(), posted);

    // Edited: converted again first, then played from the cursor's sentence.
    f.placeCursor(0);
    typeInto(f.w.text1(), QStringLiteral("嗯，"));
    f.placeCursor(12);
    f.service.setTimings(R"({"complete":true,"duration_ms":3600,"sentences":[
        {"from":0,"to":9,"start_ms":0,"end_ms":1200},
        {"from":9,"to":18,"start_ms":1200,"end_ms":2400},
        {"from":18,"to":25,"start_ms":2400,"end_ms":3600}]})");
    QList<std::pair<int, int>> shown;
    auto spy
        = QObject::connect(&f.follow(), &speech::FollowAlong::highlight, [&](int from, int to) {
              shown.append({from, to});
          });
    f.w.trigger("cgbld");
    EXPECT_EQ(f.service.speechRequests(), posted + 1);
    EXPECT_TRUE(f.waitHeard({9, 18}));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return f.player().state() == platform::Player::State::Playing
                && f.player().position() >= 1200 - 100;
        },
        10000));
    EXPECT_LT(f.player().position(), 2400);
    QObject::disconnect(spy);
    // The new audio was not heard from its start on the way.
    EXPECT_FALSE(shown.contains(std::make_pair(0, 9)));
}

TEST(FollowAlong, PreviousAndNextStepBySentenceAndStopAtTheEnds)
{
    FollowWindow f;
    f.convertAndPause();
    f.seekTo(100);
    ASSERT_TRUE(f.waitHeard({0, 7}));

    f.w.trigger("syj");
    EXPECT_EQ(f.w.status(), QStringLiteral("已是第一句.."));
    EXPECT_TRUE(f.waitHeard({0, 7}));

    // From the keyboard while typing in the box: the text stays as it is.
    const QString before = f.w.text1()->toPlainText();
    f.w.text1()->setFocus();
    QTest::keyClick(f.w.text1(), Qt::Key_Right, Qt::AltModifier);
    EXPECT_TRUE(f.waitHeard({7, 16}));
    f.w.trigger("xyj");
    EXPECT_TRUE(f.waitHeard({16, 23}));
    f.player().pause();
    f.w.trigger("xyj");
    EXPECT_EQ(f.w.status(), QStringLiteral("已是最后一句.."));
    EXPECT_EQ(f.heard(), std::make_pair(16, 23));
    QTest::keyClick(f.w.text1(), Qt::Key_Left, Qt::AltModifier);
    EXPECT_TRUE(f.waitHeard({7, 16}));
    EXPECT_EQ(f.w.text1()->toPlainText(), before);

    // The keys are shown in the menu, which comes after "在线反馈".
    const auto actions = f.w.form->menuBar()->actions();
    ASSERT_GE(actions.size(), 2);
    EXPECT_EQ(actions.last()->text(), QStringLiteral("发音"));
    EXPECT_EQ(f.w.child<QAction>("syj")->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Left));
    EXPECT_EQ(f.w.child<QAction>("xyj")->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Right));
    EXPECT_EQ(f.w.child<QAction>("cgbld")->shortcut(), QKeySequence(Qt::ALT | Qt::Key_Return));
}

TEST(FollowAlong, WithoutAudioOrTimingsTheStepsSayWhy)
{
    FollowWindow f;
    f.w.trigger("xyj");
    EXPECT_EQ(f.w.status(), QStringLiteral("请先转换文字.."));

    f.service.setTimings({}); // a service that keeps no timings
    f.w.convert(kText);
    ASSERT_TRUE(f.waitSeekable());
    f.w.trigger("xyj");
    EXPECT_EQ(f.w.status(), QStringLiteral("无法获取句子位置.."));
    EXPECT_EQ(f.heard(), std::make_pair(0, 0));
}

TEST(FollowAlong, TheSentenceHeardIsScrolledIntoView)
{
    FollowWindow f;
    QString text;
    for (int i = 0; i < 40; ++i)
        text += QStringLiteral("第%1句。\n").arg(i, 2, 10, QLatin1Char('0'));
    // Each line "第NN句。\n" is 6 positions; the timings put sentence i at i * 80 ms.
    std::string json = R"({"complete":true,"duration_ms":3200,"sentences":[)";
    for (int i = 0; i < 40; ++i)
        json += (i ? "," : "")
            + QStringLiteral(R"({"from":%1,"to":%2,"start_ms":%3,"end_ms":%4})")
                  .arg(i * 6)
                  .arg(i * 6 + 6)
                  .arg(i * 80)
                  .arg(i * 80 + 80)
                  .toStdString();
    f.service.setTimings(json + "]}");
    f.w.convert(text);
    ASSERT_TRUE(f.waitSeekable());
    ASSERT_TRUE(f.waitTimings());
    f.player().pause();
    QScrollBar *bar = f.w.text1()->verticalScrollBar();
    for (const int sentence : {35, 2, 20}) {
        f.seekTo(sentence * 80 + 40);
        ASSERT_TRUE(f.waitHeard({sentence * 6, sentence * 6 + 6})) << sentence;
        QTextCursor at(f.w.text1()->document());
        at.setPosition(sentence * 6);
        const QRect r = f.w.text1()->cursorRect(at);
        EXPECT_GE(r.top(), 0) << sentence << " scrolled to " << bar->value();
        EXPECT_LE(r.bottom(), f.w.text1()->viewport()->height()) << sentence;
    }
}

} // namespace

// ---- against the real service ----------------------------------------------------------------

struct RealFollow {
    platform::Player &player() { return w->form->speechPlayer(); }
    const speech::FollowAlong &follow() { return w->form->followAlong(); }
    std::pair<int, int> heard() const
    {
        const auto marks = w->text1()->extraSelections();
        if (marks.isEmpty())
            return {0, 0};
        return {marks.first().cursor.selectionStart(), marks.first().cursor.selectionEnd()};
    }
    bool waitHeard(std::pair<int, int> span, int ms = 20000)
    {
        return QTest::qWaitFor([&] { return heard() == span; }, ms);
    }
    void placeCursor(int pos)
    {
        QTextCursor c = w->text1()->textCursor();
        c.setPosition(pos);
        w->text1()->setTextCursor(c);
    }

    kantova::testing::FreshSpeechd service;
    std::unique_ptr<WindowHarness> w = std::make_unique<WindowHarness>(service.host());
};

// Sentences of the text as typed: where the service's own timings must put them, through the
// Traditional mapping, numbers read as words and characters beyond the first plane.
TEST(FollowAlongRealService, ReadFromTheCursorLandsOnTheTypedSentenceInBothLanguages)
{
    RealFollow f;
    const QString texts[2] = {
        QStringLiteral("我们2024年5月1日去了北京。𠮷野家的饭很好吃！然后我们回家了。"),
        QStringLiteral("我哋2024年5月1號去咗北京。𠮷野家啲飯好好食！跟住我哋返屋企。"),
    };
    for (int lang = 0; lang < 2; ++lang) {
        if (lang == 1)
            f.w->click("Command2");
        const QString &text = texts[lang];
        f.w->type(text);
        const int second = text.indexOf(QStringLiteral("𠮷"));
        const int third = text.indexOf(lang == 0 ? QStringLiteral("然") : QStringLiteral("跟"));
        f.placeCursor(second + 3);
        // Nothing before the cursor's sentence is heard on the way there.
        QList<std::pair<int, int>> shown;
        auto spy
            = QObject::connect(&f.follow(), &speech::FollowAlong::highlight, [&](int from, int to) {
                  shown.append({from, to});
              });
        f.w->trigger("cgbld");
        EXPECT_TRUE(f.waitHeard({second, third}))
            << lang << " heard " << f.heard().first << "," << f.heard().second;
        ASSERT_TRUE(f.follow().timings());
        const auto &sentences = f.follow().timings()->sentences();
        ASSERT_EQ(sentences.size(), 3) << lang;
        EXPECT_EQ(sentences.at(0).from, 0);
        EXPECT_EQ(sentences.at(0).to, second);
        EXPECT_EQ(sentences.at(2).to, text.size());
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return f.player().state() == platform::Player::State::Playing
                    && f.player().position() >= sentences.at(1).startMs - 100;
            },
            10000))
            << lang << " at " << f.player().position();
        QObject::disconnect(spy);
        EXPECT_FALSE(shown.contains(std::make_pair(0, second))) << lang;
        EXPECT_EQ(sentences.at(2).endMs, f.follow().timings()->durationMs());
        // The audio's own length, give or take a frame.
        EXPECT_TRUE(QTest::qWaitFor([&] { return f.player().duration() > 0; }, 10000));
        EXPECT_NEAR(f.player().duration(), f.follow().timings()->durationMs(), 100) << lang;
        f.player().stop();
    }
}

// A long text plays while it is made: the highlight follows from the first sentence, and a jump
// asked for before the audio can be sought in happens once it can.
TEST(FollowAlongRealService, LongTextIsFollowedWhileItIsMadeAndJumpsOnceWhole)
{
    RealFollow f;
    QString text;
    for (int i = 1; text.size() < 3000; ++i)
        text += QStringLiteral("第%1段。春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。\n").arg(i);
    f.w->convert(text);
    ASSERT_EQ(f.w->status(), QStringLiteral("转换成功..正在播放.."));
    const int firstEnd = text.indexOf(QStringLiteral("春"));
    EXPECT_TRUE(f.waitHeard({0, firstEnd})) << f.heard().first << "," << f.heard().second;
    ASSERT_TRUE(f.follow().timings());
    EXPECT_FALSE(f.player().seekable());

    // Near the end of the text: asked for now, played when the audio is whole.
    const int target = text.lastIndexOf(QStringLiteral("夜来"));
    f.placeCursor(target + 1);
    f.w->trigger("cgbld");
    const bool waited = !f.player().seekable();
    if (waited) {
        EXPECT_EQ(f.w->status(), QStringLiteral("正在生成音频..完成后从所选句子朗读.."));
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return f.follow().timings()->complete() && f.player().seekable()
                && f.player().state() == platform::Player::State::Playing;
        },
        120000));
    const auto &t = *f.follow().timings();
    const int index = t.indexHolding(target + 1);
    ASSERT_GE(index, 0);
    EXPECT_TRUE(f.waitHeard({t.sentences().at(index).from, t.sentences().at(index).to}));
    EXPECT_GE(f.player().position(), t.sentences().at(index).startMs - 100);

    // Whole now: every sentence has its time, one after the other to the end of the audio.
    for (int i = 1; i < t.sentences().size(); ++i) {
        EXPECT_EQ(t.sentences().at(i).from, t.sentences().at(i - 1).to);
        EXPECT_EQ(t.sentences().at(i).startMs, t.sentences().at(i - 1).endMs);
        EXPECT_GT(t.sentences().at(i).startMs, t.sentences().at(i - 1).startMs);
    }
    EXPECT_EQ(t.sentences().last().to, text.size());
}
