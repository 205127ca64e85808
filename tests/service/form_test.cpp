// The request body as the desktop program builds it, and everything a client could get wrong.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "kantova/service/form.hpp"

namespace {

using kantova::service::FormError;
using kantova::service::Language;
using kantova::service::parse_speech_form;
using kantova::service::SpeechRequest;

const std::string head2 = "language=2&is_single=0&charset=big5-hkscs&text=";
const std::string head1 = "language=1&is_single=0&charset=big5-hkscs&text=";

std::string times(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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
  ASSERT_NE(ok, nullptr) << std::get<FormError>(parsed).reason;
  EXPECT_EQ(ok->language, c.language);
  EXPECT_EQ(ok->text, c.text);
}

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
        Accepted{"PercentStartingNoEscapeIsLiteral", head2 + "10%, %G1 50%&char=0", Language::mandarin, "10%, %G1 50%"},
        Accepted{"CutEscapeAtTheEndIsLiteral", head2 + "%4&char=0", Language::mandarin, "%4"},
        Accepted{"LowerCaseHex", head2 + "%e4%b8%ad&char=0", Language::mandarin, "中"},
        Accepted{"FourByteFromMendedPair", head2 + "%F0%9F%98%80&char=0", Language::mandarin, "\xF0\x9F\x98\x80"},
        Accepted{"MendedLoneSurrogate", head2 + "a%EF%BF%BDb&char=0", Language::mandarin, "a\xEF\xBF\xBD" "b"},
        Accepted{"Empty", head2 + "&char=0", Language::mandarin, ""},
        Accepted{"OtherFieldsAnyValue", "language=1&is_single=7&charset=utf-8&text=a&char=", Language::cantonese, "a"},
        Accepted{"OtherFieldsMissing", "language=2&text=a&char=0", Language::mandarin, "a"},
        Accepted{"LanguageAfterChar", "text=a&char=0&language=1", Language::cantonese, "a"},
        Accepted{"RepeatedSameLanguage", "language=1&text=a&char=0&language=1", Language::cantonese, "a"},
        Accepted{"LongestText", head2 + times("%F0%A0%80%80", 100000) + "&char=0", Language::mandarin,
                 times("\xF0\xA0\x80\x80", 100000)}),
    [](const auto& info) { return info.param.name; });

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
  ASSERT_NE(error, nullptr) << "accepted: " << std::get<SpeechRequest>(parsed).text;
  EXPECT_EQ(error->status, c.status);
  EXPECT_FALSE(error->reason.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, FormRefuses,
    ::testing::Values(
        Refused{"NoText", "language=2&is_single=0&char=0", 400},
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
        Refused{"BodyOverItsLimit", head2 + std::string(kantova::service::max_body_bytes, 'a') + "&char=0", 413}),
    [](const auto& info) { return info.param.name; });

}  // namespace
