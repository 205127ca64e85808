#pragma once
// Sentences with one marked polyphonic character ("…▁了▁…" in one file, its reading in the same
// line of another), as the development set and the training script's own inputs are written.

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kantova/utf8.hpp"

namespace kantova::readings::training {

struct Marked {
  std::string text;       // as the window would send it (after `convert`)
  std::size_t index = 0;  // the marked character, in code points
  std::string reading;    // tone-numbered, ü as v
};

// convert maps the plain sentence as the window would (OpenCC s2t); a sentence whose length it
// changes is counted in `skipped`, as the mark could no longer be placed.
inline std::vector<Marked> read_marked(const std::string& sentences, const std::string& labels,
                                       const std::function<std::string(const std::string&)>& convert,
                                       std::size_t& skipped) {
  std::ifstream sent(sentences), lb(labels);
  if (!sent || !lb) throw std::runtime_error("cannot read " + sentences + " or " + labels);
  static const std::string mark = "\xE2\x96\x81";  // U+2581
  std::vector<Marked> out;
  skipped = 0;
  for (std::string line, label; std::getline(sent, line) && std::getline(lb, label);) {
    const auto a = line.find(mark);
    const auto b = a == std::string::npos ? a : line.find(mark, a + mark.size());
    if (b == std::string::npos) {
      ++skipped;
      continue;
    }
    const std::string before = line.substr(0, a);
    const std::string plain =
        before + line.substr(a + mark.size(), b - a - mark.size()) + line.substr(b + mark.size());
    for (std::size_t p; (p = label.find("u:")) != std::string::npos;) label.replace(p, 2, "v");
    while (!label.empty() && (label.back() == '\r' || label.back() == ' ')) label.pop_back();
    Marked m{convert(plain), utf8::length(before), label};
    if (utf8::length(m.text) != utf8::length(plain) || label.empty()) {
      ++skipped;
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kantova::readings::training
