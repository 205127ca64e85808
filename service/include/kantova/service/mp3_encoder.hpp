#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kantova/service/form.hpp"

namespace kantova::service {

inline constexpr std::size_t id3_title_max_chars = 200;

// Mono MP3 at the input rate, with an ID3v2 tag whose title is the spoken text (cut at
// 200 characters) and which names the language, and an Info frame that gives players the exact
// length. Samples can be fed as they are made. Throws std::runtime_error on encoder failure.
class Mp3Stream {
 public:
  Mp3Stream(int sample_rate, std::string_view utf8_text, Language language);
  ~Mp3Stream();
  Mp3Stream(const Mp3Stream&) = delete;
  Mp3Stream& operator=(const Mp3Stream&) = delete;

  void feed(std::span<const std::int16_t> samples);
  // The bytes made since the last take(), the tag first: for sending the file while it grows.
  std::string take();

  // The end of a file sent with take(): its last bytes, and the Info frame that belongs at
  // info_offset, over the placeholder frame sent first. Players cope without it, so a file
  // streamed before its end is known simply keeps the placeholder.
  struct Ending {
    std::string tail;
    std::string info;
    std::size_t info_offset = 0;
  };
  Ending finish_stream();

  // The whole file, when nothing was taken. The stream is spent afterwards.
  std::string finish();

 private:
  struct Lame;
  std::unique_ptr<Lame> lame_;
  std::string out_;
  std::size_t taken_ = 0;  // bytes handed out by take()
  std::size_t frames_at_ = 0;
};

std::string encode_mp3(std::span<const std::int16_t> samples, int sample_rate, std::string_view utf8_text,
                       Language language);

}  // namespace kantova::service
