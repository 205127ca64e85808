/*
 * Checks, decodes and encodes UTF-8 one code point at a time. is_valid is the only strict check.
 * next, previous and offsets assume checked text, and on broken bytes they only promise to move
 * forward and stay in bounds, reading each broken piece as U+FFFD. previous backs up over
 * continuation bytes and then decodes forwards with next, so both directions read the text the
 * same way.
 */
#include "kantova/utf8.hpp"

namespace kantova::utf8 {

namespace {

// Length of the sequence a lead byte starts, and the bits it carries; 0 for no lead byte.
std::size_t sequence_length(unsigned char b0, char32_t& bits) {
  if (b0 < 0x80) {
    bits = b0;
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form, so such
  // forms fail here already.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    bits = b0 & 0x1F;
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    bits = b0 & 0x0F;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    bits = b0 & 0x07;
    return 4;
  }
  return 0;
}

}  // namespace

bool is_valid(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    char32_t cp;
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[i]), cp);
    // This also rejects a sequence the text ends before: "\xE4\xBD" needs three bytes but has two.
    if (len == 0 || n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // This catches overlong three- and four-byte forms and values past the last code point. E0 80
    // AF builds 0x2F, which is below 0x800, and F4 90 80 80 builds 0x110000.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

char32_t next(std::string_view s, std::size_t& i) {
  char32_t cp;
  std::size_t len = sequence_length(static_cast<unsigned char>(s[i]), cp);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // The loop stops at the first missing or wrong continuation byte and skips only the bytes read
    // so far, so the next call starts again at the byte that failed.
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      i += k;
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  i += len;
  return cp;
}

char32_t previous(std::string_view s, std::size_t& i) {
  if (i == 0) return 0;
  std::size_t start = i - 1;
  while (start > 0 && i - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t end = start;
  const char32_t cp = next(s, end);
  // A broken sequence reads as one U+FFFD per byte, as it does forwards.
  if (end != i) {
    i -= 1;
    return 0xFFFD;
  }
  i = start;
  return cp;
}

std::vector<std::size_t> offsets(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(i);
    next(s, i);
  }
  out.push_back(s.size());
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_blank(char32_t cp) {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF: return true;
    // The range takes in U+2000 to U+200A, the spacing characters, and U+200B, the zero-width
    // space.
    default: return cp >= 0x2000 && cp <= 0x200B;
  }
}

}  // namespace kantova::utf8
