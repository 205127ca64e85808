// The request body as the desktop program builds it, and everything a client could get wrong.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "kantova/service/form.hpp"

namespace {

using kantova::service::FormError;
using kantova::service::Language;
using kantova::service::parse_speech_form;
using kantova::service::SpeechRequest;

// The fixed fields the desktop client sends before the text. Only the language digit differs
// between these two heads.
const std::string head2 = "language=2&is_single=0&charset=big5-hkscs&text=";
const std::string head1 = "language=1&is_single=0&charset=big5-hkscs&text=";

// Builds long texts for the size limit cases by repeating a piece n times.
std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One body that must parse, with the language and decoded text it should yield. The name becomes
// the test's suffix.
struct Accepted {
  std::string name;
  std::string body;
  Language language;
  std::string text;
};

class FormAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(FormAccepts, TextAndLanguage) {
  const auto& c = GetParam();
  const auto parsed = parse_speech_form(c.body);
  const auto* ok = std::get_if<SpeechRequest>(&parsed);
  // On failure the refusal's reason is printed, which shows why a body meant to pass was refused.
  ASSERT_NE(ok, nullptr) << std::get<FormError>(parsed).reason;
  EXPECT_EQ(ok->language, c.language);
  EXPECT_EQ(ok->text, c.text);
}

// The cases show the rules. The text runs from the first "text=" to the last "&char=", so "&",
// "=", "+" and field names inside it stay literal, and "+" is not turned into a space. A "%"
// decodes only when two hex digits of either case follow. "1" is Cantonese and "2" is Mandarin,
// and the language may come after char or repeat with the same value. The limit counts characters,
// not bytes: 100,000 four-byte characters still pass.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FormAccepts,
    ::testing::Values(
        Accepted{"Mandarin", head2 + "%E6%BC%A2%E8%AA%9E&char=0", Language::mandarin, "漢語"},
        Accepted{"Cantonese", head1 + "%E6%BC%A2%E8%AA%9E&char=0", Language::cantonese, "漢語"},
        Accepted{"AsciiUnescaped", head2 + "a&b=c+d&char=0", Language::mandarin, "a&b=c+d"},
        Accepted{"PercentAndHashStay", head2 + "100%25 #1?&char=0", Language::mandarin, "100% #1?"},
        Accepted{"LineBreaks", head2 + "a\r\nb\tc\n&char=0", Language::mandarin, "a\r\nb\tc\n"},
        Accepted{"TextHoldsCharField", head2 + "x&char=1y&char=0", Language::mandarin, "x&char=1y"},
        Accepted{"TextHoldsTextField", head2 + "text=1&text=2&char=0", Language::mandarin, "text=1&text=2"},
        Accepted{"TextHoldsLanguageField", head2 + "&language=1&char=0", Language::mandarin, "&language=1"},
        Accepted{"PercentStartingNoEscapeIsLiteral", head2 + "10%, %G1 50%&char=0", Language::mandarin,
                 "10%, %G1 50%"},
        Accepted{"CutEscapeAtTheEndIsLiteral", head2 + "%4&char=0", Language::mandarin, "%4"},
        Accepted{"LowerCaseHex", head2 + "%e4%b8%ad&char=0", Language::mandarin, "中"},
        Accepted{"FourByteFromMendedPair", head2 + "%F0%9F%98%80&char=0", Language::mandarin,
                 "\xF0\x9F\x98\x80"},
        Accepted{"MendedLoneSurrogate", head2 + "a%EF%BF%BDb&char=0", Language::mandarin,
                 "a\xEF\xBF\xBD"
                 "b"},
        Accepted{"Empty", head2 + "&char=0", Language::mandarin, ""},
        Accepted{"OtherFieldsAnyValue",
                 "language=1&is_single=7&charset=utf-8&text=a&char=", Language::cantonese, "a"},
        Accepted{"OtherFieldsMissing", "language=2&text=a&char=0", Language::mandarin, "a"},
        Accepted{"LanguageAfterChar", "text=a&char=0&language=1", Language::cantonese, "a"},
        Accepted{"RepeatedSameLanguage", "language=1&text=a&char=0&language=1", Language::cantonese, "a"},
        Accepted{"LongestText", head2 + times("%F0%A0%80%80", 100000) + "&char=0", Language::mandarin,
                 times("\xF0\xA0\x80\x80", 100000)}),
    [](const auto& info) { return info.param.name; });

// One body that must be refused, with the HTTP status expected in the FormError.
struct Refused {
  std::string name;
  std::string body;
  int status;
};

class FormRefuses : public ::testing::TestWithParam<Refused> {};

TEST_P(FormRefuses, WithStatusAndReason) {
  const auto& c = GetParam();
  const auto parsed = parse_speech_form(c.body);
  const auto* error = std::get_if<FormError>(&parsed);
  // If the body was wrongly accepted, the text it parsed to is printed.
  ASSERT_NE(error, nullptr) << "accepted: " << std::get<SpeechRequest>(parsed).text;
  EXPECT_EQ(error->status, c.status);
  // Every refusal must carry a non-empty reason, whatever its status.
  EXPECT_FALSE(error->reason.empty());
}

// Statuses: 400 covers a missing field and a bad language value; "02", an empty value and
// conflicting repeats are all refused. It also covers decoded bytes that are not valid UTF-8: cut
// sequences, overlong forms, surrogates, code points above the Unicode range and a raw 0xFF byte.
// 413 covers 100,001 characters of text, even as three-byte characters, and a body over
// max_body_bytes.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FormRefuses,
    ::testing::Values(Refused{"NoText", "language=2&is_single=0&char=0", 400},
                      Refused{"TextOnlyInsideAnotherName", "language=2&context=a&char=0", 400},
                      Refused{"NoChar", head2 + "abc", 400},
                      Refused{"CharOnlyBeforeText", "language=2&char=0&text=abc", 400},
                      Refused{"NoLanguage", "is_single=0&text=a&char=0", 400},
                      Refused{"LanguageThree", "language=3&text=a&char=0", 400},
                      Refused{"LanguageZeroPadded", "language=02&text=a&char=0", 400},
                      Refused{"LanguageEmpty", "language=&text=a&char=0", 400},
                      Refused{"LanguageConflict", "language=2&text=a&char=0&language=1", 400},
                      Refused{"TruncatedSequence", head2 + "%E6%BC&char=0", 400},
                      Refused{"Overlong", head2 + "%C0%AF&char=0", 400},
                      Refused{"EncodedSurrogate", head2 + "%ED%A0%80&char=0", 400},
                      Refused{"AboveUnicode", head2 + "%F4%90%80%80&char=0", 400},
                      Refused{"InvalidByte", head2 + "%FF&char=0", 400},
                      Refused{"RawInvalidByte", head2 + "\xFF&char=0", 400},
                      Refused{"TextOver100000Chars", head2 + times("%E6%BC%A2", 100001) + "&char=0", 413},
                      Refused{"BodyOverItsLimit",
                              head2 + std::string(kantova::service::max_body_bytes, 'a') + "&char=0", 413}),
    [](const auto& info) { return info.param.name; });

// The optional voice fields after "&char=": only known names, each strictly checked; the text
// still ends at the last "&char=", so a text holding such fields keeps them.
struct ProsodyCase {
  std::string name;
  std::string body;
  // An empty optional means the body must be refused with status 400.
  std::optional<kantova::service::Prosody> expected;  // nothing: refused with 400
  // Most cases use the text "a". Only cases whose fields fall inside the text override it.
  std::string text = "a";
};

class FormProsody : public ::testing::TestWithParam<ProsodyCase> {};

// A refusal is checked for status 400 and a reason. Otherwise both the prosody and the text must
// match, because a field placed before the last "&char=" belongs to the text and sets no prosody.
TEST_P(FormProsody, ParsedOrRefused) {
  const auto& c = GetParam();
  const auto parsed = parse_speech_form(c.body);
  if (!c.expected) {
    const auto* error = std::get_if<FormError>(&parsed);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->status, 400);
    EXPECT_FALSE(error->reason.empty());
    return;
  }
  const auto* ok = std::get_if<SpeechRequest>(&parsed);
  ASSERT_NE(ok, nullptr) << std::get<FormError>(parsed).reason;
  EXPECT_EQ(ok->prosody, *c.expected);
  EXPECT_EQ(ok->text, c.text);
}

using P = kantova::service::Prosody;
// Prosody is P{rate, pitch, volume}, with rate in hundredths: "1.5" gives 150 and "0.75" gives 75,
// and P{} equals 100, 0, 100. Rate must be digits with an optional dot and one or two digits after
// it, from 0.50 to 3.00. Pitch is an integer from -12 to 12 with an optional sign, which may also
// be escaped as %2B. Volume is unsigned digits from 0 to 200. Each name may appear once, and names
// must match exactly, so "rates" is ignored.
INSTANTIATE_TEST_SUITE_P(
    Bodies, FormProsody,
    ::testing::Values(ProsodyCase{"None", head2 + "a&char=0", P{}},
                      ProsodyCase{"All", head2 + "a&char=0&rate=1.5&pitch=-3&volume=80", P{150, -3, 80}},
                      ProsodyCase{"AnyOrderWithLanguage",
                                  head2 + "a&char=0&volume=0&language=2&pitch=12&rate=0.5", P{50, 12, 0}},
                      ProsodyCase{"Bounds", head2 + "a&char=0&rate=3&pitch=-12&volume=200", P{300, -12, 200}},
                      ProsodyCase{"TwoPlaces", head2 + "a&char=0&rate=0.75", P{75, 0, 100}},
                      ProsodyCase{"PlusSign", head2 + "a&char=0&pitch=+2", P{100, 2, 100}},
                      ProsodyCase{"EscapedPlusSign", head2 + "a&char=0&pitch=%2B2", P{100, 2, 100}},
                      ProsodyCase{"DefaultsSpelledOut", head2 + "a&char=0&rate=1.00&pitch=0&volume=100", P{}},
                      ProsodyCase{"UnknownNamesIgnored", head2 + "a&char=0&speed=9&rates=7", P{}},
                      ProsodyCase{"FieldsInsideTextStayText", head2 + "a&char=0&rate=2&char=0", P{},
                                  "a&char=0&rate=2"},
                      ProsodyCase{"FieldsBeforeTextIgnored", "rate=2&language=2&text=a&char=0", P{}},
                      ProsodyCase{"RateTooSlow", head2 + "a&char=0&rate=0.49", std::nullopt},
                      ProsodyCase{"RateTooFast", head2 + "a&char=0&rate=3.01", std::nullopt},
                      ProsodyCase{"RateThreePlaces", head2 + "a&char=0&rate=1.125", std::nullopt},
                      ProsodyCase{"RateEmpty", head2 + "a&char=0&rate=", std::nullopt},
                      ProsodyCase{"RateBareDot", head2 + "a&char=0&rate=1.", std::nullopt},
                      ProsodyCase{"RateLeadingDot", head2 + "a&char=0&rate=.5", std::nullopt},
                      ProsodyCase{"RateExponent", head2 + "a&char=0&rate=1e0", std::nullopt},
                      ProsodyCase{"RateHuge", head2 + "a&char=0&rate=99999999999999999999", std::nullopt},
                      ProsodyCase{"RateNegative", head2 + "a&char=0&rate=-1", std::nullopt},
                      ProsodyCase{"RateTwice", head2 + "a&char=0&rate=1&rate=1", std::nullopt},
                      ProsodyCase{"PitchTooHigh", head2 + "a&char=0&pitch=13", std::nullopt},
                      ProsodyCase{"PitchTooLow", head2 + "a&char=0&pitch=-13", std::nullopt},
                      ProsodyCase{"PitchFraction", head2 + "a&char=0&pitch=1.5", std::nullopt},
                      ProsodyCase{"PitchSignOnly", head2 + "a&char=0&pitch=-", std::nullopt},
                      ProsodyCase{"PitchDoubleSign", head2 + "a&char=0&pitch=--1", std::nullopt},
                      ProsodyCase{"VolumeTooLoud", head2 + "a&char=0&volume=201", std::nullopt},
                      ProsodyCase{"VolumeSigned", head2 + "a&char=0&volume=+50", std::nullopt},
                      ProsodyCase{"VolumeSpace", head2 + "a&char=0&volume=50 ", std::nullopt}),
    [](const auto& info) { return info.param.name; });

// What every client builds (the window, the command line) reads back as it was meant.
TEST(FormProsodyFields, ClientFieldsRoundTrip) {
  // Every combination of these values, including the bounds, the defaults and a rate that needs
  // two decimal places, must survive building the body and parsing it back.
  for (int rate : {50, 75, 100, 105, 150, 300}) {
    for (int pitch : {-12, -1, 0, 7}) {
      for (int volume : {0, 100, 200}) {
        // The prosody fields are appended after the client's standard body, so they land after its
        // "&char=" where the parser reads them.
        const auto body = kantova::protocol::speech_form_body(kantova::Language::mandarin, "a") +
                          kantova::protocol::prosody_fields(rate, pitch, volume);
        const auto parsed = parse_speech_form(body);
        const auto* ok = std::get_if<SpeechRequest>(&parsed);
        ASSERT_NE(ok, nullptr) << body;
        EXPECT_EQ(ok->prosody, (P{rate, pitch, volume})) << body;
      }
    }
  }
  // The default values add no fields at all, so a body with default prosody is identical to one
  // built without prosody.
  EXPECT_EQ(kantova::protocol::prosody_fields(100, 0, 100), "");
}

}  // namespace
