// What each output format of kantova-say costs: milliseconds to encode one minute of speech.
// MP3 is the service's own encoding from the synthesised samples; WAV and OGG are made by
// kantova-say from that MP3 (their time includes decoding it).
// Usage: formats_bench [runs]   prints "name value" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio_formats.hpp"
#include "kantova/service/mp3_encoder.hpp"
#include "kantova/service/synthesizer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Takes the upper middle on an even count; runs is at least 1, so the vector is never empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    kantova::service::Synthesizer synthesizer;
    const int rate = synthesizer.sample_rate();
    std::vector<std::int16_t> samples;
    // Synthesises the same two sentences over and over until at least 60 s of samples exist at the
    // synthesiser's rate. The last piece overshoots, so `minutes` is a little over 1, and every
    // time below is divided by it. For example, 63 s is 1.05 minutes, so 105 ms becomes 100 ms per
    // minute.
    while (samples.size() < static_cast<std::size_t>(rate) * 60) {
        synthesizer.synthesize_markup(kantova::Language::mandarin,
            "<speak> jin1 tian1 tian1 qi4 hen3 hao3 。 wo3 men5 yi4 qi3 qu4 gong1 yuan2 san4 bu4 "
            "ba5 。 </speak>",
            [&](std::span<const std::int16_t> piece) {
                samples.insert(samples.end(), piece.begin(), piece.end());
            });
    }
    const double minutes = double(samples.size()) / rate / 60;
    std::string mp3;
    std::vector<double> mp3_ms, wav_ms, ogg_ms;
    std::size_t wav_bytes = 0, ogg_bytes = 0;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        // The MP3 is made again each run; the last one is kept for its size and as the input of
        // the conversions.
        mp3 = kantova::service::encode_mp3(samples, rate, "", kantova::Language::mandarin);
        mp3_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - t).count() / minutes);
        // Each run decodes the same MP3 into WAV and OGG and times them separately, so their times
        // include the decoding.
        for (const auto format : {kantova::say::AudioFormat::wav, kantova::say::AudioFormat::ogg}) {
            t = Clock::now();
            const auto out = kantova::say::convert_audio(mp3, format);
            const double ms
                = std::chrono::duration<double, std::milli>(Clock::now() - t).count() / minutes;
            // The conversion yields a string of bytes on success; anything else ends the bench
            // with status 1.
            if (!std::holds_alternative<std::string>(out))
                return std::fprintf(stderr, "conversion failed\n"), 1;
            (format == kantova::say::AudioFormat::wav ? wav_ms : ogg_ms).push_back(ms);
            (format == kantova::say::AudioFormat::wav ? wav_bytes : ogg_bytes)
                = std::get<std::string>(out).size();
        }
    }
    std::printf("audio_minutes %.2f\n", minutes);
    std::printf("mp3_encode_ms_per_min %.1f\n", median(mp3_ms));
    std::printf("wav_from_mp3_ms_per_min %.1f\n", median(wav_ms));
    std::printf("ogg_from_mp3_ms_per_min %.1f\n", median(ogg_ms));
    // Sizes are from the last run, scaled to one minute of audio in KiB.
    std::printf("mp3_kb_per_min %.0f\n", double(mp3.size()) / 1024 / minutes);
    std::printf("wav_kb_per_min %.0f\n", double(wav_bytes) / 1024 / minutes);
    std::printf("ogg_kb_per_min %.0f\n", double(ogg_bytes) / 1024 / minutes);
    return 0;
}
