// Writes what the context model sees for each marked character, for train_context.py:
// "reading<TAB>character<TAB>feature<TAB>feature...", one line per sentence.
//
// usage: readings-context-features --data readings.dat SENTENCES LABELS
//        readings-context-features --data readings.dat --words WORDS --min-count N
// The second form writes every character of each word of a frequency list ("word<TAB>count",
// rime's essay.txt) that the word data reads as one word, standing alone, with that reading:
// what everyday words say, beside the few sentences per character of the marked set.

#include <opencc/opencc.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "kantova/readings/context_model.hpp"
#include "kantova/readings/front_end.hpp"
#include "polyphone_set.hpp"

using namespace kantova::readings;

int main(int argc, char** argv) {
  std::string data = Lexicon::default_path();
  std::vector<std::string> files;
  std::string words;
  double min_count = 0;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
      data = argv[++i];
    else if (!std::strcmp(argv[i], "--words") && i + 1 < argc)
      words = argv[++i];
    else if (!std::strcmp(argv[i], "--min-count") && i + 1 < argc)
      min_count = std::atof(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  if (!words.empty()) {
    std::ifstream in(words);
    if (!in) {
      std::cerr << "readings-context-features: cannot read " << words << "\n";
      return 1;
    }
    const Lexicon lexicon(data);
    const FrontEnd front_end(lexicon, {});
    std::size_t written = 0;
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      if (tab == std::string::npos || std::atof(line.c_str() + tab + 1) < min_count) continue;
      const std::string word = line.substr(0, tab);
      if (kantova::utf8::length(word) < 2) continue;
      auto segments = front_end.word_segments(Language::mandarin, word);
      if (segments.size() != 1 || segments[0].kind != Segment::Kind::words) continue;
      const auto slots = slots_of(segments);
      for (std::size_t k = 0; k < slots.size(); ++k) {
        if (!slots[k].reading) continue;
        std::cout << *slots[k].reading << '\t' << slots[k].ch;
        for (const auto& f : context_features(lexicon, Language::mandarin, slots, segments, k))
          std::cout << '\t' << f;
        std::cout << '\n';
        ++written;
      }
    }
    std::cerr << written << " characters of words\n";
    return 0;
  }
  if (files.size() != 2) {
    std::cerr << "usage: readings-context-features [--data readings.dat] SENTENCES LABELS\n";
    return 2;
  }
  try {
    const Lexicon lexicon(data);
    const FrontEnd front_end(lexicon, {});
    opencc::SimpleConverter s2t("s2t.json");
    std::size_t skipped = 0;
    const auto items = training::read_marked(
        files[0], files[1], [&](const std::string& s) { return s2t.Convert(s); }, skipped);
    std::size_t unread = 0;
    for (const auto& item : items) {
      auto segments = front_end.word_segments(Language::mandarin, item.text);
      const auto slots = slots_of(segments);
      if (item.index >= slots.size() || !slots[item.index].reading) {
        ++unread;
        continue;
      }
      std::cout << item.reading << '\t' << slots[item.index].ch;
      for (const auto& f : context_features(lexicon, Language::mandarin, slots, segments, item.index))
        std::cout << '\t' << f;
      std::cout << '\n';
    }
    std::cerr << items.size() << " sentences, " << skipped << " skipped, " << unread
              << " marked characters without a reading\n";
  } catch (const std::exception& e) {
    std::cerr << "readings-context-features: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
