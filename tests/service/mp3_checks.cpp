/*
 * Checks the MP3 bytes the service produces and decodes them for measurement. One family of checks
 * walks an optional ID3v2 tag and then the MPEG audio frame headers after it. From that walk it
 * judges whether a file is whole, compares a streamed copy with the finished one, and reads text
 * frames out of the tag. frame_at is the single header parser every frame walk goes through, and
 * id3v2_size gives the offset where each walk starts. decode_mp3 runs mpg123 into a WAV file and
 * reads its PCM samples back, and Audio::rms and median_f0 measure those samples.
 */
#include "mp3_checks.hpp"

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "service_process.hpp"

namespace kantova::testing {

// Root mean square over every sample, with all interleaved channels treated alike; an empty clip
// returns 0 rather than dividing by zero.
double Audio::rms() const {
  if (samples.empty()) return 0;
  double sum = 0;
  for (auto s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

// By autocorrelation over the loud frames.
double median_f0(const Audio& a) {
  // Frames are 1024 samples and do not overlap; lags run from sample_rate/600 to sample_rate/30,
  // so at 24000 Hz they are 40..800, covering pitches from 600 Hz down to 30 Hz.
  const std::size_t frame = 1024;
  const int min_lag = a.sample_rate / 600, max_lag = a.sample_rate / 30;
  std::vector<double> found;
  // Frames quieter than half the whole clip's RMS are skipped as unvoiced.
  const double loud = a.rms() * 0.5;
  // The bound leaves max_lag samples after each frame so the lagged reads stay inside the buffer;
  // a clip shorter than frame + max_lag gives no frames and returns 0.
  for (std::size_t at = 0; at + frame + max_lag < a.samples.size(); at += frame) {
    double energy = 0;
    for (std::size_t i = 0; i < frame; ++i) energy += double(a.samples[at + i]) * a.samples[at + i];
    if (std::sqrt(energy / frame) < loud) continue;
    int best_lag = 0;
    double best = 0;
    for (int lag = min_lag; lag <= max_lag; ++lag) {
      double sum = 0, e2 = 0;
      for (std::size_t i = 0; i < frame; ++i) {
        sum += double(a.samples[at + i]) * a.samples[at + i + lag];
        e2 += double(a.samples[at + i + lag]) * a.samples[at + i + lag];
      }
      // Correlation is normalised by both windows' energies, so r is at most 1; the +1 keeps the
      // divisor nonzero when the lagged window is silent.
      const double r = sum / std::sqrt(energy * e2 + 1);
      if (r > best) {
        best = r;
        best_lag = lag;
      }
    }
    // Only a clear peak counts, and best_lag is then nonzero; pitch is rate over lag, e.g. 24000 /
    // 160 = 150 Hz.
    if (best > 0.5) found.push_back(double(a.sample_rate) / best_lag);
  }
  if (found.empty()) return 0;
  // nth_element places the middle value at size/2; with an even count this is the upper of the two
  // middle values.
  std::nth_element(found.begin(), found.begin() + found.size() / 2, found.end());
  return found[found.size() / 2];
}

namespace {

// Callers must ensure four bytes exist from at; le32 reads little-endian, be32 big-endian.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) |
         std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8 |
         std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16 |
         std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24;
}

std::uint32_t be32(const std::string& b, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(b[at])) << 24 |
         std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8 |
         std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}

// Each byte carries only its low 7 bits, e.g. bytes 00 00 02 01 give (2 << 7) | 1 = 257.
std::uint32_t syncsafe(const std::string& b, std::size_t at) {
  return std::uint32_t(b[at] & 0x7F) << 21 | std::uint32_t(b[at + 1] & 0x7F) << 14 |
         std::uint32_t(b[at + 2] & 0x7F) << 7 | std::uint32_t(b[at + 3] & 0x7F);
}

// Returns the offset just past the tag: the 10-byte header, the syncsafe body size from bytes
// 6..9, and 10 more when flag 0x10 in byte 5 marks a footer; 0 when there is no tag, so frame
// walks start at the file's first byte.
std::size_t id3v2_size(const std::string& b) {
  if (b.size() < 10 || b.compare(0, 3, "ID3") != 0) return 0;
  return 10 + syncsafe(b, 6) + ((b[5] & 0x10) ? 10 : 0);
}

struct FrameHeader {
  std::size_t length;
  std::size_t side_info;
};

// Returns nothing unless the 11 sync bits are set and the header is Layer III with a usable
// version, bitrate index and sample-rate index.
std::optional<FrameHeader> frame_at(const std::string& b, std::size_t at) {
  if (at + 4 > b.size()) return std::nullopt;
  const auto h = be32(b, at);
  if ((h >> 21) != 0x7FF) return std::nullopt;
  const int version = (h >> 19) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const int layer = (h >> 17) & 3;    // 1: layer III
  const int bitrate_index = (h >> 12) & 0xF;
  const int rate_index = (h >> 10) & 3;
  const int padding = (h >> 9) & 1;
  const bool mono = ((h >> 6) & 3) == 3;
  if (version == 1 || layer != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
    return std::nullopt;
  static constexpr int br_v1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
  static constexpr int br_v2[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
  static constexpr int rates[] = {44100, 48000, 32000};
  // The rate table is for MPEG-1; MPEG-2 halves it and MPEG-2.5 quarters it, e.g. index 0 gives
  // 44100 / 2 = 22050.
  const int rate = rates[rate_index] / (version == 3 ? 1 : version == 2 ? 2 : 4);
  const int kbps = version == 3 ? br_v1[bitrate_index] : br_v2[bitrate_index];
  // Frame length in bytes, e.g. MPEG-1 at 128 kbps and 44100 Hz: 144 * 128000 / 44100 = 417 with
  // integer division, 418 with padding.
  const std::size_t length = std::size_t((version == 3 ? 144 : 72) * kbps * 1000 / rate + padding);
  // The side information follows the 4-byte header; mp3_is_complete looks for the Info/Xing tag
  // right after it.
  const std::size_t side = version == 3 ? (mono ? 17 : 32) : (mono ? 9 : 17);
  return FrameHeader{length, side};
}

// Reads 16-bit units from at up to end, stopping at a zero unit; a trailing odd byte is ignored. A
// high surrogate followed by another unit is combined with it, e.g. D83D DE00 gives 0x10000 +
// (0x3D << 10) + 0x200 = 0x1F600, which is written as four UTF-8 bytes.
std::string utf16_to_utf8(const std::string& b, std::size_t at, std::size_t end, bool big_endian) {
  std::u32string cps;
  for (std::size_t i = at; i + 1 < end; i += 2) {
    const auto lo = static_cast<unsigned char>(b[i]), hi = static_cast<unsigned char>(b[i + 1]);
    char32_t u = big_endian ? (lo << 8 | hi) : (hi << 8 | lo);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < end) {
      const auto lo2 = static_cast<unsigned char>(b[i + 2]), hi2 = static_cast<unsigned char>(b[i + 3]);
      const char32_t u2 = big_endian ? (lo2 << 8 | hi2) : (hi2 << 8 | lo2);
      u = 0x10000 + ((u - 0xD800) << 10) + (u2 - 0xDC00);
      i += 2;
    }
    cps.push_back(u);
  }
  std::string out;
  for (char32_t c : cps) {
    if (c < 0x80) {
      out.push_back(char(c));
    } else if (c < 0x800) {
      out.push_back(char(0xC0 | (c >> 6)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(char(0xE0 | (c >> 12)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    } else {
      out.push_back(char(0xF0 | (c >> 18)));
      out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(char(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Text after an encoding byte, up to end (or the first terminator when stop_at_nul).
std::string decode_id3_string(const std::string& b, std::size_t at, std::size_t end,
                              std::size_t* next = nullptr) {
  // Encodings 0 and 3 are single-byte text ended by one NUL; 1 is UTF-16 with a byte-order mark
  // and 2 is big-endian UTF-16, both ended by two zero bytes.
  const int encoding = b[at];
  std::size_t i = at + 1;
  std::size_t stop = end;
  std::string out;
  if (encoding == 0 || encoding == 3) {
    const auto nul = b.find('\0', i);
    // A NUL past end is ignored; next points just past the terminator so a caller can read the
    // string that follows.
    stop = (nul == std::string::npos || nul > end) ? end : nul;
    out = b.substr(i, stop - i);  // latin-1 only ever holds ASCII here
    if (next) *next = std::min(end, stop + 1);
    return out;
  }
  // The UTF-16 terminator is searched only at even offsets from the text start.
  for (stop = i; stop + 1 < end && !(b[stop] == 0 && b[stop + 1] == 0); stop += 2) {
  }
  bool big = encoding == 2;
  std::size_t from = i;
  // A mark of FE selects big-endian and anything else little-endian; the two mark bytes are
  // skipped only when at least two bytes precede the terminator.
  if (encoding == 1 && stop - i >= 2) {
    big = static_cast<unsigned char>(b[i]) == 0xFE;
    from += 2;
  }
  if (next) *next = std::min(end, stop + 2);
  return utf16_to_utf8(b, from, stop, big);
}

}  // namespace

// Walks frames from offset 10. Each has a 10-byte header of id, size and flags, with a syncsafe
// size from major version 4 and a plain big-endian size before it. A zero byte where an id would
// start ends the walk as padding, and a frame that runs past the tag gives nothing.
std::optional<std::string> id3_text(const std::string& b, std::string_view frame_id) {
  const auto tag_end = id3v2_size(b);
  if (tag_end == 0 || tag_end > b.size()) return std::nullopt;
  const int major = b[3];
  for (std::size_t at = 10; at + 10 <= tag_end && b[at] != 0;) {
    const auto id = b.substr(at, 4);
    const std::size_t size = major >= 4 ? syncsafe(b, at + 4) : be32(b, at + 4);
    const std::size_t body = at + 10, end = body + size;
    if (end > tag_end) return std::nullopt;
    if (id == frame_id) {
      // A comment body is encoding byte, 3-byte language, description, text. The language is cut
      // out and the encoding byte kept in front, so decode_id3_string can skip the description and
      // report where the text starts. The text is then decoded with the same encoding byte put in
      // front of it.
      if (id == "COMM") {
        // encoding, language, description, text
        std::string framed;
        framed.push_back(b[body]);
        framed += b.substr(body + 4, size - 4);
        std::size_t next = 0;
        decode_id3_string(framed, 0, framed.size(), &next);
        std::string rest(1, b[body]);
        rest += framed.substr(next);
        return decode_id3_string(rest, 0, rest.size());
      }
      return decode_id3_string(b, body, end);
    }
    at = end;
  }
  return std::nullopt;
}

// The first frame must hold an Info or Xing tag whose flags have both bit 0 (frame count) and bit
// 1 (byte count) set. Every frame after it must then parse and end exactly at the file's end.
bool mp3_is_complete(const std::string& b) {
  std::size_t at = id3v2_size(b);
  const auto first = frame_at(b, at);
  if (!first) return false;
  const std::size_t tag_at = at + 4 + first->side_info;
  if (tag_at + 16 > b.size()) return false;
  const auto marker = b.substr(tag_at, 4);
  if (marker != "Info" && marker != "Xing") return false;
  const auto flags = be32(b, tag_at + 4);
  if ((flags & 3) != 3) return false;
  const std::uint32_t frames = be32(b, tag_at + 8);
  const std::uint32_t stream_bytes = be32(b, tag_at + 12);

  const std::size_t stream_start = at;
  std::size_t counted = 0;
  while (at < b.size()) {
    const auto f = frame_at(b, at);
    if (!f || at + f->length > b.size()) return false;
    at += f->length;
    ++counted;
  }
  // The Info frame counts neither itself among the frames nor the tag among the bytes.
  return at == b.size() && b.size() - stream_start == stream_bytes && counted == frames + 1;
}

// At least two frames are required, so a file holding only the placeholder frame does not pass.
bool mp3_frames_whole(const std::string& b) {
  std::size_t at = id3v2_size(b);
  std::size_t frames = 0;
  while (at < b.size()) {
    const auto f = frame_at(b, at);
    if (!f || at + f->length > b.size()) return false;
    at += f->length;
    ++frames;
  }
  return frames > 1 && at == b.size();
}

// Both files must be the same size. The streamed copy may differ only inside the first frame's
// body: the tag and the first frame's 4-byte header must match, and so must every byte from the
// second frame on.
bool same_file_as_streamed(const std::string& finished, const std::string& streamed) {
  if (!mp3_is_complete(finished) || !mp3_frames_whole(streamed) || finished.size() != streamed.size())
    return false;
  const std::size_t at = id3v2_size(finished);
  const auto first = frame_at(finished, at);
  if (!first || finished.compare(0, at + 4, streamed, 0, at + 4) != 0) return false;
  const std::size_t rest = at + first->length;
  return finished.compare(rest, std::string::npos, streamed, rest, std::string::npos) == 0;
}

// Writes the bytes into a temporary directory and runs mpg123 quietly with -w to produce a WAV
// file, with stderr discarded; a nonzero exit status gives nothing.
std::optional<Audio> decode_mp3(const std::string& bytes) {
  TempDir tmp;
  const auto in = tmp.path() / "in.mp3";
  const auto out = tmp.path() / "out.wav";
  std::ofstream(in, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string cmd =
      std::string(MPG123_PATH) + " -q -w '" + out.string() + "' '" + in.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  const auto wav = read_file(out);
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0 || wav.compare(8, 4, "WAVE") != 0)
    return std::nullopt;
  Audio audio;
  // Walks RIFF chunks after the 12-byte header. From "fmt " it takes the channel count (bytes
  // 2..3) and sample rate (bytes 4..7). At "data" it returns, so if no "fmt " chunk came first,
  // sample_rate stays 0 and seconds() returns 0.
  for (std::size_t at = 12; at + 8 <= wav.size();) {
    const auto id = wav.substr(at, 4);
    std::size_t size = le32(wav, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      audio.channels = static_cast<unsigned char>(wav[body + 2]) | static_cast<unsigned char>(wav[body + 3])
                                                                       << 8;
      audio.sample_rate = static_cast<int>(le32(wav, body + 4));
    } else if (id == "data") {
      // The declared size is cut to the bytes actually present, and an odd trailing byte is
      // dropped by size / 2; the bytes are copied straight into int16_t samples in the host's byte
      // order.
      size = std::min(size, wav.size() - body);
      audio.samples.resize(size / 2);
      std::memcpy(audio.samples.data(), wav.data() + body, audio.samples.size() * 2);
      return audio;
    }
    // Chunks are padded to an even length, so an odd size skips one extra byte.
    at = body + size + (size & 1);
  }
  return std::nullopt;
}

}  // namespace kantova::testing
