#pragma once
// MP3 checks for the service tests: decoding through mpg123, frame and tag checks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kantova::testing {

struct Audio {
  int sample_rate = 0;
  int channels = 0;
  std::vector<std::int16_t> samples;
  double seconds() const { return sample_rate ? double(samples.size()) / channels / sample_rate : 0; }
  double rms() const;
};

// The voice's median fundamental in Hz (0 when nothing is voiced).
double median_f0(const Audio& a);

// Decodes with mpg123; nothing when mpg123 reports an error.
std::optional<Audio> decode_mp3(const std::string& bytes);

// True when the file ends exactly where its Info frame says the stream ends, and every frame
// header in between is intact: a cut or padded file fails.
bool mp3_is_complete(const std::string& bytes);

// A file as streamed while it was made: the tag, then intact frames to the very end. Its first
// frame is a placeholder where the finished file has its Info frame.
bool mp3_frames_whole(const std::string& bytes);

// True when streamed is the finished file as it was sent before its end was known: the same
// bytes but for the first frame, which the finished file fills with its Info frame.
bool same_file_as_streamed(const std::string& finished, const std::string& streamed);

// ID3v2 text frame (e.g. "TIT2", "TLAN") as UTF-8; for "COMM" the comment text.
std::optional<std::string> id3_text(const std::string& bytes, std::string_view frame_id);

}  // namespace kantova::testing
