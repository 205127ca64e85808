// Scores the readings front-end on a corpus (sentence TAB reference, see corpus/README or the
// brace rules: "{...}" marks syllables read from digits and symbols), and times it beside
// espeak-ng.
//
// usage: readings-score [--data FILE] [--show-errors] [--no-speech] mandarin.tsv cantonese.tsv
//        readings-score [--data FILE] [--show-errors] --polyphones SENTENCES LABELS
// The second form scores the marked character of each sentence (the development set of
// polyphones), after OpenCC s2t as the window sends it.
// A polyphone set whose name contains "cantonese" is read as Cantonese, as written.

#include <opencc/opencc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kantova/readings/front_end.hpp"
#include "kantova/readings/lexicon.hpp"
#include "kantova/service/spoken_text.hpp"
#include "kantova/service/synthesizer.hpp"
#include "kantova/utf8.hpp"
#include "polyphone_set.hpp"

using namespace kantova::readings;
namespace utf8 = kantova::utf8;
using Clock = std::chrono::steady_clock;

namespace {

// One reference syllable. `digit` is true when the syllable lies inside a "{...}" group.
struct Token {
    std::string syllable;
    bool digit; // inside a brace group
};

// Splits on whitespace; a brace may be attached to a syllable or stand alone. "da3 {yi1 er4} hao4"
// gives da3, yi1 (digit), er4 (digit), hao4. "{san1}" opens and closes on one word and is still
// marked digit. A lone "{" only starts the group and adds no token.
std::vector<Token> parse_reference(const std::string &ref)
{
    std::vector<Token> out;
    bool in_group = false;
    std::istringstream in(ref);
    for (std::string w; in >> w;) {
        bool open = !w.empty() && w.front() == '{';
        if (open)
            w.erase(0, 1), in_group = true;
        bool close = !w.empty() && w.back() == '}';
        if (close)
            w.pop_back();
        if (!w.empty())
            out.push_back({w, in_group});
        if (close)
            in_group = false;
    }
    return out;
}

// The leniency runs in both directions and only when `mandarin` is set; Cantonese needs an exact
// match.
bool same(const std::string &a, const std::string &b, bool mandarin)
{
    if (a == b)
        return true;
    // Digits of a phone number: yao1 and yi1 are both right.
    return mandarin && ((a == "yao1" && b == "yi1") || (a == "yi1" && b == "yao1"));
}

// Levenshtein distance over syllables, kept in two rolling rows of length b.size()+1. A
// substitution costs 0 when `same` accepts the pair. With want [ni3 hao3] and got [ni3 hao3 a5]
// the result is 1, and with an empty `a` it is b.size(). After the final swap, `prev` holds the
// last row.
std::size_t edit_distance(
    const std::vector<std::string> &a, const std::vector<std::string> &b, bool mandarin)
{
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1,
                prev[j - 1] + (same(a[i - 1], b[j - 1], mandarin) ? 0 : 1)});
        }
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

// Counts for one corpus file. `digits` and `digit_errors` cover only braced reference syllables;
// the times add up over all of the file's sentences.
struct Score {
    std::size_t syllables = 0, syllable_errors = 0, sentences = 0, sentences_right = 0, digits = 0,
                digit_errors = 0;
    std::size_t chars = 0;
    double front_end_ms = 0, speech_ms = 0;
};

// Builds one reading per character of each sentence. A segment whose reading count equals its
// character count gives each character its own reading; otherwise every character gets "?", or ""
// when the segment has no readings. The marked character's reading must then match the label
// exactly, without the yao1/yi1 leniency. An index past the end counts as "".
int score_polyphones(const FrontEnd &front_end, Language language, const std::string &sentences,
    const std::string &labels, bool show_errors)
{
    opencc::SimpleConverter s2t("s2t.json");
    std::size_t skipped = 0;
    // Cantonese sets are written as people type Cantonese, in Traditional characters already.
    const auto items = kantova::readings::training::read_marked(
        sentences, labels,
        [&](const std::string &s) { return language == Language::cantonese ? s : s2t.Convert(s); },
        skipped);
    std::size_t right = 0;
    for (const auto &item : items) {
        std::vector<std::string> per_char;
        for (const auto &s : front_end.segments(language, item.text)) {
            const auto n = utf8::length(s.text);
            for (std::size_t k = 0; k < n; ++k)
                per_char.push_back(s.readings.size() == n
                        ? s.readings[k]
                        : std::string(s.readings.empty() ? "" : "?"));
        }
        const std::string got = item.index < per_char.size() ? per_char[item.index] : "";
        if (got == item.reading)
            ++right;
        else if (show_errors) {
            // Byte offsets of the characters, used to cut out the marked character for the error
            // line.
            const auto offs = utf8::offsets(item.text);
            std::string words;
            for (const auto &s : front_end.segments(language, item.text))
                if (s.kind == Segment::Kind::words)
                    words += " " + s.text;
            std::printf("  %s [%s] want %s got %s |%s\n", item.text.c_str(),
                item.text.substr(offs[item.index], offs[item.index + 1] - offs[item.index]).c_str(),
                item.reading.c_str(), got.c_str(), words.c_str());
        }
    }
    // An empty set scores 0, not 100.
    const double pct = items.empty() ? 0 : 100.0 * double(right) / double(items.size());
    std::printf("readings version %s\n", front_end.readings_version().c_str());
    std::printf(
        "Polyphones %zu sentences (%zu skipped)  right %.2f%%\n", items.size(), skipped, pct);
    // Mandarin results are named "dev", Cantonese ones "cantonese".
    std::printf("RESULT readings_polyphones_%s_percent %.2f\n",
        language == Language::cantonese ? "cantonese" : "dev", pct);
    return 0;
}

} // namespace

// Any argument not recognised is taken as a corpus file. This includes "--data" or "--polyphones"
// without enough values after them.
int main(int argc, char **argv)
{
    std::string data = Lexicon::default_path();
    bool show_errors = false, speech = true;
    std::vector<std::string> files;
    std::string polyphones[2];
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--data") && i + 1 < argc)
            data = argv[++i];
        else if (!std::strcmp(argv[i], "--show-errors"))
            show_errors = true;
        else if (!std::strcmp(argv[i], "--polyphones") && i + 2 < argc)
            polyphones[0] = argv[i + 1], polyphones[1] = argv[i + 2], i += 2;
        else if (!std::strcmp(argv[i], "--no-speech"))
            speech = false;
        else
            files.push_back(argv[i]);
    }
    // Polyphone mode takes priority; corpus files given beside it are ignored.
    if (!polyphones[0].empty()) {
        Lexicon lexicon(data);
        FrontEnd front_end(lexicon, {});
        // The language comes from the name of the sentences file only.
        const bool cantonese = polyphones[0].find("cantonese") != std::string::npos;
        return score_polyphones(front_end, cantonese ? Language::cantonese : Language::mandarin,
            polyphones[0], polyphones[1], show_errors);
    }
    if (files.empty()) {
        std::fprintf(stderr,
            "usage: readings-score [--data FILE] [--show-errors] [--no-speech] FILE.tsv...\n"
            "       readings-score [--data FILE] [--show-errors] --polyphones SENTENCES LABELS\n"
            "  a file whose name contains \"cantonese\" is read as Cantonese (Traditional, no "
            "s2t)\n");
        return 2;
    }
    Lexicon lexicon(data);
    FrontEnd front_end(lexicon, {});
    opencc::SimpleConverter s2t("s2t.json");
    std::unique_ptr<kantova::service::Synthesizer> synthesizer;
    if (speech)
        synthesizer = std::make_unique<kantova::service::Synthesizer>();

    for (const auto &file : files) {
        const bool cantonese = file.find("cantonese") != std::string::npos;
        const auto language = cantonese ? Language::cantonese : Language::mandarin;
        std::ifstream in(file);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", file.c_str());
            return 1;
        }
        Score score;
        std::string line;
        while (std::getline(in, line)) {
            // Blank lines, lines starting with '#', and lines without a tab are skipped and not
            // counted.
            if (line.empty() || line[0] == '#')
                continue;
            const auto tab = line.find('\t');
            if (tab == std::string::npos)
                continue;
            const std::string text = s2t.Convert(line.substr(0, tab));
            const auto ref = parse_reference(line.substr(tab + 1));

            // Only the front-end call is inside this timing; building the spoken text falls
            // outside both timings.
            const auto t0 = Clock::now();
            const auto segments = front_end.segments(language, text);
            score.front_end_ms
                += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            score.chars += utf8::length(text);
            if (synthesizer) {
                const auto spoken = kantova::service::spoken_text(cantonese
                        ? kantova::service::Language::cantonese
                        : kantova::service::Language::mandarin,
                    segments);
                const auto t1 = Clock::now();
                // The sample callback discards the audio, so speech_ms is synthesis time alone.
                synthesizer->synthesize_markup(cantonese ? kantova::service::Language::cantonese
                                                         : kantova::service::Language::mandarin,
                    spoken, [](std::span<const std::int16_t>) {});
                score.speech_ms
                    += std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
            }
            // Flattens every segment's readings into one hypothesis, skipping segments without
            // readings. Number segments feed `hyp_digits` too, and `shown` rebuilds them in the
            // reference's brace notation for the error listing.
            std::vector<std::string> hyp, hyp_digits, want, want_digits;
            std::string shown;
            for (const auto &s : segments) {
                if (s.readings.empty())
                    continue;
                const bool digits = s.kind == Segment::Kind::number;
                shown += digits ? " {" : " ";
                for (std::size_t k = 0; k < s.readings.size(); ++k) {
                    hyp.push_back(s.readings[k]);
                    if (digits)
                        hyp_digits.push_back(s.readings[k]);
                    shown += (k ? " " : "") + s.readings[k];
                }
                if (digits)
                    shown += "}";
            }
            for (const auto &t : ref) {
                want.push_back(t.syllable);
                if (t.digit)
                    want_digits.push_back(t.syllable);
            }
            // `!cantonese` turns on the yao1/yi1 leniency for Mandarin files.
            const auto errors = edit_distance(want, hyp, !cantonese);
            score.syllables += want.size();
            score.syllable_errors += errors;
            score.digits += want_digits.size();
            // Digit errors are a separate distance over the braced syllables only. A digit said
            // outside a number segment therefore counts as missing here.
            score.digit_errors += edit_distance(want_digits, hyp_digits, !cantonese);
            ++score.sentences;
            if (errors == 0 && want.size() == hyp.size())
                ++score.sentences_right;
            else if (show_errors)
                std::printf("  %s\n    want: %s\n    got: %s\n", text.c_str(),
                    line.substr(tab + 1).c_str(), shown.c_str() + 1);
        }
        // Percentage right. Errors are capped at the total, because insertions can push the
        // distance above the syllable count; 3 errors in 200 give 98.5. An empty total gives 100.
        auto pct = [](std::size_t bad, std::size_t all) {
            return all ? 100.0 * (double(all) - double(std::min(bad, all))) / all : 100.0;
        };
        std::printf("%-9s sentences %zu  syllables %.2f%%  sentences %.1f%%  digits %.1f%%",
            cantonese ? "Cantonese" : "Mandarin", score.sentences,
            pct(score.syllable_errors, score.syllables),
            100.0 * score.sentences_right / std::max<std::size_t>(score.sentences, 1),
            pct(score.digit_errors, score.digits));
        // Time is reported per 1000 input characters; the max with 1 keeps an empty file from
        // dividing by zero.
        std::printf("  front-end %.2f ms/1000 chars",
            score.front_end_ms * 1000 / std::max<std::size_t>(score.chars, 1));
        if (synthesizer) {
            std::printf("  espeak-ng %.0f ms/1000 chars (front-end %.2f%% of it)",
                score.speech_ms * 1000 / score.chars, 100 * score.front_end_ms / score.speech_ms);
        }
        std::printf("\n");
        // For bench/figures.sh.
        const char *key = cantonese ? "cantonese" : "mandarin";
        std::printf("RESULT readings_%s_syllables_percent %.2f\n", key,
            pct(score.syllable_errors, score.syllables));
        std::printf("RESULT readings_%s_front_end_ms_per_1000 %.3f\n", key,
            score.front_end_ms * 1000 / std::max<std::size_t>(score.chars, 1));
        if (synthesizer)
            std::printf("RESULT readings_%s_espeak_ms_per_1000 %.3f\n", key,
                score.speech_ms * 1000 / score.chars);
    }
    return 0;
}
