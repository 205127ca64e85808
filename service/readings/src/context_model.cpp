#include "kantova/readings/context_model.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "kantova/utf8.hpp"

namespace kantova::readings {

namespace {

// How much surer than of the word data's reading the model must be to change a word's reading (in
// log-odds); chosen by cross-validation on the development set.
constexpr double word_margin = 0.5;

// Context is kept coarse where the exact symbol says nothing about a reading.
std::string context_char(char32_t cp) {
  std::string out;
  if ((cp >= '0' && cp <= '9') || (cp >= 0xFF10 && cp <= 0xFF19)) return "0";
  if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= 0xFF21 && cp <= 0xFF3A) ||
      (cp >= 0xFF41 && cp <= 0xFF5A))
    return "a";
  if (cp == ' ' || cp == '\t' || cp == '\n' || cp == '\r' || cp == 0x3000) return " ";
  // The model learned from OpenCC's forms; Hong Kong and Taiwan type these.
  static constexpr std::pair<char32_t, char32_t> typed[] = {{U'為', U'爲'}, {U'裡', U'裏'}, {U'眾', U'衆'},
                                                            {U'啟', U'啓'}, {U'偽', U'僞'}, {U'床', U'牀'},
                                                            {U'峰', U'峯'}, {U'群', U'羣'}};
  for (const auto& [from, to] : typed)
    if (cp == from) cp = to;
  utf8::append(out, cp);
  return out;
}

const std::string& at(const std::vector<Slot>& slots, std::ptrdiff_t k) {
  static const std::string start = "^", end = "$";
  if (k < 0) return start;
  if (k >= static_cast<std::ptrdiff_t>(slots.size())) return end;
  return slots[static_cast<std::size_t>(k)].ch;
}

}  // namespace

std::vector<Slot> slots_of(std::vector<Segment>& segments) {
  std::vector<Slot> slots;
  for (std::size_t s = 0; s < segments.size(); ++s) {
    auto& seg = segments[s];
    std::vector<char32_t> cps;
    for (std::size_t i = 0; i < seg.text.size();) cps.push_back(utf8::next(seg.text, i));
    const bool readable =
        seg.kind == Segment::Kind::words && !seg.from_user && cps.size() == seg.readings.size();
    for (std::size_t k = 0; k < cps.size(); ++k)
      slots.push_back({context_char(cps[k]), readable ? &seg.readings[k] : nullptr, s, k});
  }
  return slots;
}

std::vector<std::string> context_features(const Lexicon& lexicon, Language language,
                                          const std::vector<Slot>& slots,
                                          const std::vector<Segment>& segments, std::size_t k) {
  const auto& slot = slots[k];
  const auto& seg = segments[slot.segment];
  const auto i = static_cast<std::ptrdiff_t>(k);
  const std::size_t word_chars = seg.readings.size();
  const std::string& r = *slot.reading;
  std::vector<std::string> f;
  f.reserve(16);
  f.push_back("b");
  f.push_back("d=" + r);
  f.push_back("dw=" + r + (word_chars > 1 ? "m" : "s"));
  if (word_chars > 1 && word_chars <= 6) f.push_back("w=" + seg.text);
  if (word_chars > 1) {
    // How common the word is, in whole units of -ln p.
    const auto hit = lexicon.find(language, seg.text);
    f.push_back("wc=" + std::to_string(hit ? static_cast<int>(hit->cost) : 99));
  }
  f.push_back("wp=" + std::to_string(slot.index) + "/" +
              std::to_string(std::min<std::size_t>(word_chars, 4)));
  f.push_back("l1=" + at(slots, i - 1));
  f.push_back("r1=" + at(slots, i + 1));
  f.push_back("l2=" + at(slots, i - 2));
  f.push_back("r2=" + at(slots, i + 2));
  f.push_back("lb=" + at(slots, i - 2) + at(slots, i - 1));
  f.push_back("rb=" + at(slots, i + 1) + at(slots, i + 2));
  f.push_back("lr=" + at(slots, i - 1) + at(slots, i + 1));
  // The words either side, when they are words of the data.
  auto word_at = [&](std::ptrdiff_t s) -> std::string {
    if (s < 0 || s >= static_cast<std::ptrdiff_t>(segments.size())) return "^";
    const auto& w = segments[static_cast<std::size_t>(s)];
    return w.kind == Segment::Kind::words ? w.text : "#";
  };
  const auto si = static_cast<std::ptrdiff_t>(slot.segment);
  f.push_back("lw=" + word_at(si - 1));
  f.push_back("rw=" + word_at(si + 1));
  for (std::ptrdiff_t d = 3; d <= 4; ++d) {
    f.push_back("x=" + at(slots, i - d));
    f.push_back("x=" + at(slots, i + d));
  }
  return f;
}

void apply_context_model(const Lexicon& lexicon, Language language, std::vector<Segment>& segments) {
  if (lexicon.context_entries() == 0) return;
  const std::string prefix(1, static_cast<char>('0' + index_of(language)));
  auto slots = slots_of(segments);
  std::vector<std::pair<std::string_view, double>> scores;
  for (std::size_t k = 0; k < slots.size(); ++k) {
    if (!slots[k].reading) continue;
    const std::string head = prefix + slots[k].ch + '\t';
    const auto bias = lexicon.find_context(head + "b");
    if (!bias) continue;
    scores.clear();
    bool first = true;

    const auto features = context_features(lexicon, language, slots, segments, k);
    for (const auto& feature : features) {
      const auto weights = first ? bias : lexicon.find_context(head + feature);
      first = false;
      if (!weights) continue;
      // "reading:weight reading:weight ..."
      for (std::size_t p = 0; p < weights->size();) {
        auto end = weights->find(' ', p);
        if (end == std::string_view::npos) end = weights->size();
        const auto item = weights->substr(p, end - p);
        p = end + 1;
        const auto colon = item.find(':');
        if (colon == std::string_view::npos) continue;
        double w = 0;
        if (std::from_chars(item.data() + colon + 1, item.data() + item.size(), w).ec != std::errc())
          continue;
        const auto reading = item.substr(0, colon);
        auto it = scores.begin();
        while (it != scores.end() && it->first != reading) ++it;
        if (it == scores.end())
          scores.emplace_back(reading, w);
        else
          it->second += w;
      }
    }
    double best = -std::numeric_limits<double>::infinity();
    std::string_view chosen;
    for (const auto& [reading, score] : scores) {
      if (score > best) {
        best = score;
        chosen = reading;
      }
    }
    if (chosen.empty()) continue;
    std::string& current = *slots[k].reading;
    // A neutral tone the word data gives inside a word stays where the model would only give the
    // same syllable its full tone: the set it learns from writes citation tones (衣服 fu2), a
    // listener expects 衣服 fu5.
    const bool multi = segments[slots[k].segment].readings.size() > 1;
    const bool neutral =
        multi && current.back() == '5' && chosen.size() == current.size() &&
        chosen.substr(0, chosen.size() - 1) == std::string_view(current).substr(0, current.size() - 1);
    // Inside a word, the word data's reading stands unless the model is surer of another.
    double current_score = -std::numeric_limits<double>::infinity();
    for (const auto& [reading, score] : scores)
      if (reading == current) current_score = score;
    const bool close = multi && best - current_score < word_margin;
    if (!neutral && !close) current = std::string(chosen);
  }
}

}  // namespace kantova::readings
