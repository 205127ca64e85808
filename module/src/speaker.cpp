#include "kantova/module/speaker.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>

#include "kantova/service/sentence_split.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/utf8.hpp"

namespace kantova::module {

namespace {

// Thrown out of the sample sink: espeak-ng is then told to stop at once.
struct Cancelled {};

// Beside the module in a build tree, like the service; installed, the module sits in
// <prefix>/lib/speech-dispatcher-modules, one folder deeper than the service's <prefix>/bin.
std::filesystem::path readings_path() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    for (const auto& candidate :
         {exe.parent_path() / "readings.dat",
          exe.parent_path().parent_path().parent_path() / "share" / "kantova" / "readings.dat"}) {
      if (std::filesystem::exists(candidate, ec)) return candidate;
    }
  }
  return readings::Lexicon::default_path();
}

}  // namespace

std::filesystem::path default_dictionary_dir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg && *xdg && std::filesystem::path(xdg).is_absolute())
    return std::filesystem::path(xdg) / "kantova";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config" / "kantova";
  return {};
}

Speaker::Speaker(const std::filesystem::path& dictionary_dir)
    : lexicon_(readings_path()), front_end_(lexicon_, dictionary_dir) {}

bool Speaker::speak(Language language, const Message& message, const Prosody& prosody, Events& events) {
  const auto& text = message.text;
  const auto offsets = utf8::offsets(text);
  const auto sentences = service::split_sentences(text);
  std::size_t next_mark = 0;
  for (std::size_t s = 0; s < sentences.size(); ++s) {
    if (events.cancelled()) return false;
    const auto from = offsets[sentences[s].from];
    const auto to = offsets[sentences[s].to];
    const bool last = s + 1 == sentences.size();
    std::vector<Mark> marks;
    for (; next_mark < message.marks.size() && (message.marks[next_mark].offset < to || last); ++next_mark) {
      const auto& m = message.marks[next_mark];
      marks.push_back({m.offset > from ? m.offset - from : 0, m.name});
    }
    if (!speak_sentence(language, std::string_view(text).substr(from, to - from), marks, prosody, events))
      return false;
  }
  for (; next_mark < message.marks.size(); ++next_mark) events.mark(message.marks[next_mark].name);
  return !events.cancelled();
}

bool Speaker::speak_sentence(Language language, std::string_view text, const std::vector<Mark>& marks,
                             const Prosody& prosody, Events& events) {
  const auto segments = front_end_.segments(service::readings_language(language), text);
  // Each mark goes before the first segment at or after its place; several on one segment
  // share one espeak-ng mark.
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  for (const auto& segment : segments) {
    starts.push_back(at);
    at += segment.text.size();
  }
  std::map<std::size_t, std::vector<std::string>> by_segment;
  for (const auto& m : marks) {
    const auto k =
        static_cast<std::size_t>(std::lower_bound(starts.begin(), starts.end(), m.offset) - starts.begin());
    by_segment[k].push_back(m.name);
  }
  std::vector<std::size_t> mark_segments;
  std::vector<const std::vector<std::string>*> names;
  const std::vector<std::string>* tail = nullptr;
  for (const auto& [k, list] : by_segment) {
    if (k >= segments.size()) {
      tail = &list;
      continue;
    }
    mark_segments.push_back(k);
    names.push_back(&list);
  }
  std::vector<bool> told(names.size(), false);
  const auto tell = [&](std::size_t number) {
    if (number >= names.size() || told[number]) return;
    // espeak-ng reports marks in order; any it skipped before this one are said here.
    for (std::size_t n = 0; n <= number; ++n) {
      if (told[n]) continue;
      told[n] = true;
      for (const auto& name : *names[n]) events.mark(name);
    }
  };

  const auto spoken = service::spoken_text(language, segments, &mark_segments);
  if (!service::says_nothing(spoken)) {
    // Marks come with the samples of the same callback, before them; each is held until the
    // audio before it has been handed on.
    std::deque<service::Synthesizer::Mark> pending;
    std::uint64_t handed = 0;
    const service::Synthesizer::MarkSink on_mark = [&](const service::Synthesizer::Mark& m) {
      pending.push_back(m);
    };
    const service::Synthesizer::Sink on_audio = [&](std::span<const std::int16_t> piece) {
      if (events.cancelled()) throw Cancelled{};
      while (!pending.empty() && pending.front().sample <= handed + piece.size()) {
        const auto cut =
            static_cast<std::size_t>(pending.front().sample > handed ? pending.front().sample - handed : 0);
        if (cut > 0) events.audio(piece.first(cut));
        piece = piece.subspan(cut);
        handed += cut;
        tell(pending.front().number);
        pending.pop_front();
      }
      if (!piece.empty()) events.audio(piece);
      handed += piece.size();
    };
    try {
      synthesizer_.synthesize_markup(language, spoken, on_audio, prosody, &on_mark);
    } catch (const Cancelled&) {
      return false;
    }
  }
  if (!names.empty()) tell(names.size() - 1);
  if (tail)
    for (const auto& name : *tail) events.mark(name);
  return true;
}

}  // namespace kantova::module
