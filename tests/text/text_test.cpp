// The text facts, table by table: each row is an input and what every part must make of it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kantova/language.hpp"
#include "kantova/protocol.hpp"
#include "kantova/text.hpp"
#include "kantova/utf8.hpp"

namespace {

using namespace kantova;

// A row holds the bytes and whether is_valid accepts them. For accepted text it also holds the
// code-point count and the offsets, whose last entry is always the byte size, so empty text gives
// {0}.
struct Utf8Case {
  std::string text;
  bool valid;
  std::size_t length;
  std::vector<std::size_t> offsets;  // of valid text only
};

// Offsets count bytes. In "a你b" the 'a' sits at 0, the three-byte character at 1, 'b' at 4, and
// the end at 5. Rejected rows carry a zero length and no offsets.
const std::vector<Utf8Case> utf8_cases = {
    {"", true, 0, {0}},
    {"a", true, 1, {0, 1}},
    {"ab c", true, 4, {0, 1, 2, 3, 4}},
    {"é", true, 1, {0, 2}},
    {"你好", true, 2, {0, 3, 6}},
    {"a你b", true, 3, {0, 1, 4, 5}},
    {"\xF0\x9F\x98\x80", true, 1, {0, 4}},            // U+1F600, four bytes
    {"\xEF\xBF\xBD", true, 1, {0, 3}},                // U+FFFD
    {"\xF4\x8F\xBF\xBF", true, 1, {0, 4}},            // U+10FFFF, the last
    {"\xC0\xAF", false, 0, {}},                       // overlong '/'
    {"\xE0\x80\xAF", false, 0, {}},                   // overlong, three bytes
    {"\xED\xA0\x80", false, 0, {}},                   // a surrogate
    {"\xF4\x90\x80\x80", false, 0, {}},               // past U+10FFFF
    {"\xE4\xBD", false, 0, {}},                       // cut short
    {"\x80", false, 0, {}},                           // a lone continuation byte
    {std::string("a\0b", 3), true, 3, {0, 1, 2, 3}},  // NUL is a character like any other
};

TEST(Text, Utf8ValidityLengthAndOffsets) {
  for (const auto& c : utf8_cases) {
    EXPECT_EQ(utf8::is_valid(c.text), c.valid) << c.text;
    if (!c.valid) continue;
    EXPECT_EQ(utf8::length(c.text), c.length) << c.text;
    EXPECT_EQ(utf8::offsets(c.text), c.offsets) << c.text;
    std::string again;
    // Decoding with next and encoding with append must give back the same bytes. This is checked
    // only on valid rows, because next yields U+FFFD on broken input.
    for (std::size_t i = 0; i < c.text.size();) utf8::append(again, utf8::next(c.text, i));
    EXPECT_EQ(again, c.text) << "decoded and encoded again";
    std::vector<char32_t> forwards, backwards;
    for (std::size_t i = 0; i < c.text.size();) forwards.push_back(utf8::next(c.text, i));
    // previous walks from the end, and inserting at the front puts its results in reading order so
    // they can match the forward list.
    for (std::size_t i = c.text.size(); i > 0;)
      backwards.insert(backwards.begin(), utf8::previous(c.text, i));
    EXPECT_EQ(backwards, forwards) << "read backwards";
  }
}

TEST(Text, Utf8DecodingStaysInBoundsOnBrokenText) {
  // Each string is cut short, starts with a continuation byte, or holds a byte that can never
  // lead.
  for (const std::string broken : {"\xE4\xBD", "\x80\x80", "a\xF0", "\xFF", "\xC3"}) {
    std::size_t i = 0, steps = 0;
    while (i < broken.size()) {
      const std::size_t before = i;
      utf8::next(broken, i);
      // Every call must advance or the loop would never end, and that progress also keeps the step
      // count within the byte count.
      ASSERT_GT(i, before);
      ++steps;
    }
    EXPECT_LE(i, broken.size());
    EXPECT_LE(steps, broken.size());
    // offsets must still end at the byte size even when next jumps over a broken sequence.
    EXPECT_EQ(utf8::offsets(broken).back(), broken.size());
    for (std::size_t j = broken.size(); j > 0;) {
      const std::size_t before = j;
      utf8::previous(broken, j);
      ASSERT_LT(j, before);
    }
  }
}

TEST(Text, PercentEncodesAllButAscii) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"abc 123&=+%", "abc 123&=+%"},  // ASCII goes as it is, even what a form would escape
      {"你", "%E4%BD%A0"},
      {"請在此處輸入", "%E8%AB%8B%E5%9C%A8%E6%AD%A4%E8%99%95%E8%BC%B8%E5%85%A5"},
      {"a銀b", "a%E9%8A%80b"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80"},
      {"\xFF", "%FF"},  // bytes, not characters: broken text is still carried whole
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::percent_encode(in), out) << in;
}

// lve4 has no a, so e takes the mark. liu4 has no a, no e and no ou, so the last of i, o, u and v
// takes it, which is the u. nü3 and Yin2 hold more than lower-case ASCII letters and stay as
// given.
TEST(Text, MarksPinyinTones) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yin2", "yín"},   {"hang2", "háng"}, {"lve4", "lüè"},   {"nv3", "nǚ"},    {"de5", "de"},
      {"liu4", "liù"},   {"gui4", "guì"},   {"zhou1", "zhōu"}, {"er4", "èr"},    {"a1", "ā"},
      {"lv5", "lü"},     {"xue2", "xué"},   {"ou3", "ǒu"},     {"nü3", "nü3"},  // already marked
      {"ngan4", "ngàn"},                                                        // letters and a tone: marked
      {"", ""},          {"5", "5"},        {"yin", "yin"},    {"yin6", "yin6"}, {"Yin2", "Yin2"},
      {"2024", "2024"},  {"你2", "你2"},
  };
  for (const auto& [numbered, marked] : cases) EXPECT_EQ(text::marked_pinyin(numbered), marked) << numbered;
}

// The form body starts with the enum's own number, while index_of counts from Mandarin, so the two
// numberings differ.
TEST(Text, OneLanguageSentAsItsNumber) {
  EXPECT_EQ(protocol::speech_form_body(Language::cantonese, "x").substr(0, 10), "language=1");
  EXPECT_EQ(protocol::speech_form_body(Language::mandarin, "x").substr(0, 10), "language=2");
  EXPECT_NE(index_of(Language::mandarin), index_of(Language::cantonese));
  EXPECT_LT(index_of(Language::cantonese), 2u);
}

TEST(Text, ReleaseFollowsTheProjectVersion) {
  EXPECT_EQ(protocol::release, "V1.0");
  EXPECT_EQ(protocol::release_number, "1.00");
}

}  // namespace
