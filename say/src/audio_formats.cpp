/*
 * Converts the service's MP3 bytes to WAV or OGG entirely in memory with libsndfile, and maps
 * format names and file extensions to AudioFormat. Memory and the mem_* callbacks form a virtual
 * file that libsndfile reads from or writes into. convert_audio opens one Memory as the reader
 * over a copy of the MP3 and decodes every sample into a vector. It then opens a second Memory as
 * the writer, at the same rate and channel count. Sndfile closes each handle when it goes out of
 * scope, including on early error returns.
 */
#include "audio_formats.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace kantova::say {

namespace {

// A file in memory for libsndfile: reads from `bytes`, or writes into it (WAV seeks back to fill
// in its header).
struct Memory {
  std::string bytes;
  // Current position in bytes. It may sit past the end after a seek; reads there return nothing,
  // and a write pads the gap with zero bytes.
  sf_count_t at = 0;
};

sf_count_t mem_length(void* user) {
  return static_cast<sf_count_t>(static_cast<Memory*>(user)->bytes.size());
}

sf_count_t mem_seek(sf_count_t offset, int whence, void* user) {
  auto& m = *static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m.bytes.size());
  // Any whence other than SEEK_SET or SEEK_CUR is taken as relative to the end. A target before
  // the start is refused with -1, and the position stays where it was.
  sf_count_t to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? m.at + offset : size + offset;
  if (to < 0) return -1;
  m.at = to;
  return m.at;
}

sf_count_t mem_read(void* out, sf_count_t count, void* user) {
  auto& m = *static_cast<Memory*>(user);
  const auto size = static_cast<sf_count_t>(m.bytes.size());
  // Clamped to what is left: with 10 bytes, at 8 and a count of 4 gives 2, and at 12 gives 0
  // instead of a negative count.
  const auto n = std::max<sf_count_t>(0, std::min(count, size - m.at));
  if (n > 0) std::memcpy(out, m.bytes.data() + m.at, static_cast<std::size_t>(n));
  m.at += n;
  return n;
}

sf_count_t mem_write(const void* in, sf_count_t count, void* user) {
  auto& m = *static_cast<Memory*>(user);
  const auto end = static_cast<std::size_t>(m.at + count);
  if (m.bytes.size() < end) m.bytes.resize(end);
  std::memcpy(m.bytes.data() + m.at, in, static_cast<std::size_t>(count));
  m.at += count;
  return count;
}

sf_count_t mem_tell(void* user) { return static_cast<Memory*>(user)->at; }

SF_VIRTUAL_IO memory_io() { return {mem_length, mem_seek, mem_read, mem_write, mem_tell}; }

struct CloseSndfile {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using Sndfile = std::unique_ptr<SNDFILE, CloseSndfile>;

}  // namespace

std::optional<AudioFormat> parse_format(std::string_view name) {
  std::string lower(name);
  // Lowercasing is ASCII-only, so "WAV" and "Wav" both give wav, while other bytes pass unchanged.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower == "mp3") return AudioFormat::mp3;
  if (lower == "wav") return AudioFormat::wav;
  if (lower == "ogg") return AudioFormat::ogg;
  return std::nullopt;
}

std::optional<AudioFormat> format_of(const std::filesystem::path& path) {
  const auto ext = path.extension().string();
  // The extension includes its dot, so fewer than two characters means no extension or a bare dot;
  // "x.OGG" gives ".OGG" and then ogg.
  if (ext.size() < 2) return std::nullopt;
  return parse_format(std::string_view(ext).substr(1));
}

std::string_view extension_of(AudioFormat format) {
  switch (format) {
    case AudioFormat::mp3: return ".mp3";
    case AudioFormat::wav: return ".wav";
    case AudioFormat::ogg: return ".ogg";
  }
  // Reached only for a value outside the three enumerators.
  return ".mp3";
}

std::variant<std::string, ConvertError> convert_audio(const std::string& mp3, AudioFormat format) {
  if (format == AudioFormat::mp3) return mp3;
  auto io = memory_io();
  Memory in{mp3, 0};
  SF_INFO info{};
  Sndfile reader(sf_open_virtual(&io, SFM_READ, &info, &in));
  if (!reader) return ConvertError{std::string("cannot decode the service's MP3: ") + sf_strerror(nullptr)};
  std::vector<short> samples;
  // Each read takes 4096 frames. sf_read_short counts interleaved samples, so the buffer holds
  // 4096 times the channel count, with at least one channel assumed.
  std::vector<short> buffer(4096 * static_cast<std::size_t>(std::max(1, info.channels)));
  for (sf_count_t n;
       (n = sf_read_short(reader.get(), buffer.data(), static_cast<sf_count_t>(buffer.size()))) > 0;)
    samples.insert(samples.end(), buffer.begin(), buffer.begin() + n);

  SF_INFO out_info{};
  out_info.samplerate = info.samplerate;
  out_info.channels = info.channels;
  out_info.format =
      format == AudioFormat::wav ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  Memory out;
  {
    // The writer lives in this block so that it is closed, and the file finished, before the bytes
    // are moved out below.
    Sndfile writer(sf_open_virtual(&io, SFM_WRITE, &out_info, &out));
    if (!writer) return ConvertError{std::string("cannot encode the audio: ") + sf_strerror(nullptr)};
    if (format == AudioFormat::ogg) {
      // Speech at a modest quality is plenty and keeps the file small.
      double quality = 0.3;
      sf_command(writer.get(), SFC_SET_VBR_ENCODING_QUALITY, &quality, sizeof quality);
    }
    // A short write counts as failure; the error text then comes from the open writer.
    if (sf_write_short(writer.get(), samples.data(), static_cast<sf_count_t>(samples.size())) !=
        static_cast<sf_count_t>(samples.size()))
      return ConvertError{std::string("cannot encode the audio: ") + sf_strerror(writer.get())};
  }
  return std::move(out.bytes);
}

}  // namespace kantova::say
