/*
 * Carries synthesis jobs and their replies over a stream socket between the service and its
 * synthesis processes. job_head packs language, prosody, budget and byte counts into one fixed
 * header, which the reader unpacks with language_of, prosody_of and budget_of; the spoken markup
 * and then the text follow it. Other messages are a MessageHead with a type and byte count, then
 * that many bytes.
 */
#include "kantova/service/synthesis_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace kantova::service::wire {

JobHead job_head(Language language, std::string_view spoken, std::string_view text, const Prosody& prosody,
                 const SynthesisBudget& budget, std::uint64_t cache_max_bytes) {
  JobHead head{};
  head.type = job;
  head.language = static_cast<std::uint8_t>(language);
  // Sizes are narrowed to 32 bits; SynthesisWorkers::synthesize refuses texts over
  // max_message_bytes before building this.
  head.spoken_bytes = static_cast<std::uint32_t>(spoken.size());
  head.text_bytes = static_cast<std::uint32_t>(text.size());
  head.rate_percent = prosody.rate_percent;
  head.pitch_semitones = prosody.pitch_semitones;
  head.volume_percent = prosody.volume_percent;
  head.base_audio_seconds = budget.base_audio_seconds;
  head.audio_seconds_per_char = budget.audio_seconds_per_char;
  head.base_cpu_seconds = budget.base_cpu_seconds;
  head.cpu_seconds_per_char = budget.cpu_seconds_per_char;
  head.max_cache_share = budget.max_cache_share;
  head.cache_max_bytes = cache_max_bytes;
  return head;
}

Language language_of(const JobHead& head) {
  // Any byte other than Cantonese's reads as Mandarin, so the result is always one of the two.
  return head.language == static_cast<std::uint8_t>(Language::cantonese) ? Language::cantonese
                                                                         : Language::mandarin;
}

Prosody prosody_of(const JobHead& head) {
  Prosody prosody;
  prosody.rate_percent = head.rate_percent;
  prosody.pitch_semitones = head.pitch_semitones;
  prosody.volume_percent = head.volume_percent;
  return prosody;
}

SynthesisBudget budget_of(const JobHead& head) {
  SynthesisBudget budget;
  budget.base_audio_seconds = head.base_audio_seconds;
  budget.audio_seconds_per_char = head.audio_seconds_per_char;
  budget.base_cpu_seconds = head.base_cpu_seconds;
  budget.cpu_seconds_per_char = head.cpu_seconds_per_char;
  budget.max_cache_share = head.max_cache_share;
  return budget;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; a short send resumes
    // where it stopped, and zero or any error but EINTR gives false.
    const auto n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const auto n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool send_message(int fd, Message type, const void* data, std::size_t size) {
  const MessageHead head{type, static_cast<std::uint32_t>(size)};
  // An empty message such as done is its header alone, with no second write.
  return write_all(fd, &head, sizeof head) && (size == 0 || write_all(fd, data, size));
}

bool read_until(int fd, void* data, std::size_t size, std::chrono::steady_clock::time_point deadline,
                std::chrono::milliseconds silence_limit) {
  using Clock = std::chrono::steady_clock;
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    // Each wait is the shorter of the time left to the deadline and silence_limit, recomputed
    // after every read: a peer that keeps sending may run to the deadline, but a gap of
    // silence_limit ends it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::min(deadline, Clock::now() + silence_limit) - Clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const auto n = ::read(fd, p, size);
    // A read can still find nothing after poll reports data; EAGAIN goes back to poll.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace kantova::service::wire
