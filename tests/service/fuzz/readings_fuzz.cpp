// libFuzzer target for the readings front-end: any bytes, made valid UTF-8, in both languages,
// with a user dictionary beside the compiled data; plus the number reader at every position.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/readings/numbers.hpp"
#include "kantova/text.hpp"
#include "kantova/utf8.hpp"

namespace {

using namespace kantova::readings;
namespace utf8 = kantova::utf8;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Characters the front-end decides on; a byte that starts no valid sequence becomes one of them,
// so mutations reach words, numbers and their context rather than only Latin text.
constexpr std::u32string_view kInteresting =
    U"零一二三四五六七八九十百千万萬亿億两兩第年月日号號点點分秒元块塊毛角个個得的了行长長重"
    U"中国國人大小不是在有我他你们們银銀卡拉打印电電话話负負正加减乘除等于於"
    U"〇％‰￥¥$€£°℃：:/.,，。、．－-+—～~·　 \n\t\u200b\ufeff🙂😀a";

std::string valid_text(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t taken = 0;
    for (std::size_t len = 4; len >= 1; --len) {
      if (i + len <= bytes.size() && utf8::is_valid(bytes.substr(i, len))) {
        taken = len;
        break;
      }
    }
    if (taken > 0) {
      out.append(bytes.substr(i, taken));
      i += taken;
    } else {
      utf8::append(out, kInteresting[static_cast<unsigned char>(bytes[i]) % kInteresting.size()]);
      ++i;
    }
  }
  return out;
}

bool all_valid(const std::vector<std::string>& readings) {
  for (const auto& r : readings) {
    if (r.empty() || !utf8::is_valid(r)) return false;
  }
  return true;
}

const FrontEnd& front_end() {
  static const Lexicon lexicon(Lexicon::default_path());
  static const FrontEnd front_end(lexicon, KANTOVA_FUZZ_USER_DICTIONARY_DIR);
  return front_end;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto language = (data[0] & 1) ? Language::cantonese : Language::mandarin;
  const std::string text = valid_text(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  check(utf8::is_valid(text));

  // Every byte in exactly one segment, in order; readings only where something is spoken.
  std::string joined;
  for (const auto& segment : front_end().segments(language, text)) {
    check(!segment.text.empty());
    check(utf8::is_valid(segment.text));
    joined += segment.text;
    switch (segment.kind) {
      case Segment::Kind::words:
      case Segment::Kind::number:
        check(!segment.readings.empty());
        check(all_valid(segment.readings));
        for (const auto& r : segment.readings) check(utf8::is_valid(kantova::text::marked_pinyin(r)));
        break;
      default: check(segment.readings.empty());
    }
  }
  check(joined == text);

  // The number reader from every code point: it takes whole code points, inside the text.
  const auto starts = utf8::offsets(text);
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    const auto number = read_number(language, text, starts[k]);
    if (!number) continue;
    check(number->length > 0);
    check(starts[k] + number->length <= text.size());
    check(utf8::is_valid(std::string_view(text).substr(starts[k], number->length)));
    check(all_valid(number->readings));
  }

  // Digit runs of any length, as the plain helpers take them.
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (!digits.empty()) {
    check(all_valid(cardinal(language, digits)));
    check(all_valid(digit_by_digit(language, digits, true)));
    check(all_valid(digit_by_digit(language, digits, false)));
  }
  return 0;
}
