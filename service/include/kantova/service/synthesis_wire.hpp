#pragma once
// What the service and its synthesis processes say to each other over their socket.
//
// The child is the service's own program started with worker_flag, its socket at child_fd. Every
// message is a MessageHead and `bytes` of payload, except a job, which is a JobHead followed by
// the spoken SSML and the text as sent. The child says hello (payload: its sample rate, int32),
// then per job sends marks and PCM in the order espeak-ng makes them, and ends the job with done,
// over_budget or failed (payload: the reason). Both sides run the same binary, so the structs go
// as they are in memory.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kantova/service/form.hpp"
#include "kantova/service/synthesis_budget.hpp"

namespace kantova::service::wire {

inline constexpr std::string_view worker_flag = "--synthesis-worker";
inline constexpr int child_fd = 3;
// Bounds any one message, and the texts of a job.
inline constexpr std::uint32_t max_message_bytes = 4 * 1024 * 1024;

enum Message : char {
  hello = 'H',
  job = 'J',
  pcm = 'P',
  mark = 'M',
  done = 'E',
  over_budget = 'B',
  failed = 'X'
};

#pragma pack(push, 1)
struct JobHead {
  char type;
  std::uint8_t language;
  std::uint32_t spoken_bytes;
  std::uint32_t text_bytes;
  std::int32_t rate_percent;
  std::int32_t pitch_semitones;
  std::int32_t volume_percent;
  double base_audio_seconds;
  double audio_seconds_per_char;
  double base_cpu_seconds;
  double cpu_seconds_per_char;
  double max_cache_share;
  std::uint64_t cache_max_bytes;
};
struct MarkWire {
  std::uint32_t number;
  std::uint64_t sample;
};
struct MessageHead {
  char type;
  std::uint32_t bytes;
};
#pragma pack(pop)

JobHead job_head(Language language, std::string_view spoken, std::string_view text, const Prosody& prosody,
                 const SynthesisBudget& budget, std::uint64_t cache_max_bytes);
Language language_of(const JobHead& head);
Prosody prosody_of(const JobHead& head);
SynthesisBudget budget_of(const JobHead& head);

// Blocking I/O on the socket; false on end of file or error.
bool write_all(int fd, const void* data, std::size_t size);
bool read_all(int fd, void* data, std::size_t size);
bool send_message(int fd, Message type, const void* data, std::size_t size);
// Reads exactly size bytes before the deadline, and with no silence longer than silence_limit;
// false on end of file, error or time out.
bool read_until(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds silence_limit);

}  // namespace kantova::service::wire
