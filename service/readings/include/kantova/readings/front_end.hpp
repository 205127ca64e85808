#pragma once
// Text in, what is spoken out: the one list of segments that both the readings endpoint shows and
// synthesis speaks. Every byte of the text is in exactly one segment, in order.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/readings/lexicon.hpp"

namespace kantova::readings {

struct Segment {
  enum class Kind {
    words,     // Chinese read from the data (or the user's dictionary)
    number,    // digits and symbols read as the words they stand for
    latin,     // Latin letters, spoken by the English voice
    silent,    // blanks, punctuation, emoji, symbols with no reading
    fallback,  // a Han character with no reading in the data: the voice's own reading
  };
  std::string text;
  Kind kind = Kind::silent;
  std::vector<std::string> readings;  // one per spoken syllable; empty unless words or number
  bool from_user = false;             // read from the person's own dictionary
};

class UserDictionary;

class FrontEnd {
 public:
  using Log = std::function<void(const std::string&)>;
  // dictionary_dir: where readings-mandarin.txt / readings-cantonese.txt live; empty for none.
  FrontEnd(const Lexicon& lexicon, std::filesystem::path dictionary_dir, Log log = {});
  ~FrontEnd();

  // Safe to call from several threads at once. Text must be valid UTF-8.
  std::vector<Segment> segments(Language language, std::string_view text) const;

  // What the word data alone reads, before context decides: what the context model learns from.
  std::vector<Segment> word_segments(Language language, std::string_view text) const;

  // Names this reading of text, data and code together: audio made with another version is not
  // the same audio. Bump code_version when a change to the code reads some text differently.
  static constexpr int code_version = 3;
  std::string readings_version() const;

  // The user's file for a language (it may not exist yet).
  std::filesystem::path dictionary_file(Language language) const;

 private:
  const Lexicon& lexicon_;
  std::unique_ptr<UserDictionary> user_[2];
};

}  // namespace kantova::readings
