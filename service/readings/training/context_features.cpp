// Writes what the context model sees for each marked character, for train_context.py:
// "reading<TAB>character<TAB>feature<TAB>feature...", one line per sentence.
//
// usage: readings-context-features --data readings.dat SENTENCES LABELS

#include <opencc/opencc.h>

#include <cstring>
#include <iostream>

#include "kantova/readings/context_model.hpp"
#include "kantova/readings/front_end.hpp"
#include "polyphone_set.hpp"

using namespace kantova::readings;

int main(int argc, char** argv) {
  std::string data = Lexicon::default_path();
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
      data = argv[++i];
    else
      files.push_back(argv[i]);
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
    const auto items =
        training::read_marked(files[0], files[1], [&](const std::string& s) { return s2t.Convert(s); }, skipped);
    std::size_t unread = 0;
    for (const auto& item : items) {
      auto segments = front_end.word_segments(Language::mandarin, item.text);
      const auto slots = slots_of(segments);
      if (item.index >= slots.size() || !slots[item.index].reading) {
        ++unread;
        continue;
      }
      std::cout << item.reading << '\t' << slots[item.index].ch;
      for (const auto& f : context_features(slots, segments, item.index)) std::cout << '\t' << f;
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
