// Convert and the language switch, against a loopback speech service that records what it gets.

#include "WindowHarness.h"

#include <gtest/gtest.h>

namespace {

// The speech request's path. requestsTo filters by it, which leaves the version check out.
const std::string kTts = "/tool/tts_player.php";

// Answers the version check, and every speech request with `reply`.
LoopbackServer::Handler speechService(std::string reply, int status = 200, int delayMs = 0)
{
    // Captures by value, so the handler outlives this call. The delay is slept on the server's
    // thread before answering, which makes the service look slow to the client.
    return [=](const httplib::Request &req, httplib::Response &res) {
        if (req.path == versionPath())
            return answerRelease(req, res);
        if (delayMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        res.status = status;
        res.set_content(reply, "text/plain");
    };
}

QString audioDir(const LoopbackServer &s)
{
    return QStringLiteral("http://%1/tool/").arg(QString::fromStdString(s.host()));
}

// language is 1 when the switch shows Cantonese and 2 otherwise. Chinese text is mapped to
// traditional characters and percent-encoded as UTF-8, while ASCII, including & and =, spaces and
// line breaks, goes through raw. For example, 汉语 becomes 漢語, which is sent as %E6%BC%A2%E8%AA%9E.
TEST(Convert, SendsTheFormBodyAndPlaysTheReply)
{
    LoopbackServer server(speechService("audio/abc.mp3"));
    WindowHarness w(server);
    const struct {
        const char16_t *text;
        bool cantonese;
        const char *body;
    } cases[] = {
        {u"汉语", false,
            "language=2&is_single=0&charset=big5-hkscs&text=%E6%BC%A2%E8%AA%9E&char=0"},
        {u"汉语", true, "language=1&is_single=0&charset=big5-hkscs&text=%E6%BC%A2%E8%AA%9E&char=0"},
        {u"a&b=c", false, "language=2&is_single=0&charset=big5-hkscs&text=a&b=c&char=0"},
        {u"汉语\n", false,
            "language=2&is_single=0&charset=big5-hkscs&text=%E6%BC%A2%E8%AA%9E\n&char=0"},
        {u"  \n", false, "language=2&is_single=0&charset=big5-hkscs&text=  \n&char=0"},
        {u"头发\U0001F600", false,
            "language=2&is_single=0&charset=big5-hkscs&text=%E9%A0%AD%E9%AB%AE%F0%9F%98%80&char=0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(QString::fromUtf16(c.text).toStdString());
        // Cleared per case, so requestsTo sees only this conversion.
        server.clearRequests();
        // Clicks the switch only when its state differs from the case, so cases can come in any
        // order.
        if ((w.button("Command2")->text() == QStringLiteral("粤语")) != c.cantonese)
            w.click("Command2");
        w.convert(QString::fromUtf16(c.text));

        const auto sent = server.requestsTo(kTts);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "POST");
        EXPECT_EQ(sent[0].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(sent[0].body, c.body);
        EXPECT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
        EXPECT_EQ(w.w1(), audioDir(server) + QStringLiteral("audio/abc.mp3"));
        EXPECT_TRUE(w.button("Command1")->isEnabled());
    }
}

TEST(Convert, KeepsWhatItConverted)
{
    LoopbackServer server(speechService("audio/x.mp3"));
    WindowHarness w(server);
    w.convert(QStringLiteral("汉语a"));
    const speech::ConversionRecord &r = w.form->conversion();
    EXPECT_EQ(r.SourceText, QStringLiteral("汉语a"));
    EXPECT_EQ(r.MappedText, QStringLiteral("漢語a"));
    ASSERT_EQ(server.requests().size(), 2u) << "the version check, then the conversion";
    EXPECT_NE(
        server.requests().back().body.find("text=%E6%BC%A2%E8%AA%9Ea&char="), std::string::npos);
    EXPECT_EQ(w.w1(), audioDir(server) + QStringLiteral("audio/x.mp3"));
}

TEST(Convert, ThePromptIsOrdinaryTextAndTheReplyIsUsedAsItStands)
{
    LoopbackServer server(speechService(" odd/path with blanks/"));
    WindowHarness w(server);
    w.click("Command1"); // the prompt the box opens with, line break included
    const auto sent = server.requestsTo(kTts);
    ASSERT_EQ(sent.size(), 1u);
    // The opening prompt is converted like any text: it is encoded with the form's own
    // UTF8EncodeURI, and its line break is sent raw.
    EXPECT_EQ(sent[0].body,
        "language=2&is_single=0&charset=big5-hkscs&text="
            + Form1::UTF8EncodeURI(QStringLiteral("請在此處輸入您要轉換的文字..")).toStdString()
            + "\n&char=0");
    // The leading blank, inner blanks and trailing slash of the reply reach the URL untrimmed and
    // unencoded.
    EXPECT_EQ(w.w1(), audioDir(server) + QStringLiteral(" odd/path with blanks/"));
}

TEST(Convert, EmptyTextIsRefusedWithoutARequest)
{
    LoopbackServer server(speechService("audio/abc.mp3"));
    WindowHarness w(server);
    // Empty text never reaches the server; Command1 stays usable and no audio is set.
    w.convert(QString());
    EXPECT_EQ(w.status(), QStringLiteral("请输入您要转换的文字.."));
    EXPECT_TRUE(server.requestsTo(kTts).empty());
    EXPECT_TRUE(w.button("Command1")->isEnabled());
    EXPECT_TRUE(w.w1().isEmpty());
}

TEST(LanguageSwitch, TogglesAndFeedsTheNextRequest)
{
    LoopbackServer server(speechService("audio/abc.mp3"));
    WindowHarness w(server);
    // Returns the first ten characters, "language=N", of the speech request body, or an empty
    // string when none was sent.
    auto languageSent = [&] {
        server.clearRequests();
        w.convert(QStringLiteral("你好"));
        const auto sent = server.requestsTo(kTts);
        return sent.empty() ? std::string() : sent[0].body.substr(0, 10);
    };
    EXPECT_EQ(languageSent(), "language=2");
    w.click("Command2");
    EXPECT_EQ(w.status(), QStringLiteral("当前切换为粤语.."));
    EXPECT_EQ(w.button("Command2")->text(), QStringLiteral("粤语"));
    EXPECT_EQ(languageSent(), "language=1");
    w.click("Command2");
    EXPECT_EQ(w.status(), QStringLiteral("当前切换为普通话.."));
    EXPECT_EQ(w.button("Command2")->text(), QStringLiteral("普通话"));
    EXPECT_EQ(languageSent(), "language=2");
}

// down stops the server, so the connection fails. Otherwise the handler is swapped to answer with
// status and reply, and expected is the status text that should follow.
struct FailureCase {
    const char *name;
    int status;
    std::string reply;
    bool down;
    const char16_t *expected;
};

TEST(Convert, FailuresAreReportedAndTheProgramGoesOn)
{
    // The code is shown in brackets for the 500 and 404 answers; an empty 200 body gives the error
    // without one.
    const FailureCase cases[] = {
        {"service down", 200, "", true, u"转换失败!无法连接语音服务!"},
        {"HTTP 500", 500, "boom", false, u"转换失败!语音服务返回错误!(500)"},
        {"HTTP 404", 404, "audio/none.mp3", false, u"转换失败!语音服务返回错误!(404)"},
        {"empty reply", 200, "", false, u"转换失败!语音服务返回错误!"},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server and window per case, so a stopped server does not carry into the next
        // case.
        LoopbackServer server(speechService("audio/first.mp3"));
        WindowHarness w(server);
        // A good first conversion sets an audio URL that the failure must leave in place.
        w.convert(QStringLiteral("第一"));
        const QString before = w.w1();
        ASSERT_FALSE(before.isEmpty());

        if (c.down)
            server.stop();
        else
            server.setHandler(speechService(c.reply, c.status));
        w.convert(QStringLiteral("汉语"));
        EXPECT_EQ(w.status(), QString::fromUtf16(c.expected));
        EXPECT_TRUE(w.button("Command1")->isEnabled());
        EXPECT_EQ(w.w1(), before); // the last good audio stays playable and savable
        EXPECT_EQ(w.end.ended, 0);
        EXPECT_TRUE(w.messages.shown.isEmpty());
    }
}

// 1500 ms of delay within a 10 s timeout still plays. 2500 ms against 800 ms reports no
// connection, and w1 stays empty because nothing was converted before.
TEST(Convert, ALateReplyStillPlaysAndAMissingOneTimesOut)
{
    {
        LoopbackServer server(speechService("audio/late.mp3", 200, 1500));
        WindowHarness w(server, HarnessOptions().withTimeout(std::chrono::seconds(10)));
        w.convert(QStringLiteral("汉语"));
        EXPECT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
        EXPECT_TRUE(w.w1().endsWith(QStringLiteral("/tool/audio/late.mp3")));
    }
    {
        LoopbackServer server(speechService("audio/never.mp3", 200, 2500));
        WindowHarness w(server, HarnessOptions().withTimeout(std::chrono::milliseconds(800)));
        w.convert(QStringLiteral("汉语"));
        EXPECT_EQ(w.status(), QStringLiteral("转换失败!无法连接语音服务!"));
        EXPECT_TRUE(w.button("Command1")->isEnabled());
        EXPECT_TRUE(w.w1().isEmpty());
    }
}

TEST(Convert, TheWindowPaintsButTakesNoInputWhileWaiting)
{
    LoopbackServer server(speechService("audio/slow.mp3", 200, 1200));
    WindowHarness w(server);
    QString statusDuring;
    bool convertEnabledDuring = true;
    // Fires 300 ms into the 1200 ms wait inside convert, so it can run only because that wait
    // keeps processing events. At that point the status shows the waiting text and Command1 is
    // disabled.
    QTimer::singleShot(300, [&] {
        statusDuring = w.status();
        convertEnabledDuring = w.button("Command1")->isEnabled();
        QTest::mouseClick(w.button("Command2"), Qt::LeftButton); // swallowed
        w.form->close(); // swallowed too
    });
    w.convert(QStringLiteral("汉语"));
    EXPECT_EQ(statusDuring, QStringLiteral("正在转换..请稍等.."));
    EXPECT_FALSE(convertEnabledDuring);
    // Still the Mandarin label, since the click during the wait did not toggle it.
    EXPECT_EQ(w.button("Command2")->text(), QStringLiteral("普通话"));
    EXPECT_TRUE(w.messages.shown.isEmpty());
    EXPECT_EQ(w.status(), QStringLiteral("转换成功..正在播放.."));
    EXPECT_EQ(server.requestsTo(kTts).size(), 1u);
}

} // namespace
