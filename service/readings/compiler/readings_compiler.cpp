// Build-time tool: turns the Debian pinyin/Jyutping dictionaries and word frequencies, plus the
// reviewed correction tables kept beside this file, into the one file the service maps.
//
// usage: readings-compiler --terra F --essay F --go-pinyin F --jyut-dir D --essay-cantonese F
//                          --corrections D --out F

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <opencc/opencc.h>

#include "kantova/readings/lexicon_file.hpp"
#include "kantova/utf8.hpp"

namespace fs = std::filesystem;
using namespace kantova::readings;
namespace utf8 = kantova::utf8;

namespace {

struct Candidate {
  std::string reading;
  double weight;
};

using Readings = std::map<std::string, std::vector<Candidate>>;

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::vector<std::string> words_of(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::ifstream open(const fs::path& p) {
  std::ifstream in(p);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  return in;
}

bool is_reading_syllable(const std::string& s) {
  if (s.size() < 2 || s.back() < '1' || s.back() > '6') return false;
  return std::all_of(s.begin(), s.end() - 1, [](char c) { return c >= 'a' && c <= 'z'; });
}

// Rime dictionary body: "text<TAB>code[<TAB>weight]". A blank weight is 100%; "N%" scales it.
// Lines without a code are words the dictionary knows but does not read.
void load_rime(const fs::path& p, Readings& readings, std::set<std::string>* unread) {
  auto in = open(p);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (!body) {
      body = line == "...";
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const auto f = split(line, '\t');
    if (f.size() < 2 || f[1].empty()) {
      if (unread && !f.empty() && !f[0].empty()) unread->insert(f[0]);
      continue;
    }
    const auto syllables = words_of(f[1]);
    if (syllables.empty() || !std::all_of(syllables.begin(), syllables.end(), is_reading_syllable)) continue;
    if (syllables.size() != utf8::length(f[0])) continue;
    double weight = 100;
    if (f.size() >= 3 && !f[2].empty()) {
      weight = std::atof(f[2].c_str());
      if (f[2].back() != '%') weight = 100;  // absolute counts are not comparable with percents
    }
    std::string joined;
    for (const auto& s : syllables) joined += (joined.empty() ? "" : " ") + s;
    readings[f[0]].push_back({joined, weight});
  }
}

std::unordered_map<std::string, double> load_frequencies(const fs::path& p) {
  std::unordered_map<std::string, double> out;
  auto in = open(p);
  std::string line;
  while (std::getline(in, line)) {
    const auto f = split(line, '\t');
    if (f.size() >= 2 && !f[0].empty()) out[f[0]] += std::atof(f[1].c_str());
  }
  return out;
}

// Tone-marked pinyin ("lüè") to tone-numbered ("lve4").
std::string numbered_pinyin(const std::string& marked) {
  static const std::map<char32_t, std::pair<char, int>> marks = {
      {U'ā', {'a', 1}}, {U'á', {'a', 2}}, {U'ǎ', {'a', 3}}, {U'à', {'a', 4}}, {U'ē', {'e', 1}},
      {U'é', {'e', 2}}, {U'ě', {'e', 3}}, {U'è', {'e', 4}}, {U'ī', {'i', 1}}, {U'í', {'i', 2}},
      {U'ǐ', {'i', 3}}, {U'ì', {'i', 4}}, {U'ō', {'o', 1}}, {U'ó', {'o', 2}}, {U'ǒ', {'o', 3}},
      {U'ò', {'o', 4}}, {U'ū', {'u', 1}}, {U'ú', {'u', 2}}, {U'ǔ', {'u', 3}}, {U'ù', {'u', 4}},
      {U'ǖ', {'v', 1}}, {U'ǘ', {'v', 2}}, {U'ǚ', {'v', 3}}, {U'ǜ', {'v', 4}}, {U'ü', {'v', 5}},
      {U'ń', {'n', 2}}, {U'ň', {'n', 3}}, {U'ǹ', {'n', 4}}, {U'ḿ', {'m', 2}}};
  std::string out;
  int tone = 5;
  for (std::size_t i = 0; i < marked.size();) {
    const char32_t cp = utf8::next(marked, i);
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (const auto it = marks.find(cp); it != marks.end()) {
      out.push_back(it->second.first);
      if (it->second.second != 5) tone = it->second.second;
    } else {
      return {};
    }
  }
  return out + std::to_string(tone);
}

// go-pinyin's table: `0x4E00: "yī,yí,yì",` with the mainland's usual reading first.
std::map<std::string, std::vector<std::string>> load_go_pinyin(const fs::path& p) {
  std::map<std::string, std::vector<std::string>> out;
  auto in = open(p);
  std::string line;
  while (std::getline(in, line)) {
    const auto x = line.find("0x");
    const auto colon = line.find(':');
    const auto q1 = line.find('"');
    const auto q2 = line.rfind('"');
    if (x == std::string::npos || colon == std::string::npos || q1 == std::string::npos || q2 <= q1) continue;
    const auto cp = static_cast<char32_t>(std::stoul(line.substr(x + 2, colon - x - 2), nullptr, 16));
    std::string key;
    utf8::append(key, cp);
    for (const auto& r : split(line.substr(q1 + 1, q2 - q1 - 1), ',')) {
      const auto n = numbered_pinyin(r);
      if (!n.empty()) out[key].push_back(n);
    }
  }
  return out;
}

// Reviewed tables: "key<TAB>reading" per line, '#' comments.
std::map<std::string, std::string> load_corrections(const fs::path& p) {
  std::map<std::string, std::string> out;
  if (!fs::exists(p)) return out;
  auto in = open(p);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (const auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
    const auto f = split(line, '\t');
    if (f.size() < 2 || f[0].empty()) continue;
    const auto syllables = words_of(f[1]);
    if (syllables.size() != utf8::length(f[0]) ||
        !std::all_of(syllables.begin(), syllables.end(), is_reading_syllable)) {
      throw std::runtime_error(p.string() + ":" + std::to_string(n) + ": readings do not match the word");
    }
    std::string joined;
    for (const auto& s : syllables) joined += (joined.empty() ? "" : " ") + s;
    out[f[0]] = joined;
  }
  return out;
}

std::vector<std::string> chars_of(const std::string& word) {
  std::vector<std::string> out;
  const auto offs = utf8::offsets(word);
  for (std::size_t i = 0; i + 1 < offs.size(); ++i)
    out.push_back(word.substr(offs[i], offs[i + 1] - offs[i]));
  return out;
}

std::string base_of(const std::string& syllable) { return syllable.substr(0, syllable.size() - 1); }

struct Entry {
  std::string reading;
  double frequency;
};
using Table = std::map<std::string, Entry>;

// Reads a word as the cheapest run of words that have a reading (for words known only by their
// frequency). Empty when some character has no reading.
std::string compose(const std::string& word, const Table& table, double total, std::size_t max_chars) {
  const auto cs = chars_of(word);
  const std::size_t n = cs.size();
  std::vector<double> best(n + 1, 1e300);
  std::vector<std::size_t> from(n + 1, 0);
  best[0] = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (best[i] >= 1e300) continue;
    std::string key;
    for (std::size_t j = i; j < n && j - i < max_chars; ++j) {
      key += cs[j];
      if (j - i + 1 == n) break;  // the word itself has no reading
      const auto it = table.find(key);
      if (it == table.end()) continue;
      const double cost = best[i] - std::log((it->second.frequency + 1) / total);
      if (cost < best[j + 1]) {
        best[j + 1] = cost;
        from[j + 1] = i;
      }
    }
  }
  if (best[n] >= 1e300) return {};
  std::vector<std::string> parts;
  for (std::size_t k = n; k > 0; k = from[k]) {
    std::string key;
    for (std::size_t j = from[k]; j < k; ++j) key += cs[j];
    parts.push_back(table.at(key).reading);
  }
  std::string out;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) out += (out.empty() ? "" : " ") + *it;
  return out;
}

// A word's reading taken from a longer word that starts with it (長大 from 長大成人): a real
// word's reading beats one pieced together from characters. (Endings are not used: 這個月 would
// lend its neutral 個 to every 個月.)
std::string from_longer(const std::string& word, const Table& table) {
  const auto n = utf8::length(word);
  for (auto it = table.lower_bound(word); it != table.end() && it->first.compare(0, word.size(), word) == 0;
       ++it) {
    if (it->first.size() == word.size()) continue;
    const auto syl = words_of(it->second.reading);
    if (syl.size() > n + 2) continue;  // idioms read their parts in their own way (跑得了和尚)
    if (syl.size() < n) continue;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + syl[i];
    return out;
  }
  return {};
}

void put_u16(std::string& b, std::uint32_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put_u32(std::string& b, std::uint32_t v) {
  put_u16(b, v & 0xFFFF);
  put_u16(b, v >> 16);
}
void set_u32(std::string& b, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

struct Built {
  Table table;
  std::size_t max_chars = 1;
};

// The dictionaries and OpenCC write 爲, 裏, 衆...; people in Hong Kong and Taiwan type 為, 裡, 眾, and
// OpenCC's s2t leaves those as they are. Each word gets the typed form too, with the same reading.
void add_typed_variants(Built& built) {
  static const std::pair<std::string_view, std::string_view> variants[] = {
      {"爲", "為"}, {"裏", "裡"}, {"衆", "眾"}, {"啓", "啟"},
      {"僞", "偽"}, {"牀", "床"}, {"峯", "峰"}, {"羣", "群"}};
  std::vector<std::pair<std::string, Table::mapped_type>> added;
  for (const auto& [word, entry] : built.table) {
    std::string typed = word;
    for (const auto& [from, to] : variants)
      for (std::size_t p; (p = typed.find(from)) != std::string::npos;) typed.replace(p, from.size(), to);
    if (typed != word) added.emplace_back(typed, entry);
  }
  // A typed form the data or our corrections already read keeps its reading, and is as common.
  for (auto& [word, entry] : added) {
    const auto [it, fresh] = built.table.emplace(word, entry);
    if (!fresh) it->second.frequency = std::max(it->second.frequency, entry.frequency);
  }
}

// Frequencies become costs; entries are written in key order.
void write_table(std::string& out, std::size_t header_at, const Built& built) {
  double total = 0;
  std::size_t fits = 0;
  for (const auto& [k, e] : built.table) {
    total += e.frequency + 1;
    fits += k.size() <= 255 && e.reading.size() <= 255;
  }
  // The count is of what is written, or a lookup would land on an empty index slot.
  set_u32(out, header_at, static_cast<std::uint32_t>(fits));
  set_u32(out, header_at + 4, static_cast<std::uint32_t>(out.size()));
  set_u32(out, header_at + 8, static_cast<std::uint32_t>(built.max_chars));
  const std::size_t index_at = out.size();
  out.resize(out.size() + 4 * fits);
  std::size_t i = 0;
  for (const auto& [key, e] : built.table) {
    if (key.size() > 255 || e.reading.size() > 255) continue;
    set_u32(out, index_at + 4 * i++, static_cast<std::uint32_t>(out.size()));
    const double cost = -std::log((e.frequency + 1) / total) * file::cost_scale;
    put_u16(out, static_cast<std::uint32_t>(std::min(cost, 65535.0)));
    out.push_back(static_cast<char>(key.size()));
    out.push_back(static_cast<char>(e.reading.size()));
    out += key;
    out += e.reading;
  }
}

double best_weight(const std::vector<Candidate>& c) {
  double w = -1;
  for (const auto& x : c) w = std::max(w, x.weight);
  return w;
}

Built build_mandarin(const std::map<std::string, std::string>& args) {
  Readings terra;
  load_rime(args.at("--terra"), terra, nullptr);
  const auto essay = load_frequencies(args.at("--essay"));
  auto mainland = load_go_pinyin(args.at("--go-pinyin"));
  // A Traditional character's own entry sometimes carries the Taiwan reading (績 ji1); its
  // Simplified form's entry is the mainland's.
  {
    opencc::SimpleConverter t2s("t2s.json");
    std::map<std::string, std::vector<std::string>> simplified_first;
    for (const auto& [c, list] : mainland) {
      const std::string s = t2s.Convert(c);
      if (s == c) continue;
      const auto it = mainland.find(s);
      if (it == mainland.end() || it->second.empty()) continue;
      auto merged = it->second;
      for (const auto& r : list)
        if (std::find(merged.begin(), merged.end(), r) == merged.end()) merged.push_back(r);
      simplified_first[c] = merged;
    }
    for (auto& [c, list] : simplified_first) mainland[c] = std::move(list);
  }
  const fs::path corrections = args.at("--corrections");
  const auto char_fix = load_corrections(corrections / "mandarin-characters.tsv");
  const auto word_fix = load_corrections(corrections / "mandarin-words.tsv");
  const auto tone_fix = load_corrections(corrections / "mandarin-tones.tsv");

  Built built;
  auto freq = [&](const std::string& k) {
    const auto it = essay.find(k);
    return it == essay.end() ? 0.0 : it->second;
  };
  // Characters: the mainland's usual reading first, Taiwan-leaning weights only as a last resort.
  std::set<std::string> chars;
  for (const auto& [k, v] : mainland) chars.insert(k);
  for (const auto& [k, v] : terra)
    if (utf8::length(k) == 1) chars.insert(k);
  for (const auto& c : chars) {
    std::string r;
    if (const auto f = char_fix.find(c); f != char_fix.end()) {
      r = f->second;
    } else if (const auto m = mainland.find(c); m != mainland.end() && !m->second.empty()) {
      r = m->second.front();
    } else if (const auto t = terra.find(c); t != terra.end()) {
      r = std::max_element(t->second.begin(), t->second.end(), [](const Candidate& a, const Candidate& b) {
            return a.weight < b.weight;
          })->reading;
    }
    if (!r.empty()) built.table[c] = {r, freq(c)};
  }
  // Words: each syllable that the mainland does not say for that character is replaced by the
  // mainland's reading; candidates are ranked by weight, then by how little needed replacing.
  for (const auto& [word, cands] : terra) {
    const auto cs = chars_of(word);
    if (cs.size() < 2) continue;
    const double top = best_weight(cands);
    std::string chosen;
    int chosen_rank = 1 << 30;
    for (const auto& c : cands) {
      if (c.weight < top) continue;
      auto syl = words_of(c.reading);
      int changes = 0;
      for (std::size_t i = 0; i < cs.size(); ++i) {
        if (const auto t = tone_fix.find(cs[i]);
            t != tone_fix.end() && base_of(t->second) == base_of(syl[i]) && syl[i].back() != '5') {
          if (syl[i] != t->second) ++changes;
          syl[i] = t->second;
          continue;
        }
        if (cs[i] == "一" || cs[i] == "不") {
          syl[i] = cs[i] == "一" ? "yi1" : "bu4";  // sandhi is applied when reading
          continue;
        }
        const auto m = mainland.find(cs[i]);
        if (m == mainland.end() || m->second.empty()) continue;
        const auto& ok = m->second;
        if (std::find(ok.begin(), ok.end(), syl[i]) != ok.end()) continue;
        if (syl[i].back() == '5' && std::any_of(ok.begin(), ok.end(), [&](const std::string& o) {
              return base_of(o) == base_of(syl[i]);
            }))
          continue;
        // Same sound with another tone the mainland uses: take that one; else its usual reading.
        const auto same = std::find_if(ok.begin(), ok.end(),
                                       [&](const std::string& o) { return base_of(o) == base_of(syl[i]); });
        syl[i] = same != ok.end() ? *same : ok.front();
        ++changes;
      }
      // Among equals, the everyday spoken form: neutral tones where the data offers them.
      const int neutral = static_cast<int>(
          std::count_if(syl.begin(), syl.end(), [](const std::string& x) { return x.back() == '5'; }));
      const int rank = changes * 16 - neutral;
      if (rank < chosen_rank) {
        chosen_rank = rank;
        chosen.clear();
        for (const auto& s : syl) chosen += (chosen.empty() ? "" : " ") + s;
      }
    }
    built.table[word] = {chosen, freq(word)};
    built.max_chars = std::max(built.max_chars, cs.size());
  }
  for (const auto& [word, r] : word_fix) {
    built.table[word] = {r, freq(word)};
    built.max_chars = std::max(built.max_chars, utf8::length(word));
  }
  for (const auto& [c, r] : char_fix) built.table[c] = {r, freq(c)};
  // Words the frequency list knows without a reading: read them as the words they are made of,
  // so they still count for segmentation.
  double total = 0;
  for (const auto& [k, e] : built.table) total += e.frequency + 1;
  const Table known = built.table;
  for (const auto& [word, f] : essay) {
    const auto n = utf8::length(word);
    if (n < 2 || n > 8 || built.table.count(word)) continue;
    auto r = from_longer(word, known);
    if (r.empty()) r = compose(word, built.table, total, built.max_chars);
    if (!r.empty()) {
      built.table[word] = {r, f};
      built.max_chars = std::max(built.max_chars, n);
    }
  }
  return built;
}

Built build_cantonese(const std::map<std::string, std::string>& args) {
  Readings jyut;
  std::set<std::string> unread;
  const fs::path dir = args.at("--jyut-dir");
  for (const char* name : {"jyut6ping3.chars.dict.yaml", "jyut6ping3.words.dict.yaml",
                           "jyut6ping3.phrase.dict.yaml", "jyut6ping3.maps.dict.yaml"}) {
    load_rime(dir / name, jyut, &unread);
  }
  const auto essay = load_frequencies(args.at("--essay-cantonese"));
  const fs::path corrections = args.at("--corrections");
  const auto char_fix = load_corrections(corrections / "cantonese-characters.tsv");
  const auto word_fix = load_corrections(corrections / "cantonese-words.tsv");
  auto freq = [&](const std::string& k) {
    const auto it = essay.find(k);
    return it == essay.end() ? 0.0 : it->second;
  };
  Built built;
  // How often each reading of a character is heard inside words, by the words' frequencies:
  // the character data often gives the literary reading full weight (返 faan2, 成 sing4) where
  // speech uses the colloquial one.
  std::map<std::string, std::map<std::string, double>> heard;
  for (const auto& [word, cands] : jyut) {
    const auto cs = chars_of(word);
    if (cs.size() < 2) continue;
    const auto syl = words_of(cands.front().reading);
    const double f = freq(word);
    for (std::size_t i = 0; i < cs.size() && i < syl.size(); ++i) heard[cs[i]][syl[i]] += f;
  }
  for (const auto& [word, cands] : jyut) {
    auto best = std::max_element(cands.begin(), cands.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.weight < b.weight; });
    if (utf8::length(word) == 1 && cands.size() > 1) {
      if (const auto h = heard.find(word); h != heard.end()) {
        double most = 0;
        for (auto c = cands.begin(); c != cands.end(); ++c) {
          const auto r = h->second.find(c->reading);
          if (c->weight > 0 && r != h->second.end() && r->second > most) {
            most = r->second;
            best = c;
          }
        }
      }
    }
    built.table[word] = {best->reading, freq(word)};
    built.max_chars = std::max(built.max_chars, utf8::length(word));
  }
  for (const auto& fix : {char_fix, word_fix}) {
    for (const auto& [word, r] : fix) {
      built.table[word] = {r, freq(word)};
      built.max_chars = std::max(built.max_chars, utf8::length(word));
    }
  }
  double total = 0;
  for (const auto& [k, e] : built.table) total += e.frequency + 1;
  std::set<std::string> known = unread;
  for (const auto& [w, f] : essay) known.insert(w);
  for (const auto& word : known) {
    const auto n = utf8::length(word);
    if (n < 2 || n > 8 || built.table.count(word)) continue;
    if (auto r = compose(word, built.table, total, built.max_chars); !r.empty()) {
      built.table[word] = {r, freq(word)};
      built.max_chars = std::max(built.max_chars, n);
    }
  }
  built.max_chars = std::min<std::size_t>(built.max_chars, 12);
  return built;
}

// The trained context model (service/readings/training): "<character>\t<feature>\t<reading:weight ...>"
// per line, in <language>-context.tsv; keys get the language's digit in front.
Built load_context(const fs::path& dir) {
  Built built;
  for (const auto& [name, digit] :
       {std::pair{"mandarin-context.tsv", '0'}, std::pair{"cantonese-context.tsv", '1'}}) {
    if (!fs::exists(dir / name)) continue;
    auto in = open(dir / name);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.empty() || line[0] == '#') continue;
      const auto f = split(line, '\t');
      if (f.size() != 3 || utf8::length(f[0]) != 1 || f[1].empty() || f[2].empty())
        throw std::runtime_error((dir / name).string() + ":" + std::to_string(n) +
                                 ": not character, feature, weights");
      const std::string key = digit + f[0] + '\t' + f[1];
      if (key.size() > 255 || f[2].size() > 255) continue;  // cannot be stored; the model does without
      built.table[key] = {f[2], 0};
    }
  }
  return built;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  try {
    for (const char* need :
         {"--terra", "--essay", "--go-pinyin", "--jyut-dir", "--essay-cantonese", "--corrections", "--out"}) {
      if (!args.count(need)) throw std::runtime_error(std::string("missing ") + need);
    }
    auto mandarin = build_mandarin(args);
    auto cantonese = build_cantonese(args);
    add_typed_variants(mandarin);
    add_typed_variants(cantonese);
    std::string out(file::magic);
    put_u32(out, file::table_count);
    put_u32(out, 0);  // the digest, once the rest is written
    put_u32(out, 0);
    const std::size_t headers_at = out.size();
    out.resize(out.size() + file::table_count * file::table_header_bytes);
    write_table(out, headers_at, mandarin);
    write_table(out, headers_at + file::table_header_bytes, cantonese);
    const auto context = load_context(args.at("--corrections"));
    write_table(out, headers_at + 2 * file::table_header_bytes, context);
    const std::uint64_t digest =
        file::fnv1a(reinterpret_cast<const unsigned char*>(out.data()) + file::header_bytes,
                    out.size() - file::header_bytes);
    set_u32(out, file::digest_offset, static_cast<std::uint32_t>(digest));
    set_u32(out, file::digest_offset + 4, static_cast<std::uint32_t>(digest >> 32));
    const fs::path target = args.at("--out");
    const fs::path tmp = target.string() + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f.write(out.data(), static_cast<std::streamsize>(out.size()));
      if (!f.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, target);
    std::cout << "readings: " << mandarin.table.size() << " Mandarin and " << cantonese.table.size()
              << " Cantonese entries, " << context.table.size() << " context weights, " << out.size() / 1024
              << " KiB\n";
  } catch (const std::exception& e) {
    std::cerr << "readings-compiler: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
