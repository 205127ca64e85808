/*
 * Tests text preparation for speech. UTF8EncodeURI passes ASCII bytes through as they are and
 * percent-encodes every other character as its UTF-8 bytes in upper-case hex. MapToTraditional
 * turns Simplified text into Traditional through a TraditionalMapper, choosing characters by
 * phrase and keeping those it has no mapping for. Both functions replace a lone surrogate with
 * U+FFFD rather than dropping it.
 */
#include "platform/Traditional.h"
#include "speech/TextPrep.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    const char16_t *in;
    const char *out;
};

// Builds a QString from UTF-16, so a case can hold a character beyond U+FFFF as a surrogate pair.
QString q(const char16_t *s) { return QString::fromUtf16(s); }

TEST(UTF8EncodeURI, EncodesAsTheServiceExpects)
{
    // E.g. 中 is U+4E2D, whose UTF-8 bytes E4 B8 AD give "%E4%B8%AD". U+07FF, U+0800 and U+FFFF sit
    // on the two- and three-byte length boundaries.
    const Case cases[] = {
        {u"", ""},
        {u"a b&c=d+e\r\n", "a b&c=d+e\r\n"}, // ASCII is never escaped
        {u"%#?\t", "%#?\t"},
        {u"中", "%E4%B8%AD"},
        {u"漢語", "%E6%BC%A2%E8%AA%9E"},
        {u"a中b", "a%E4%B8%ADb"},
        {u"\u00E9", "%C3%A9"},
        {u"\u07FF", "%DF%BF"},
        {u"\u0800", "%E0%A0%80"},
        {u"\uFFFF", "%EF%BF%BF"},
        {u"\U0001F600", "%F0%9F%98%80"}, // a surrogate pair is one character
        {u"\U00020BB7x", "%F0%A0%AE%B7x"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(speech::UTF8EncodeURI(q(c.in)).toStdString(), c.out)
            << QString(q(c.in)).toStdString();
}

TEST(UTF8EncodeURI, LoneSurrogatesBecomeTheReplacementCharacter)
{
    const QChar high(0xD83D), low(0xDE00);
    EXPECT_EQ(speech::UTF8EncodeURI(QString(high)).toStdString(), "%EF%BF%BD");
    EXPECT_EQ(speech::UTF8EncodeURI(QString(low) + QLatin1Char('a')).toStdString(), "%EF%BF%BDa");
    // The first high surrogate has no low one after it and becomes U+FFFD; the second pairs with
    // the low one to form U+1F600.
    EXPECT_EQ(speech::UTF8EncodeURI(QString(high) + QString(high) + QString(low)).toStdString(),
        "%EF%BF%BD%F0%9F%98%80");
}

TEST(UTF8EncodeURI, IsIdempotent)
{
    // The output is pure ASCII, and ASCII, '%' included, passes through unchanged, so a second
    // pass changes nothing.
    for (const char16_t *s : {u"漢語 a&b", u"\U0001F600é", u"plain"}) {
        const QString once = speech::UTF8EncodeURI(q(s));
        EXPECT_EQ(speech::UTF8EncodeURI(once), once);
    }
}

TEST(MapToTraditional, UsesPhraseAwareTables)
{
    const platform::TraditionalMapper mapper;
    ASSERT_TRUE(mapper.ready());
    const struct {
        const char16_t *in, *out;
    } cases[] = {
        {u"汉语", u"漢語"},
        {u"说话", u"說話"},
        {u"头发", u"頭髮"},
        {u"干净", u"乾淨"},
        {u"干部", u"幹部"},
        {u"漢語已是繁體", u"漢語已是繁體"},
        {u"ASCII only, 123!\n", u"ASCII only, 123!\n"},
        {u"", u""},
        // Characters outside GBK are kept, not turned into "?".
        {u"汉\U0001F600语\U00020BB7", u"漢\U0001F600語\U00020BB7"},
        {u"café ёж", u"café ёж"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(speech::MapToTraditional(q(c.in), mapper), q(c.out)) << q(c.in).toStdString();
}

TEST(MapToTraditional, KeepsTheWholeTextWhateverItsLength)
{
    const platform::TraditionalMapper mapper;
    QString longText;
    // 20000 copies of three UTF-16 units make 60000, and equal sizes show that none were dropped.
    for (int i = 0; i < 20000; ++i)
        longText += QStringLiteral("汉语a");
    const QString mapped = speech::MapToTraditional(longText, mapper);
    EXPECT_EQ(mapped.size(), longText.size());
    EXPECT_TRUE(mapped.startsWith(QStringLiteral("漢語a漢語a")));
    EXPECT_TRUE(mapped.endsWith(QStringLiteral("漢語a")));
}

TEST(MapToTraditional, ALoneSurrogateIsReplacedNotDropped)
{
    const platform::TraditionalMapper mapper;
    const QString in = QStringLiteral("汉") + QChar(0xD800) + QStringLiteral("语");
    EXPECT_EQ(speech::MapToTraditional(in, mapper), QStringLiteral("漢\uFFFD語"));
}

} // namespace
