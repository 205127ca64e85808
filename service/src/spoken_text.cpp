#include "kantova/service/spoken_text.hpp"

#include <algorithm>
#include <utility>

#include "kantova/service/synthesizer.hpp"
#include "kantova/utf8.hpp"
#include "kantova/voices.hpp"

namespace kantova::service {

namespace {

using readings::Segment;

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
    }
  }
}

// The pause a run of punctuation asks for, strongest first.
const char* pause_for(std::string_view text) {
  const char* pause = nullptr;
  for (std::size_t i = 0; i < text.size();) {
    switch (utf8::next(text, i)) {
      // Full-width marks: espeak-ng takes an ASCII full stop before a lower-case letter (the next
      // syllable) for an abbreviation, and would run the sentences together.
      case U'。':
      case U'.':
      case U'…':
      case U'\n':
      case U'\r':
      case 0x85:
      case 0x2028:
      case 0x2029: return " 。 ";
      case U'！':
      case U'!': return " ！ ";
      case U'？':
      case U'?': return " ？ ";
      case U'，':
      case U',':
      case U'、':
      case U'；':
      case U';':
      case U'：':
      case U':':
      case U'—': pause = " , "; break;
      default: break;
    }
  }
  return pause;
}

// Latin words go to the English voice one plain word at a time: joiners and dots become blanks
// and very long runs are cut, so no abbreviation or spelling rule of the voice sees a pathological
// string. Its letters are the person's own, so they are escaped.
std::string english_words(std::string_view text) {
  std::string words;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t cp = utf8::next(text, i);
    if (cp == '.' || cp == '-' || cp == 0x2019) {
      words.push_back(' ');
      run = 0;
      continue;
    }
    if (run == 24) {
      words.push_back(' ');
      run = 0;
    }
    std::string one;
    utf8::append(one, cp >= 0xFF21 && cp <= 0xFF5A ? cp - 0xFF21 + 'A' : cp);
    append_escaped(words, one);
    ++run;
  }
  return words;
}

std::string english_voice(std::size_t voice) {
  std::string out = " <voice name=\"en";
  if (voice < protocol::voice_choices.size() && !protocol::voice_choices[voice].variant.empty()) {
    out += '+';
    out += protocol::voice_choices[voice].variant;
  }
  return out + "\">";
}

bool is_common_han(std::string_view text) {
  std::size_t i = 0;
  const char32_t cp = utf8::next(text, i);
  return i == text.size() && ((cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF));
}

}  // namespace

readings::Language readings_language(Language language) {
  return language == Language::mandarin ? readings::Language::mandarin : readings::Language::cantonese;
}

// Third tones before a third tone are said as second tones (ni3 hao3 -> ni2 hao3). The readings
// keep the written tones, as dictionaries do; espeak-ng does not apply the change itself, so it
// is made here, within a stretch of speech with no pause.
std::vector<std::vector<std::string>> mandarin_sounds(const std::vector<Segment>& segments) {
  std::vector<std::vector<std::string>> said(segments.size());
  std::vector<std::string*> run;
  auto change = [&] {
    // Decided on the written tones: 3 3 3 becomes 2 2 3.
    std::vector<char> written;
    for (const auto* r : run) written.push_back(r->back());
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
      if (written[i] == '3' && written[i + 1] == '3') run[i]->back() = '2';
    }
    run.clear();
  };
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const auto& s = segments[k];
    if (s.kind == Segment::Kind::words || s.kind == Segment::Kind::number) {
      said[k] = s.readings;
      for (auto& r : said[k]) {
        if (!r.empty()) run.push_back(&r);
      }
    } else if (s.kind != Segment::Kind::silent || pause_for(s.text)) {
      change();
    }
  }
  change();
  return said;
}

bool speaks(const Segment& segment) {
  switch (segment.kind) {
    case Segment::Kind::words:
    case Segment::Kind::number:
      return std::any_of(segment.readings.begin(), segment.readings.end(),
                         [](const auto& r) { return !r.empty(); });
    case Segment::Kind::latin: return !segment.text.empty();
    case Segment::Kind::fallback: return is_common_han(segment.text);
    case Segment::Kind::silent: return false;
  }
  return false;
}

SentencePlan plan_sentences(const std::vector<Segment>& segments) {
  std::string text;
  std::vector<std::size_t> starts;  // code point where each segment begins
  std::vector<std::size_t> heard;   // code point where each heard segment begins
  std::size_t chars = 0;
  for (const auto& s : segments) {
    starts.push_back(chars);
    if (speaks(s)) heard.push_back(chars);
    chars += utf8::length(s.text);
    text += s.text;
  }
  SentencePlan plan;
  if (chars == 0) return plan;
  if (heard.empty()) {
    plan.sentences.push_back({0, chars});
    return plan;
  }
  // A sentence is timed from its first heard segment. Its text starts where the reader's does,
  // so characters left unsaid at its head (a rare character, an emoji) are still its own; a
  // reader's sentence with nothing heard goes with the one before it.
  std::u32string cps;
  for (std::size_t i = 0; i < text.size();) cps.push_back(utf8::next(text, i));
  std::vector<std::size_t> begins{heard.front()};
  std::vector<std::size_t> froms{0};
  for (const auto& span : split_sentences(text, heard)) {
    const auto it = std::lower_bound(heard.begin(), heard.end(), span.from);
    if (it == heard.end() || *it <= begins.back()) continue;
    auto from = *it < span.to ? std::max(span.from, froms.back() + 1) : *it;
    // ...and with the quotes and brackets that open it.
    while (from > froms.back() + 1 && from > begins.back() + 1 &&
           is_opening_mark(cps[from - 1], from >= 2 ? cps[from - 2] : 0))
      --from;
    begins.push_back(*it);
    froms.push_back(std::max(from, begins[begins.size() - 2] + 1));
  }
  for (std::size_t i = 0; i < begins.size(); ++i) {
    plan.sentences.push_back({froms[i], i + 1 < begins.size() ? froms[i + 1] : chars});
    plan.first_segment.push_back(
        static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), begins[i]) - starts.begin()));
  }
  return plan;
}

std::string spoken_text(Language language, const std::vector<Segment>& segments,
                        const std::vector<std::size_t>* marks, const std::vector<SpokenInsert>* inserts,
                        std::size_t voice) {
  std::vector<std::vector<std::string>> said;
  if (language == Language::mandarin) said = mandarin_sounds(segments);
  std::string out = "<speak>";
  std::size_t next_mark = 0;
  std::size_t next_insert = 0;
  bool after_latin = false;
  std::string english;
  // Voices follow one another rather than nest: espeak-ng's own voice is the language's usual one,
  // and a voice element naming it inside another would keep the other's variant.
  bool voice_open = false;
  const auto switch_to = [&](std::size_t v) {
    if (voice_open) out += " </voice>";
    voice_open = v != 0 && v < protocol::voice_choices.size();
    if (voice_open) {
      out += " <voice name=\"";
      out += Synthesizer::reading_voice_of(language);
      out += '+';
      out += protocol::voice_choices[v].variant;
      out += "\">";
    }
    english = english_voice(v);
  };
  switch_to(voice);
  const auto insert_before = [&](std::size_t k) {
    for (; inserts && next_insert < inserts->size() && (*inserts)[next_insert].segment <= k; ++next_insert) {
      const auto& insert = (*inserts)[next_insert];
      if (insert.voice) switch_to(*insert.voice);
      out += insert.ssml;
    }
  };
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const auto& s = segments[k];
    insert_before(k);
    if (marks && next_mark < marks->size() && (*marks)[next_mark] == k) {
      out += " <mark name=\"" + std::to_string(next_mark++) + "\"/>";
    }
    switch (s.kind) {
      case Segment::Kind::words:
      case Segment::Kind::number:
        for (const auto& r : language == Language::mandarin ? said[k] : s.readings) {
          out += ' ';
          append_escaped(out, r);
        }
        break;
      case Segment::Kind::latin:
        out += english;
        out += english_words(s.text);
        out += "</voice>";
        after_latin = true;
        continue;
      case Segment::Kind::fallback:
        // The voice's own reading, for the characters its dictionary may hold; characters
        // beyond them would be spelled out as code points, so they are left unsaid.
        if (is_common_han(s.text)) {
          out += ' ';
          out += s.text;
        }
        break;
      case Segment::Kind::silent:
        if (const char* pause = pause_for(s.text)) {
          // Right after the English voice, espeak-ng drops a pause written as punctuation: the
          // sentences would run together. A break of about the same length is kept.
          if (after_latin)
            out += pause == std::string_view(" , ") ? " <break strength=\"medium\"/>"
                                                    : " <break strength=\"strong\"/>";
          else
            out += pause;
        }
        break;
    }
    after_latin = false;
  }
  insert_before(segments.size());
  if (voice_open) out += " </voice>";
  out += " </speak>";
  return out;
}

MarkedSegments segments_with_marks(const MarkedText& marked,
                                   const std::function<std::vector<Segment>(std::string_view)>& segments_of) {
  MarkedSegments out;
  std::vector<std::size_t> offsets;  // byte offset of every code point, and of the end
  for (std::size_t i = 0; i < marked.text.size();) {
    offsets.push_back(i);
    utf8::next(marked.text, i);
  }
  offsets.push_back(marked.text.size());
  std::string pending;
  std::optional<std::size_t> pending_voice;
  const auto flush = [&] {
    if (pending.empty() && !pending_voice) return;
    out.inserts.push_back({out.segments.size(), std::exchange(pending, {}), pending_voice});
    pending_voice.reset();
  };
  const auto read = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    auto pieces =
        segments_of(std::string_view(marked.text).substr(offsets[from], offsets[to] - offsets[from]));
    if (pieces.empty()) return;
    flush();
    for (auto& p : pieces) out.segments.push_back(std::move(p));
  };
  std::size_t at = 0;
  for (const auto& mark : marked.marks) {
    read(at, mark.from);
    Segment blank;
    blank.text.assign(mark.to - mark.from, ' ');
    out.mark_segments.push_back(out.segments.size());
    out.segments.push_back(std::move(blank));
    if (mark.kind == TextMark::Kind::pause) {
      // espeak-ng drops a break at the very start of a text, and runs two breaks in a row into one,
      // unless a mark stands before each; a mark with no number is no sentence's.
      pending += " <mark name=\"pause\"/> <break time=\"" + std::to_string(mark.pause_ms) + "ms\"/>";
    } else {
      pending_voice = mark.voice;
    }
    at = mark.to;
  }
  read(at, offsets.size() - 1);
  flush();
  return out;
}

bool says_nothing(const std::string& spoken) {
  for (std::size_t i = 0; i < spoken.size();) {
    if (spoken[i] == '<') {
      i = spoken.find('>', i);
      if (i == std::string::npos) return true;
      ++i;
      continue;
    }
    const char32_t c = utf8::next(spoken, i);
    if (c != ' ' && c != ',' && c != '.' && c != U'。' && c != U'！' && c != U'？') return false;
  }
  return true;
}

}  // namespace kantova::service
