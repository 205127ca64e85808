/*
 * Loads a user word list that maps words to tone-numbered readings, and rebuilds it only when the
 * file's existence, modification time or size changes. current() holds the mutex while it compares
 * the file's status with what it saw last. On a change it parses every line into a fresh map and
 * swaps it in. Callers keep the shared pointer they were given, so a map they still use stays
 * alive after a reload. Each line holds a word, a tab and whitespace-separated syllables; a bad
 * line is logged with its line number and skipped.
 */
#include "kantova/readings/user_dictionary.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <opencc/opencc.h>

#include "kantova/utf8.hpp"

namespace kantova::readings {

namespace {

// A larger file is logged and not read, so the dictionary becomes empty until the file shrinks.
constexpr std::uintmax_t max_file_bytes = 4 * 1024 * 1024;

}  // namespace

UserDictionary::UserDictionary(std::filesystem::path file, bool cantonese, Log log)
    : file_(std::move(file)),
      cantonese_(cantonese),
      log_(std::move(log)),
      entries_(std::make_shared<Entries>()) {}

// The syllable must be 1 to 6 lowercase ASCII letters followed by one tone digit, 1-6 when
// cantonese and 1-5 otherwise; e.g. "hou6" passes for Jyutping but fails for pinyin, and "Hou2"
// fails for both.
bool UserDictionary::valid_syllable(std::string_view s, bool cantonese) {
  if (s.size() < 2 || s.size() > 7) return false;
  const char tone = s.back();
  if (tone < '1' || tone > (cantonese ? '6' : '5')) return false;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] < 'a' || s[i] > 'z') return false;
  }
  return true;
}

std::shared_ptr<const UserDictionary::Entries> UserDictionary::current() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  const auto status = std::filesystem::status(file_, ec);
  const bool exists = !ec && std::filesystem::is_regular_file(status);
  std::filesystem::file_time_type time{};
  std::uintmax_t size = 0;
  if (exists) {
    time = std::filesystem::last_write_time(file_, ec);
    size = std::filesystem::file_size(file_, ec);
  }
  // When nothing changed, the map already built is returned; a file that is missing both times
  // also matches, because time and size stay at their zero values.
  if (exists == seen_exists_ && time == seen_time_ && size == seen_size_) return entries_;
  seen_exists_ = exists;
  seen_time_ = time;
  seen_size_ = size;

  auto fresh = std::make_shared<Entries>();
  // Text reaches the service in Traditional characters; a word written in Simplified is
  // entered under its Traditional form too, so it matches as typed.
  std::unique_ptr<opencc::SimpleConverter> s2t;
  // The converter is built only when there are lines to read; if it cannot load, words are entered
  // only as written.
  if (exists && size > 0) {
    try {
      s2t = std::make_unique<opencc::SimpleConverter>("s2t.json");
    } catch (const std::exception& e) {
      if (log_) log_(std::string("Simplified words in the dictionary are not mapped: ") + e.what());
    }
  }
  if (exists) {
    if (size > max_file_bytes) {
      if (log_) log_(file_.string() + ": over 4 MiB, not read");
    } else if (std::ifstream in(file_); in) {
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        // Drops the CR of files saved with CRLF line endings, which would otherwise end the last
        // syllable and fail valid_syllable.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto first = line.find_first_not_of(" \t");
        // Blank lines, whitespace-only lines and lines whose first non-blank character is '#' are
        // comments.
        if (first == std::string::npos || line[first] == '#') continue;
        auto bad = [&](const std::string& why) {
          if (log_) log_(file_.string() + ":" + std::to_string(number) + ": skipped, " + why);
        };
        const auto tab = line.find('\t');
        // A tab at position 0 means an empty word.
        if (tab == std::string::npos || tab == 0) {
          bad("expected a word, a tab, its readings");
          continue;
        }
        const std::string word = line.substr(0, tab);
        std::vector<std::string> syllables;
        std::istringstream rest(line.substr(tab + 1));
        // Readings split on any whitespace, so several spaces or tabs between syllables are
        // accepted.
        for (std::string s; rest >> s;) syllables.push_back(s);
        std::size_t chars = 0;
        bool ok = true;
        for (std::size_t i = 0; i < word.size();) {
          const char32_t cp = utf8::next(word, i);
          // Every code point is counted for longest_word_chars, and any U+FFFD (invalid UTF-8) or
          // control character below 0x20 rejects the whole word.
          ok = ok && cp != 0xFFFD && cp >= 0x20;
          ++chars;
        }
        if (!ok) {
          bad("the word is not valid text");
        } else if (syllables.empty() || syllables.size() > 64) {
          bad("no readings");
        } else if (!std::all_of(syllables.begin(), syllables.end(),
                                [&](const std::string& s) { return valid_syllable(s, cantonese_); })) {
          bad(cantonese_ ? "readings must be Jyutping with tones 1-6 (e.g. nei5 hou2)"
                         : "readings must be pinyin with tones 1-5 (e.g. yin2 hang2)");
        } else {
          if (s2t) {
            // The Traditional form is added only when conversion changes the word, and its own
            // length is measured because it can differ from the Simplified one.
            if (auto traditional = s2t->Convert(word); traditional != word) {
              fresh->longest_word_chars = std::max(fresh->longest_word_chars, utf8::length(traditional));
              (*fresh)[traditional] = syllables;
            }
          }
          // A word listed on several lines keeps the readings of its last line, since assignment
          // replaces the earlier entry.
          fresh->longest_word_chars = std::max(fresh->longest_word_chars, chars);
          (*fresh)[word] = std::move(syllables);
        }
      }
    } else if (log_) {
      log_(file_.string() + ": cannot be read");
    }
  }
  // The swap happens only after the map is complete, so no caller sees a half-built map; an
  // unreadable or oversized file also replaces the old map, with an empty one.
  entries_ = std::move(fresh);
  return entries_;
}

}  // namespace kantova::readings
