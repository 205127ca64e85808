/*
 * Holds audio bytes as one producer makes them, so HTTP connections can read them at any byte
 * position while the rest is still being produced. The producer calls append any number of times,
 * then complete or fail; after that the first terminal state stays and later calls are ignored. A
 * reader that catches up with the data gets nothing back, and its resume callback is stored and
 * run on the next append or end. Threads can instead block in wait_started or wait_ended on the
 * condition variable. Sentence timings live under the same mutex.
 */
#include "kantova/service/audio_stream.hpp"

#include <algorithm>
#include <cstring>

namespace kantova::service {

// The caller must hold the lock. Callbacks are moved out and the lock is released before they run,
// so a resume that re-enters the stream cannot deadlock on mutex_.
void AudioStream::wake_locked(std::unique_lock<std::mutex>& lock) {
  auto waiting = std::move(waiting_);
  // The vector is cleared after the move, because a moved-from vector's contents are not
  // guaranteed to be empty.
  waiting_.clear();
  lock.unlock();
  started_.notify_all();
  for (auto& resume : waiting) resume();
}

void AudioStream::append(std::string bytes) {
  if (bytes.empty()) return;
  std::unique_lock lock(mutex_);
  if (state_ != State::running) return;
  size_ += bytes.size();
  pieces_.push_back(std::move(bytes));
  // ends_ holds each piece's cumulative end offset. For example, pieces of 3 and 5 bytes give
  // ends_ {3, 8}.
  ends_.push_back(size_);
  wake_locked(lock);
}

void AudioStream::complete() {
  std::unique_lock lock(mutex_);
  if (state_ != State::running) return;
  state_ = State::complete;
  wake_locked(lock);
}

void AudioStream::fail(SpeechFailure failure) {
  std::unique_lock lock(mutex_);
  if (state_ != State::running) return;
  state_ = State::failed;
  failure_ = std::move(failure);
  // Nobody will be handed the rest; what was sent so far is all readers get.
  wake_locked(lock);
}

AudioStream::Read AudioStream::read(std::uint64_t pos, char* buf, std::size_t max,
                                    const std::function<void()>& suspend, std::function<void()> resume) {
  std::unique_lock lock(mutex_);
  if (pos < size_) {
    // The search picks the first piece that ends after pos. With ends_ {3, 8}, pos 3 gives piece
    // 1, begin 8-5=3 and within 0. A read returns at most the rest of one piece.
    const auto piece =
        static_cast<std::size_t>(std::upper_bound(ends_.begin(), ends_.end(), pos) - ends_.begin());
    const std::uint64_t begin = ends_[piece] - pieces_[piece].size();
    const auto within = static_cast<std::size_t>(pos - begin);
    const auto n = std::min(max, pieces_[piece].size() - within);
    std::memcpy(buf, pieces_[piece].data() + within, n);
    return {n, State::running};
  }
  if (state_ != State::running) return {0, state_};
  // Suspending and storing resume both happen under the lock, so append cannot run resume before
  // the connection has been suspended.
  suspend();
  waiting_.push_back(std::move(resume));
  return {0, State::running};
}

AudioStream::State AudioStream::wait_started(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait also returns on timeout. The caller learns the outcome only from the returned state,
  // together with size().
  started_.wait_for(lock, timeout, [&] { return size_ > 0 || state_ != State::running; });
  return state_;
}

AudioStream::State AudioStream::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Shares started_ with wait_started. wake_locked notifies all waiters on every append or end.
  started_.wait_for(lock, timeout, [&] { return state_ != State::running; });
  return state_;
}

AudioStream::State AudioStream::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::optional<SpeechFailure> AudioStream::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

std::uint64_t AudioStream::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void AudioStream::set_sentences(std::vector<TextSpan> sentences) {
  std::lock_guard lock(mutex_);
  timings_ = SentenceTimings(std::move(sentences));
}

void AudioStream::sentence_started(std::size_t number, std::uint64_t ms) {
  std::lock_guard lock(mutex_);
  timings_.started(number, ms);
}

SentenceTimings AudioStream::timings() const {
  std::lock_guard lock(mutex_);
  return timings_;
}

// Rendered outside the lock: the maker is not held up by readers of a long text's timings.
std::string AudioStream::timings_json() const { return timings().json(); }

std::vector<std::string_view> AudioStream::pieces() const {
  std::lock_guard lock(mutex_);
  return {pieces_.begin(), pieces_.end()};
}

}  // namespace kantova::service
