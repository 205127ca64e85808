// Synthesises the start-up chime and writes it as an MP3.
// Usage: make-chime <output.mp3>
//
// A soft rising C–E–G bell: each note is a few partials with their own
// exponential decay, so the upper partials die first and the tail is warm.
// Everything is deterministic, so a rebuild gives the same bytes.

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kRate = 44100;
constexpr double kLength = 1.3; // seconds
constexpr double kAttack = 0.008; // a raised-cosine onset; a hard start clicks
constexpr double kFadeOut = 0.25; // the tail reaches exact silence at the end
constexpr double kPeak = 0.45; // about -7 dBFS: audible, never startling

struct Partial {
    double ratio; // to the note's fundamental
    double gain;
    double decay; // time constant, seconds
};

// Slightly inharmonic upper partial and a faint detuned twin give the bell its
// shimmer without sounding like an alarm.
constexpr Partial kPartials[] = {
    {1.000, 1.00, 0.45},
    {1.004, 0.25, 0.40},
    {2.000, 0.30, 0.22},
    {3.010, 0.10, 0.12},
    {4.160, 0.05, 0.07},
};

struct Note {
    double onset; // seconds
    double freq; // Hz
    double gain;
    double sustain; // scales the decay of every partial
};

constexpr Note kNotes[] = {
    {0.00, 523.25, 0.80, 0.9}, // C5
    {0.12, 659.26, 0.70, 1.0}, // E5
    {0.24, 783.99, 0.85, 1.4}, // G5 rings longest and carries the tail
};

std::vector<float> synthesise()
{
    const auto total = static_cast<std::size_t>(std::lround(kLength * kRate));
    std::vector<double> mix(total, 0.0);
    constexpr double twoPi = 2.0 * std::numbers::pi;

    for (const Note &note : kNotes) {
        const auto start = static_cast<std::size_t>(std::lround(note.onset * kRate));
        for (std::size_t i = start; i < total; ++i) {
            const double t = static_cast<double>(i - start) / kRate;
            double v = 0.0;
            for (const Partial &p : kPartials) {
                const double f = note.freq * p.ratio;
                if (f >= kRate / 2.0)
                    continue;
                v += p.gain * std::exp(-t / (p.decay * note.sustain)) * std::sin(twoPi * f * t);
            }
            const double attack
                = t < kAttack ? 0.5 - 0.5 * std::cos(std::numbers::pi * t / kAttack) : 1.0;
            mix[i] += note.gain * attack * v;
        }
    }

    const auto fadeLen = static_cast<std::size_t>(std::lround(kFadeOut * kRate));
    for (std::size_t k = 0; k < fadeLen && k < total; ++k) {
        const double x = static_cast<double>(k) / static_cast<double>(fadeLen);
        mix[total - 1 - k] *= 0.5 - 0.5 * std::cos(std::numbers::pi * x);
    }

    double peak = 0.0;
    for (double v : mix)
        peak = std::max(peak, std::abs(v));
    const double scale = peak > 0.0 ? kPeak / peak : 0.0;

    std::vector<float> out(total);
    std::transform(mix.begin(), mix.end(), out.begin(),
        [scale](double v) { return static_cast<float>(v * scale); });
    return out;
}

struct LameHandle {
    lame_t gf = lame_init();
    ~LameHandle()
    {
        if (gf)
            lame_close(gf);
    }
    LameHandle() = default;
    LameHandle(const LameHandle &) = delete;
    LameHandle &operator=(const LameHandle &) = delete;
};

bool encode(const std::vector<float> &pcm, std::vector<unsigned char> &mp3, std::string &error)
{
    LameHandle lame;
    if (!lame.gf) {
        error = "cannot initialise the MP3 encoder";
        return false;
    }
    lame_set_in_samplerate(lame.gf, kRate);
    lame_set_out_samplerate(lame.gf, kRate);
    lame_set_num_channels(lame.gf, 1);
    lame_set_mode(lame.gf, MONO);
    lame_set_VBR(lame.gf, vbr_default);
    lame_set_VBR_quality(lame.gf, 2.0f);
    lame_set_quality(lame.gf, 2);
    // The LAME tag carries the encoder delay and padding, so players that honour
    // it (GStreamer, mpg123) play exactly the synthesised length.
    lame_set_bWriteVbrTag(lame.gf, 1);
    lame_set_write_id3tag_automatic(lame.gf, 0);
    if (lame_init_params(lame.gf) < 0) {
        error = "the MP3 encoder rejected its parameters";
        return false;
    }

    const int n = static_cast<int>(pcm.size());
    mp3.assign(static_cast<std::size_t>(n) * 5 / 4 + 7200 + 16384, 0);
    const int written = lame_encode_buffer_ieee_float(
        lame.gf, pcm.data(), pcm.data(), n, mp3.data(), static_cast<int>(mp3.size()));
    if (written < 0) {
        error = "MP3 encoding failed (" + std::to_string(written) + ")";
        return false;
    }
    const int flushed
        = lame_encode_flush(lame.gf, mp3.data() + written, static_cast<int>(mp3.size()) - written);
    if (flushed < 0) {
        error = "MP3 flush failed (" + std::to_string(flushed) + ")";
        return false;
    }
    mp3.resize(static_cast<std::size_t>(written + flushed));

    // The encoder left a placeholder frame at the start; put the final tag there.
    std::vector<unsigned char> tag(4096);
    const std::size_t tagSize = lame_get_lametag_frame(lame.gf, tag.data(), tag.size());
    if (tagSize > tag.size() || tagSize > mp3.size()) {
        error = "MP3 tag frame does not fit";
        return false;
    }
    std::copy_n(tag.begin(), tagSize, mp3.begin());
    return true;
}

// Writes next to the target and renames, so an interrupted build never leaves
// a truncated sound that a later build would take as up to date.
bool writeAtomically(
    const std::filesystem::path &path, const std::vector<unsigned char> &bytes, std::string &error)
{
    std::filesystem::path tmp = path;
    tmp += ".part";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(tmp, ignored);
            error = "cannot write " + tmp.string();
            return false;
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        error = "cannot replace " + path.string();
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.mp3>\n", argc > 0 ? argv[0] : "make-chime");
        return 2;
    }
    std::vector<unsigned char> mp3;
    std::string error;
    if (!encode(synthesise(), mp3, error) || !writeAtomically(argv[1], mp3, error)) {
        std::fprintf(stderr, "make-chime: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
