/*
 * Turns kantova-say's command line into an Options value, or into an exit code with the one line
 * (or help text) to print. parse_options walks the arguments once: options fill Options fields as
 * they come, while bare words, "-", --clipboard and --selection are only noted. After the loop it
 * requires exactly one of these text sources, joins the words into the text and rejects
 * combinations that do not fit the chosen source or a batch. batch() is called only after the
 * source is set, since it reads the inputs.
 */
#include "say_options.hpp"

#include <charconv>
#include <string_view>

namespace kantova::say {

namespace {

// Matches the help text's "2 bad command line".
constexpr int usage_error = 2;

// Every usage error leaves the options empty, so the caller prints the message and exits with 2.
ParseResult fail(std::string message) { return {std::nullopt, usage_error, std::move(message)}; }

}  // namespace

// With source set to files, the inputs are never empty, so front() has an element. The error_code
// overload means a missing path gives false (one file, not a batch) rather than an exception.
bool Options::batch() const {
  if (source != Source::files) return false;
  if (out_dir || inputs.size() > 1) return true;
  std::error_code ec;
  return std::filesystem::is_directory(inputs.front(), ec);
}

// The "%HOST%" placeholder is filled in by parse_options when --help is seen.
std::string help_text() {
  return R"(usage: kantova-say [options] [TEXT... | -f FILE... | -]

Speaks Chinese text in Mandarin or Cantonese through the local Kantova speech service and
writes the audio as MP3 (and, if asked, its subtitles as SRT).

Text:
  TEXT                  the text itself (several words are joined with spaces)
  -                     read the text from standard input
  -f, --file PATH       a UTF-8 text file; give it several times, or a folder (its *.txt
                        files), for a batch
  --clipboard           the text on the clipboard (wl-paste, xclip or xsel)
  --selection           the text currently selected (the primary selection)

Voice (the same scales as the window's dialog):
  --lang LANGUAGE       mandarin (default) or cantonese
  --rate R              speed as a multiple of normal: 0.5 to 3 (default 1)
  --pitch P             pitch in semitones: -12 to 12 (default 0)
  --volume V            volume in percent: 0 to 200 (default 100)

Output:
  -o, --output FILE     the MP3 to write (default: the date and time, e.g. 20240102150405.mp3,
                        in the current folder, never overwriting a file there)
  --srt [FILE]          also write subtitles, one cue per sentence; without FILE (or with a
                        name not ending in .srt) beside each MP3 with the same name
  --out-dir DIR         batch: one NAME.mp3 (and NAME.srt) per input file NAME.txt in DIR
                        (default: the current folder)
  --play                play the result (with mpg123); without -o nothing is kept
  -j, --jobs N          batch: requests in flight at once, 1 to 8 (default 2)

Service:
  --host HOST:PORT      the speech service (default %HOST%, as the window uses)
  --no-start            fail instead of starting kantova-speechd when none answers
  --idle-exit SECONDS   a kantova-speechd started here ends after this long without requests,
                        1 to 604800 (default 1800, as the window starts it)

  -h, --help            this text

Files are written whole or not at all: nothing half-written is left behind. In a batch, a file
that fails does not stop the others; a bar shows progress on a terminal and a summary follows.
Exit status: 0 all done, 1 something failed (one line on standard error says what), 2 bad
command line.
)";
}

ParseResult parse_options(int argc, const char* const* argv, std::string default_host) {
  Options o;
  o.host = std::move(default_host);
  std::vector<std::string> words;
  bool saw_stdin = false, saw_clipboard = false, saw_selection = false, only_words = false;

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A bare word is anything after "--", an empty argument, a lone "-" after "--", or an argument
    // not starting with '-'; a lone "-" before "--" means standard input.
    if (only_words || arg.empty() || arg[0] != '-' || arg == "-") {
      if (arg == "-" && !only_words) {
        saw_stdin = true;
      } else {
        words.emplace_back(arg);
      }
      continue;
    }
    if (arg == "--") {
      only_words = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> inline_value;
    // Only long options split at '=': "--rate=1.5" gives name "--rate" and value "1.5", but "-o=x"
    // stays whole and ends as an unknown option.
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    const bool is_flag = name == "--clipboard" || name == "--selection" || name == "--play" ||
                         name == "--no-start" || name == "--help";
    // For example, "--play=yes" is refused here rather than having "yes" ignored.
    if (inline_value && is_flag) return fail(std::string(name) + " takes no value");
    // Without an inline value this consumes the next argument whatever it looks like, so "--rate
    // --pitch" tries "--pitch" as the rate. It returns nothing only at the end of the arguments.
    auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < argc) return std::string_view(argv[++i]);
      return std::nullopt;
    };
    auto needs = [&](std::string_view what) {
      return fail(std::string(name) + " needs " + std::string(what));
    };

    // Help returns at once with exit code 0, even if later arguments would be errors.
    if (name == "-h" || name == "--help") {
      auto text = help_text();
      text.replace(text.find("%HOST%"), 6, o.host);
      return {std::nullopt, 0, text};
    } else if (name == "--lang" || name == "--language") {
      const auto v = value();
      // A missing value is an empty optional, which equals neither name, so it reaches the error
      // below.
      if (v == "mandarin") {
        o.language = kantova::Language::mandarin;
      } else if (v == "cantonese") {
        o.language = kantova::Language::cantonese;
      } else {
        return fail("--lang must be mandarin or cantonese");
      }
    } else if (name == "--rate") {
      const auto v = value();
      const auto parsed = v ? protocol::parse_rate_percent(*v) : std::nullopt;
      if (!parsed) return fail("--rate must be a number from 0.5 to 3 (at most two decimals)");
      o.rate_percent = *parsed;
    } else if (name == "--pitch") {
      const auto v = value();
      const auto parsed = v ? protocol::parse_pitch_semitones(*v) : std::nullopt;
      if (!parsed) return fail("--pitch must be whole semitones from -12 to 12");
      o.pitch_semitones = *parsed;
    } else if (name == "--volume") {
      const auto v = value();
      const auto parsed = v ? protocol::parse_volume_percent(*v) : std::nullopt;
      if (!parsed) return fail("--volume must be whole percent from 0 to 200");
      o.volume_percent = *parsed;
    } else if (name == "-o" || name == "--output") {
      const auto v = value();
      if (!v || v->empty()) return needs("a file name");
      o.output = std::filesystem::path(*v);
    } else if (name == "--srt") {
      o.srt = true;
      // The file name is optional: taken only when it is one.
      if (inline_value) {
        if (inline_value->empty()) return needs("a file name after =");
        o.srt_path = std::filesystem::path(*inline_value);
      } else if (i + 1 < argc && std::string_view(argv[i + 1]).ends_with(protocol::subtitles_extension)) {
        o.srt_path = std::filesystem::path(argv[++i]);
      }
    } else if (name == "-f" || name == "--file") {
      const auto v = value();
      if (!v || v->empty()) return needs("a file or folder");
      o.inputs.emplace_back(*v);
    } else if (name == "--out-dir") {
      const auto v = value();
      if (!v || v->empty()) return needs("a folder");
      o.out_dir = std::filesystem::path(*v);
    } else if (name == "--clipboard") {
      saw_clipboard = true;
    } else if (name == "--selection") {
      saw_selection = true;
    } else if (name == "--play") {
      o.play = true;
    } else if (name == "-j" || name == "--jobs") {
      const auto v = value();
      int n = 0;
      // from_chars must consume the whole value: "3x" stops early and is refused. An empty value
      // or one too large leaves n at 0, and n < 1 rejects it. A leading '+' is not accepted by
      // from_chars.
      if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ptr != v->data() + v->size() || n < 1 ||
          n > 8) {
        return fail("--jobs must be a whole number from 1 to 8");
      }
      o.jobs = n;
    } else if (name == "--host") {
      const auto v = value();
      if (!v || v->empty()) return needs("HOST:PORT");
      o.host = std::string(*v);
    } else if (name == "--idle-exit") {
      const auto v = value();
      long long n = 0;
      // 7 * 24 * 3600 = 604800 seconds, one week, the bound the help text gives.
      if (!v || std::from_chars(v->data(), v->data() + v->size(), n).ptr != v->data() + v->size() || n < 1 ||
          n > 7 * 24 * 3600) {
        return fail("--idle-exit must be whole seconds from 1 to 604800");
      }
      o.idle_exit = std::chrono::seconds(n);
    } else if (name == "--no-start") {
      o.start_service = false;
    } else {
      return fail("unknown option " + std::string(name) + " (see --help)");
    }
  }
  // Each kind counts once, so several -f options or several words are still one source.
  const int sources =
      int(!words.empty()) + int(saw_stdin) + int(!o.inputs.empty()) + int(saw_clipboard) + int(saw_selection);
  // With no source at all the message steers to the ways of giving text.
  if (sources == 0) return fail("no text given: pass TEXT, -f FILE, - or --clipboard (see --help)");
  if (sources > 1) return fail("give the text one way only: TEXT, -f FILE, -, --clipboard or --selection");
  if (!words.empty()) {
    o.source = Source::text;
    // Words are joined with one space: the arguments "你好" and "世界" become "你好 世界".
    for (const auto& w : words) {
      if (!o.text.empty()) o.text += ' ';
      o.text += w;
    }
  } else if (saw_stdin) {
    o.source = Source::standard_input;
  } else if (saw_clipboard) {
    o.source = Source::clipboard;
  } else if (saw_selection) {
    o.source = Source::selection;
  } else {
    o.source = Source::files;
  }

  // These checks run after the source is known, because batch() depends on it.
  if (o.out_dir && o.source != Source::files) return fail("--out-dir is for -f FILE batches");
  if (o.batch()) {
    if (o.output) return fail("-o names one file; a batch writes into --out-dir");
    if (o.srt_path) return fail("--srt FILE names one file; in a batch use --srt alone");
    if (o.play) return fail("--play plays one text, not a batch");
  }
  // Success carries the options with exit code 0 and no message.
  return {std::move(o), 0, {}};
}

}  // namespace kantova::say
