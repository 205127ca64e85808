/*
 * Encodes 16-bit mono PCM into constant-bitrate MP3 with LAME, preceded by an ID3v2 tag that holds
 * the text as title, a language code and a language comment. The constructor configures LAME and
 * places the tag at the start of the output; feed appends encoded frames; take hands out what has
 * built up so far, so the file can be streamed. finish_stream flushes LAME and returns the tail
 * plus the Info frame and the absolute offset where it belongs. finish patches the frame in
 * itself, so it only works when nothing was taken; encode_mp3 runs the whole sequence for one
 * buffer.
 */
#include "kantova/service/mp3_encoder.hpp"

#include <lame/lame.h>

#include "kantova/utf8.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kantova::service {

namespace {

// The lowest rate at 22 kHz whose first frame still holds the Info tag.
constexpr int bitrate_kbps = 64;
// Samples per LAME call. The scratch buffer is 1.25 × this plus 7200 bytes: 10240 + 7200 = 17440
// bytes.
constexpr std::size_t chunk_samples = 8192;

struct LameDeleter {
  void operator()(lame_global_flags* gfp) const { lame_close(gfp); }
};

// LAME's UTF-16 tag calls want a byte-order mark and a terminating zero.
std::vector<unsigned short> utf16_with_bom(std::string_view utf8, std::size_t max_chars) {
  // Stops after max_chars code points. Code points from U+10000 become surrogate pairs: U+20000
  // minus 0x10000 is 0x10000, giving D840 then DC00.
  std::vector<unsigned short> out{0xFEFF};
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size() && chars < max_chars; ++chars) {
    char32_t cp = utf8::next(utf8, i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<unsigned short>(cp));
    }
  }
  out.push_back(0);
  return out;
}

}  // namespace

// Owns the LAME handle, closed by lame_close, and the scratch buffer that each encode call writes
// into before its bytes are copied to out_.
struct Mp3Stream::Lame {
  std::unique_ptr<lame_global_flags, LameDeleter> gfp;
  std::vector<unsigned char> buf;
};

Mp3Stream::Mp3Stream(int sample_rate, std::string_view utf8_text, Language language)
    : lame_(std::make_unique<Lame>()) {
  lame_->gfp.reset(lame_init());
  if (!lame_->gfp) throw std::runtime_error("LAME failed to start");
  auto* g = lame_->gfp.get();
  lame_set_num_channels(g, 1);
  lame_set_mode(g, MONO);
  lame_set_in_samplerate(g, sample_rate);
  lame_set_out_samplerate(g, sample_rate);
  lame_set_brate(g, bitrate_kbps);
  lame_set_VBR(g, vbr_off);
  lame_set_quality(g, 5);
  // Asked for even at a constant bitrate so that LAME keeps the first audio frame as room for the
  // Info frame patched in at the end.
  lame_set_bWriteVbrTag(g, 1);
  // The tag is fetched by hand below, so LAME must not write it into the audio stream itself.
  lame_set_write_id3tag_automatic(g, 0);

  id3tag_init(g);
  id3tag_v2_only(g);
  // No padding, so the tag's size is exactly its frames and the audio starts right after it.
  id3tag_set_pad(g, 0);
  const auto title = utf16_with_bom(utf8_text, id3_title_max_chars);
  id3tag_set_textinfo_utf16(g, "TIT2", title.data());
  id3tag_set_textinfo_latin1(g, "TLAN", language == Language::mandarin ? "cmn" : "yue");
  const auto desc = utf16_with_bom("language", 100);
  const auto lang_name =
      utf16_with_bom(language == Language::mandarin ? "普通话 (Mandarin)" : "粤语 (Cantonese)", 100);
  id3tag_set_comment_utf16(g, "chi", desc.data(), lang_name.data());

  if (lame_init_params(g) < 0) throw std::runtime_error("LAME rejected its parameters");

  // First called with no buffer to learn the size, then again to fill out_. The tag's length is
  // also where the first audio frame, and so the Info frame, begins.
  const auto tag_size = lame_get_id3v2_tag(g, nullptr, 0);
  out_.resize(tag_size);
  if (tag_size > 0) lame_get_id3v2_tag(g, reinterpret_cast<unsigned char*>(out_.data()), tag_size);
  frames_at_ = out_.size();
  lame_->buf.resize(chunk_samples * 5 / 4 + 7200);
}

Mp3Stream::~Mp3Stream() = default;

void Mp3Stream::feed(std::span<const std::int16_t> samples) {
  auto* g = lame_->gfp.get();
  auto& buf = lame_->buf;
  for (std::size_t off = 0; off < samples.size(); off += chunk_samples) {
    const auto n = std::min(chunk_samples, samples.size() - off);
    const int got = lame_encode_buffer(g, samples.data() + off, nullptr, static_cast<int>(n), buf.data(),
                                       static_cast<int>(buf.size()));
    if (got < 0) throw std::runtime_error("LAME failed to encode");
    out_.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(got));
  }
}

// taken_ counts every byte handed out, so offsets such as frames_at_ stay absolute within the
// whole file.
std::string Mp3Stream::take() {
  taken_ += out_.size();
  return std::exchange(out_, std::string());
}

Mp3Stream::Ending Mp3Stream::finish_stream() {
  auto* g = lame_->gfp.get();
  auto& buf = lame_->buf;
  const int tail = lame_encode_flush(g, buf.data(), static_cast<int>(buf.size()));
  if (tail < 0) throw std::runtime_error("LAME failed to flush");
  out_.append(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(tail));

  Ending ending;
  // The first frame is a placeholder for the Info frame.
  unsigned char info[2880];
  const auto info_size = lame_get_lametag_frame(g, info, sizeof info);
  // The frame is kept only if the bytes it would overwrite have been produced: frames_at_ plus its
  // size must not exceed all output so far. Otherwise info stays empty and the placeholder
  // remains.
  if (info_size > 0 && info_size <= sizeof info && frames_at_ + info_size <= taken_ + out_.size()) {
    ending.info.assign(reinterpret_cast<const char*>(info), info_size);
    ending.info_offset = frames_at_;
  }
  ending.tail = take();
  return ending;
}

std::string Mp3Stream::finish() {
  // The patch is made in memory, so the whole file, tag included, must still be in out_.
  if (taken_ != 0) throw std::logic_error("finish() after take()");
  auto ending = finish_stream();
  auto& file = ending.tail;
  // Overwrites the placeholder frame byte for byte; the file's length does not change.
  if (!ending.info.empty()) file.replace(ending.info_offset, ending.info.size(), ending.info);
  return std::move(file);
}

std::string encode_mp3(std::span<const std::int16_t> samples, int sample_rate, std::string_view utf8_text,
                       Language language) {
  Mp3Stream stream(sample_rate, utf8_text, language);
  stream.feed(samples);
  return stream.finish();
}

}  // namespace kantova::service
