#pragma once
// An MP3 file while it is being made: the maker appends pieces, any number of readers read it
// from the start at their own pace, and it ends either complete or failed. Readers that catch
// up with the maker are told to wait and woken when more arrives, so none of them holds a
// thread, and a slow reader never holds up the maker.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kantova/service/sentence_timings.hpp"
#include "kantova/service/speech_failure.hpp"

namespace kantova::service {

class AudioStream {
 public:
  enum class State { running, complete, failed };

  // The maker's side.
  void append(std::string bytes);
  void complete();
  void fail(SpeechFailure failure);

  // The readers' side. Copies up to max bytes at pos into buf and returns how many; 0 with
  // state() still running means "wait": suspend() was called under the stream's lock and
  // resume() will be called once, when there is more or the stream has ended.
  struct Read {
    std::size_t bytes = 0;
    State state = State::running;
  };
  Read read(std::uint64_t pos, char* buf, std::size_t max, const std::function<void()>& suspend,
            std::function<void()> resume);

  // Waits until the first bytes are there or the stream has ended, at most for the timeout.
  State wait_started(std::chrono::milliseconds timeout);
  // Waits until the stream has ended, at most for the timeout.
  State wait_ended(std::chrono::milliseconds timeout);

  State state() const;
  // Why it failed, once it has.
  std::optional<SpeechFailure> failure() const;
  std::uint64_t size() const;

  // Sentence timings as far as synthesis has got, kept here only: the maker sets the sentences
  // first, then reports each start; readers get the answer of the timings endpoint while it is
  // made, and the maker the final ones at the end.
  void set_sentences(std::vector<TextSpan> sentences);
  void sentence_started(std::size_t number, std::uint64_t ms);
  SentenceTimings timings() const;
  std::string timings_json() const;

  // The pieces in order; only meaningful once complete.
  std::vector<std::string_view> pieces() const;

 private:
  void wake_locked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable started_;
  std::vector<std::string> pieces_;
  std::vector<std::uint64_t> ends_;  // end offset of each piece
  std::uint64_t size_ = 0;
  State state_ = State::running;
  std::optional<SpeechFailure> failure_;
  std::vector<std::function<void()>> waiting_;
  SentenceTimings timings_;
};

}  // namespace kantova::service
