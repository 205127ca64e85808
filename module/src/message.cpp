/*
 * Turns SSML into plain text plus named marks, and reshapes such messages for speaking. parse_ssml
 * keeps text and decoded entities, turns breaks and paragraph or sentence ends into newlines, and
 * records each mark at the byte length the text had reached, so marks stay in text order.
 * with_punctuation_spoken and spelled walk a message one code point at a time and carry each mark
 * to the matching place in the text they build. character_words and key_words name single
 * characters and keys from the punctuation table. Settings gathers protocol values through
 * apply_setting and yields a voice and a prosody from them.
 */
#include "kantova/module/message.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kantova/utf8.hpp"

namespace kantova::module {

namespace {

// Matches prefix at the start of s, folding only ASCII capitals in s, so prefix must already be
// lower case; "MARK name" matches "mark ".
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// ASCII-only lower-casing: bytes of multi-byte UTF-8 characters are never in A..Z, so they pass
// through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The value of attribute `name` inside a tag's text, quotes either way.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  // Tries each occurrence of name in turn; one must start the tag or follow a space, tab or
  // newline, so "name" inside "myname" is passed over.
  for (std::size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    if (at > 0 && tag[at - 1] != ' ' && tag[at - 1] != '\t' && tag[at - 1] != '\n') continue;
    std::size_t i = at + name.size();
    while (i < tag.size() && tag[i] == ' ') ++i;
    // Only spaces may surround the '='; an occurrence with no '=' after it, as in "names", is
    // skipped and the search goes on.
    if (i >= tag.size() || tag[i] != '=') continue;
    ++i;
    while (i < tag.size() && tag[i] == ' ') ++i;
    if (i >= tag.size() || (tag[i] != '"' && tag[i] != '\'')) continue;
    const char quote = tag[i];
    const auto end = tag.find(quote, i + 1);
    // An opening quote with no closing one ends the search with nothing, without trying later
    // occurrences.
    if (end == std::string_view::npos) return std::nullopt;
    // The value is returned raw, between its quotes; parse_ssml decodes its entities. Example:
    // name='a"b' gives a"b.
    return std::string(tag.substr(i + 1, end - i - 1));
  }
  return std::nullopt;
}

// An entity at `s` (after its '&'); appends what it stands for and returns its length up to and
// with the ';', or 0 when it is none (the '&' then stands for itself).
std::size_t decode_entity(std::string_view s, std::string& out) {
  const auto semi = s.find(';');
  // Entity names may be at most ten characters long, so a stray '&' never reaches a far-off ';'.
  if (semi == std::string_view::npos || semi > 10) return 0;
  const auto name = s.substr(0, semi);
  static constexpr std::pair<std::string_view, char> named[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  for (const auto& [n, c] : named) {
    if (name == n) {
      out.push_back(c);
      return semi + 1;
    }
  }
  // Numeric references: "#65;" appends 'A' and returns 4; "#x4E2D;" appends that code point as
  // UTF-8 and returns 7.
  if (name.size() >= 2 && name[0] == '#') {
    const bool hex = name[1] == 'x' || name[1] == 'X';
    const auto digits = name.substr(hex ? 2 : 1);
    std::uint32_t cp = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
    // Every digit must be used and there must be at least one, and 32-bit overflow also fails, so
    // "#x;" and "#12a;" stand for themselves.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
    // NUL is refused along with values past U+10FFFF and surrogate halves, which UTF-8 cannot
    // encode.
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    utf8::append(out, cp);
    return semi + 1;
  }
  return 0;
}

// One table row: a character, its spoken name, and the punctuation level from which it is spoken.
struct Named {
  char32_t c;
  const char* name;
  Punctuation level;  // the lowest level that speaks it
};

// Chinese names of punctuation and symbols. Sentence punctuation is left to the pauses it makes
// until every mark is asked for.
constexpr Named punctuation_names[] = {
    {U'，', "逗号", Punctuation::all},      {U',', "逗号", Punctuation::all},
    {U'。', "句号", Punctuation::all},      {U'.', "点", Punctuation::all},
    {U'！', "感叹号", Punctuation::all},    {U'!', "感叹号", Punctuation::all},
    {U'？', "问号", Punctuation::all},      {U'?', "问号", Punctuation::all},
    {U'、', "顿号", Punctuation::all},      {U'；', "分号", Punctuation::most},
    {U';', "分号", Punctuation::most},      {U'：', "冒号", Punctuation::most},
    {U':', "冒号", Punctuation::most},      {U'“', "左引号", Punctuation::most},
    {U'”', "右引号", Punctuation::most},    {U'"', "引号", Punctuation::most},
    {U'‘', "左单引号", Punctuation::most},  {U'’', "右单引号", Punctuation::most},
    {U'\'', "单引号", Punctuation::most},   {U'（', "左括号", Punctuation::most},
    {U'）', "右括号", Punctuation::most},   {U'(', "左括号", Punctuation::most},
    {U')', "右括号", Punctuation::most},    {U'《', "左书名号", Punctuation::most},
    {U'》', "右书名号", Punctuation::most}, {U'【', "左方括号", Punctuation::most},
    {U'】', "右方括号", Punctuation::most}, {U'[', "左方括号", Punctuation::most},
    {U']', "右方括号", Punctuation::most},  {U'{', "左花括号", Punctuation::most},
    {U'}', "右花括号", Punctuation::most},  {U'…', "省略号", Punctuation::most},
    {U'—', "破折号", Punctuation::most},    {U'-', "减号", Punctuation::most},
    {U'@', "艾特", Punctuation::some},      {U'#', "井号", Punctuation::some},
    {U'$', "美元符号", Punctuation::some},  {U'%', "百分号", Punctuation::some},
    {U'^', "脱字符", Punctuation::some},    {U'&', "和号", Punctuation::some},
    {U'*', "星号", Punctuation::some},      {U'+', "加号", Punctuation::some},
    {U'=', "等号", Punctuation::some},      {U'_', "下划线", Punctuation::some},
    {U'~', "波浪号", Punctuation::some},    {U'/', "斜杠", Punctuation::some},
    {U'\\', "反斜杠", Punctuation::some},   {U'|', "竖线", Punctuation::some},
    {U'<', "小于号", Punctuation::some},    {U'>', "大于号", Punctuation::some},
    {U'`', "反引号", Punctuation::some},    {U'·', "间隔号", Punctuation::most},
};

// Linear search of the table; nullptr for characters it lacks. Callers compare a row's level with
// the asked one using <=, so the order of the Punctuation enum decides which levels include which.
const Named* punctuation_name(char32_t c) {
  for (const auto& n : punctuation_names) {
    if (n.c == c) return &n;
  }
  return nullptr;
}

// Parses a whole decimal string in -100..100: "-40" gives -40, while empty text, a leading '+',
// trailing characters or "150" give nullopt.
std::optional<int> scale_value(std::string_view value) {
  int n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < -100 || n > 100) return std::nullopt;
  return n;
}

}  // namespace

// One pass over the bytes: a '<' opens a tag up to the next '>', a '&' may start an entity, and
// any other byte is copied. Tags other than mark, break and p or s ends are dropped but the text
// around them is kept; a mark with no name attribute is dropped too.
std::optional<Message> parse_ssml(std::string_view ssml) {
  Message message;
  for (std::size_t i = 0; i < ssml.size();) {
    const char c = ssml[i];
    if (c == '<') {
      const auto end = ssml.find('>', i);
      if (end == std::string_view::npos) break;  // a cut tag says nothing
      const auto tag = ssml.substr(i + 1, end - i - 1);
      // The tag name must be followed by a space or tab, so "<mark/>" falls to the next branch and
      // is ignored there.
      if (starts_with_ci(tag, "mark ") || starts_with_ci(tag, "mark\t")) {
        if (auto name = attribute(tag, "name")) {
          std::string decoded;
          for (std::size_t k = 0; k < name->size();) {
            if ((*name)[k] == '&') {
              // n counts from after the '&' through the ';', so k moves past the whole entity; an
              // undecodable '&' is copied as it is.
              if (const auto n = decode_entity(std::string_view(*name).substr(k + 1), decoded)) {
                k += n + 1;
                continue;
              }
            }
            decoded.push_back((*name)[k++]);
          }
          // A name goes back on one protocol line.
          std::replace_if(
              decoded.begin(), decoded.end(), [](char ch) { return ch == '\n' || ch == '\r'; }, ' ');
          // The offset is the byte length of the text so far. Text only grows, so marks are
          // recorded in non-decreasing offset order, which the walks below rely on.
          message.marks.push_back({message.text.size(), std::move(decoded)});
        }
      } else if (const auto name = lower(tag.substr(0, tag.find_first_of(" \t\n>"))); name == "break" ||
                 name == "break/" || name == "/p" || name == "/s" || name == "p/" || name == "s/") {
        // Breaks and paragraph or sentence ends, closing or self-closing, each add one newline;
        // "<break time='1s'/>" gives the name "break" and "<s/>" gives "s/".
        message.text.push_back('\n');
      }
      i = end + 1;
    } else if (c == '&') {
      // The entity's characters go straight into the text; with none, the '&' itself is kept and
      // only it is consumed.
      const auto n = decode_entity(ssml.substr(i + 1), message.text);
      if (n == 0) message.text.push_back('&');
      i += n + 1;
    } else {
      message.text.push_back(c);
      ++i;
    }
  }
  for (auto& m : message.marks) {
    // Bytes were copied unchecked, so UTF-8 validity is checked once here; one bad mark name or
    // bad text rejects the whole message.
    if (!utf8::is_valid(m.name)) return std::nullopt;
  }
  if (!utf8::is_valid(message.text)) return std::nullopt;
  return message;
}

// An exact synthesis_voice match in voices wins. Otherwise the language decides
// case-insensitively: yue, yue-*, yue_*, zh-hk, zh_hk, zh-yue and zh-mo give Cantonese, so "zh-HK"
// does, and anything else, empty included, gives Mandarin.
Language Settings::voice() const {
  for (const auto& v : voices) {
    if (synthesis_voice == v.name) return v.voice;
  }
  const auto lang = lower(language);
  if (lang == "yue" || lang.starts_with("yue-") || lang.starts_with("yue_") || lang == "zh-hk" ||
      lang == "zh_hk" || lang == "zh-yue" || lang == "zh-mo")
    return Language::cantonese;
  return Language::mandarin;
}

// For the -100..100 values apply_setting stores: rate 100 gives 300 %, 0 gives 100 %, -100 gives
// 50 %; the negative half divides as integers, so -3 gives 99.
Prosody Settings::prosody() const {
  Prosody p;
  // Faster reaches the dialog's 300 %, slower its 50 %; each half of the scale is even.
  p.rate_percent = rate >= 0 ? 100 + rate * 2 : 100 + rate / 2;
  // Up to an octave either way, rounded half away from zero: pitch 50 gives 6 semitones, 25 gives
  // 3, 4 gives 0.
  p.pitch_semitones = static_cast<int>(std::lround(pitch * 12 / 100.0));
  // Volume -100 gives 0 % and 100 gives 200 %.
  p.volume_percent = 100 + volume;
  return p;
}

// Returns false only for a malformed value of a known setting; unknown names are accepted and
// ignored. Names and values are matched case-sensitively.
bool apply_setting(Settings& settings, std::string_view name, std::string_view value) {
  const auto text = [&](std::string& field) {
    // The literal value NULL clears a text field.
    field = value == "NULL" ? std::string() : std::string(value);
    return true;
  };
  if (name == "rate" || name == "pitch" || name == "volume") {
    const auto n = scale_value(value);
    if (!n) return false;
    (name == "rate" ? settings.rate : name == "pitch" ? settings.pitch : settings.volume) = *n;
    return true;
  }
  // pitch_range is checked for range but not stored.
  if (name == "pitch_range") return scale_value(value).has_value();
  if (name == "punctuation_mode") {
    if (value == "none")
      settings.punctuation = Punctuation::none;
    else if (value == "some")
      settings.punctuation = Punctuation::some;
    else if (value == "most")
      settings.punctuation = Punctuation::most;
    else if (value == "all")
      settings.punctuation = Punctuation::all;
    else
      return false;
    return true;
  }
  if (name == "spelling_mode") {
    if (value == "on")
      settings.spelling = true;
    else if (value == "off")
      settings.spelling = false;
    else
      return false;
    return true;
  }
  if (name == "language") return text(settings.language);
  if (name == "synthesis_voice") return text(settings.synthesis_voice);
  return true;
}

// With level none the message comes back unchanged. Otherwise each code point whose row level is
// at or below the asked level becomes its name between full-width commas, so it is spoken as its
// own phrase; at most, ';' is replaced while ',' (level all) stays.
Message with_punctuation_spoken(const Message& message, Punctuation level) {
  if (level == Punctuation::none) return message;
  Message out;
  std::size_t next_mark = 0;
  const auto& text = message.text;
  // The loop reaches i == text.size() so that marks at the very end are still carried over before
  // the break.
  for (std::size_t i = 0; i <= text.size();) {
    // Marks at or before the current byte are placed at the output's current length, ahead of
    // whatever the code point starting there becomes.
    while (next_mark < message.marks.size() && message.marks[next_mark].offset <= i) {
      out.marks.push_back({out.text.size(), message.marks[next_mark++].name});
    }
    if (i == text.size()) break;
    const auto from = i;
    // utf8::next moves i past one code point, so from..i spans its bytes for the copy below.
    const char32_t c = utf8::next(text, i);
    if (const auto* n = punctuation_name(c); n && n->level <= level) {
      out.text += "，";
      out.text += n->name;
      out.text += "，";
    } else {
      out.text.append(text, from, i - from);
    }
  }
  return out;
}

// Names one character: empty input gives empty, whitespace and table characters get their names at
// any punctuation level, and anything else is returned as it is.
std::string character_words(std::string_view utf8_char) {
  std::size_t i = 0;
  if (utf8_char.empty()) return {};
  const char32_t c = utf8::next(utf8_char, i);
  // More than one code point is not a single character and is returned unchanged.
  if (i != utf8_char.size()) return std::string(utf8_char);
  switch (c) {
    case U' ': return "空格";
    case U'\u3000': return "全角空格";
    case U'\t': return "制表符";
    case U'\n':
    case U'\r': return "换行";
    default: break;
  }
  if (const auto* n = punctuation_name(c)) return n->name;
  return std::string(utf8_char);
}

// Speaks a key name: modifier words first, each with a trailing space, then the rest. Example:
// control_shift_a loses control_ on the first pass and shift_ on the second, the third finds none,
// and a is returned as is by character_words.
std::string key_words(std::string_view key) {
  static constexpr std::pair<std::string_view, const char*> modifiers[] = {
      {"shift_", "上档 "},  {"control_", "控制 "}, {"alt_", "Alt "},
      {"super_", "Super "}, {"hyper_", "Hyper "},  {"meta_", "Meta "}};
  static constexpr std::pair<std::string_view, const char*> names[] = {
      {"space", "空格"},        {"enter", "回车"},     {"tab", "制表"},           {"escape", "Esc"},
      {"backspace", "退格"},    {"delete", "删除"},    {"insert", "插入"},        {"home", "Home"},
      {"end", "End"},           {"page-up", "上翻页"}, {"page-down", "下翻页"},   {"up", "上"},
      {"down", "下"},           {"left", "左"},        {"right", "右"},           {"shift", "上档"},
      {"control", "控制"},      {"alt", "Alt"},        {"caps-lock", "大写锁定"}, {"num-lock", "数字锁定"},
      {"print", "打印屏幕"},    {"pause", "暂停"},     {"menu", "菜单"},          {"double-quote", "双引号"},
      {"underscore", "下划线"}, {"window", "窗口键"},  {"break", "Break"},        {"scroll-lock", "滚动锁定"},
  };
  std::string words;
  // Repeats until a full pass strips nothing; each match consumes the front of the key, so
  // modifier words come out in the key's own order.
  for (bool found = true; found;) {
    found = false;
    for (const auto& [prefix, word] : modifiers) {
      // A prefix is stripped only if something remains after it, so a bare "shift_" stays a key
      // name.
      if (key.size() > prefix.size() && key.starts_with(prefix)) {
        words += word;
        key.remove_prefix(prefix.size());
        found = true;
      }
    }
  }
  // Keypad keys: "kp-enter" and "kp-*" have their own words, and others are named as characters
  // after the keypad word; a bare "kp-" is not treated as keypad.
  if (key.starts_with("kp-") && key.size() > 3) {
    words += "小键盘 ";
    key.remove_prefix(3);
    if (key == "enter") return words + "回车";
    if (key == "*") return words + "星号";
    return words + character_words(key);
  }
  for (const auto& [name, word] : names) {
    if (key == name) return words + word;
  }
  // Unlisted names: one character is named, while longer ones such as "f5" are said as they are.
  return words + character_words(key);
}

// Spells a message: every non-blank code point becomes its character_words and a full-width comma,
// blanks produce nothing, and marks are carried over as in with_punctuation_spoken.
Message spelled(const Message& message) {
  Message out;
  std::size_t next_mark = 0;
  const auto& text = message.text;
  for (std::size_t i = 0; i <= text.size();) {
    while (next_mark < message.marks.size() && message.marks[next_mark].offset <= i) {
      out.marks.push_back({out.text.size(), message.marks[next_mark++].name});
    }
    if (i == text.size()) break;
    const auto from = i;
    const char32_t c = utf8::next(text, i);
    // A blank adds nothing, but marks at its place were already set.
    if (utf8::is_blank(c)) continue;
    // A comma between them, so letters are not read as a word nor characters as one.
    out.text += character_words(std::string_view(text).substr(from, i - from));
    out.text += "，";
  }
  return out;
}

}  // namespace kantova::module
