#include "speech/FollowAlong.h"

#include "platform/Http.h"
#include "platform/Player.h"

#include <kantova/protocol.hpp>

namespace speech {

namespace {

// Timings of the longest text are a few hundred kilobytes.
constexpr qint64 kMaxTimingsBytes = 8 * 1024 * 1024;
// How soon to ask again while the audio is being made: often enough that a sentence's start is
// known long before it is heard, since the audio is made many times faster than it plays.
constexpr int kRefetchMs = 250;
constexpr int kRefetchAheadMs = 1000;
// A service that cannot be reached is asked a few more times, then left alone.
constexpr int kMaxFailures = 3;
// A jump's seek lands within this long, to within this much.
constexpr qint64 kSeekLandsMs = 5000;
constexpr qint64 kSeekSlackMs = 250;

} // namespace

FollowAlong::FollowAlong(platform::Player &player, platform::HttpClient &http, QObject *parent)
    : QObject(parent), player_(player), http_(http)
{
    refetch_.setSingleShot(true);
    connect(&refetch_, &QTimer::timeout, this, &FollowAlong::fetch);
    boundary_.setSingleShot(true);
    boundary_.setTimerType(Qt::PreciseTimer);
    connect(&boundary_, &QTimer::timeout, this, &FollowAlong::sync);
    connect(&player_, &platform::Player::positionChanged, this, [this](qint64 ms) {
        report(ms);
        sync();
    });
    connect(&player_, &platform::Player::changed, this, [this] {
        report(player_.position());
        sync();
        tryPendingJump();
    });
}

void FollowAlong::report(qint64 ms)
{
    // Until a jump's seek has landed the engine still tells where it was: the sentence jumped to
    // stays shown rather than flashing the one before.
    if (jumpedTo_ >= 0 && ms < jumpedTo_ - kSeekSlackMs && sinceJump_.elapsed() < kSeekLandsMs)
        return;
    jumpedTo_ = -1;
    reported_ = ms;
    sinceReport_.start();
}

void FollowAlong::follow(const QString &audio, const QString &typed, const QString &sent)
{
    forget();
    following_ = true;
    audio_ = audio;
    typed_ = typed;
    sent_ = sent;
    failures_ = 0;
    fetch();
}

void FollowAlong::forget()
{
    ++generation_;
    following_ = false;
    fetching_ = false;
    refetch_.stop();
    boundary_.stop();
    timings_.reset();
    pendingIndex_ = -1;
    pendingPos_ = -1;
    jumpedTo_ = -1;
    show(-1);
}

void FollowAlong::fetch()
{
    const std::string timings = kantova::protocol::beside_audio(
        audio_.toStdString(), kantova::protocol::timings_extension);
    if (!following_ || fetching_ || timings.empty())
        return;
    fetching_ = true;
    const QUrl url(QString::fromStdString(timings));
    http_.getLater(url, kMaxTimingsBytes, this,
        [this, generation = generation_](
            const platform::HttpResult &r) { fetched(generation, r); });
}

void FollowAlong::fetched(int generation, const platform::HttpResult &result)
{
    if (generation != generation_)
        return;
    fetching_ = false;
    using Outcome = platform::HttpResult::Outcome;
    if (!result.ok()) {
        // An answer that says there are none (a service without timings) is final.
        if (result.outcome != Outcome::HttpError && ++failures_ < kMaxFailures)
            refetch_.start(kRefetchAheadMs);
        else
            abandonJump();
        return;
    }
    failures_ = 0;
    std::optional<SentenceTimings> timings = SentenceTimings::fromJson(result.body, typed_, sent_);
    if (!timings) {
        abandonJump();
        return;
    }
    timings_ = std::move(timings);
    sync();
    tryPendingJump();
    if (!timings_->complete()) {
        // Far enough ahead of what is heard, and nothing waited for: no hurry.
        const auto &s = timings_->sentences();
        const bool ahead = !s.isEmpty() && s.last().startMs > heardAt() + 10000 && pendingPos_ < 0;
        refetch_.start(ahead ? kRefetchAheadMs : kRefetchMs);
    }
}

qint64 FollowAlong::heardAt() const
{
    if (player_.state() != platform::Player::State::Playing || !sinceReport_.isValid())
        return reported_;
    return reported_ + sinceReport_.elapsed();
}

void FollowAlong::sync()
{
    boundary_.stop();
    if (!following_ || !timings_) {
        show(-1);
        return;
    }
    using State = platform::Player::State;
    const State state = player_.state();
    if (state == State::Loading)
        return; // waiting for audio: what is shown stays
    if (state != State::Playing && state != State::Paused) {
        show(-1);
        return;
    }
    const qint64 at = heardAt();
    const int index = timings_->indexAt(at);
    show(index);
    const auto &s = timings_->sentences();
    if (state == State::Playing && index + 1 < s.size())
        boundary_.start(int(qBound(qint64(0), s.at(index + 1).startMs - at, qint64(3600000))));
}

void FollowAlong::show(int index)
{
    if (index == current_)
        return;
    current_ = index;
    if (index < 0 || !timings_) {
        current_ = -1;
        emit highlight(0, 0);
        return;
    }
    const SentenceTiming &s = timings_->sentences().at(index);
    emit highlight(s.from, s.to);
}

QString FollowAlong::jumpTo(int index)
{
    const auto &s = timings_->sentences();
    if (index < 0 || index >= s.size())
        return {};
    pendingPos_ = -1;
    // Audio still arriving cannot be sought in; once whole it is loaded again.
    if (!player_.seekable() && !timings_->complete()) {
        pendingIndex_ = index;
        return QStringLiteral("正在生成音频..完成后从所选句子朗读..");
    }
    pendingIndex_ = -1;
    // Shown at once rather than at the player's next report; known before the player is told,
    // since it reports where it still is on the way.
    reported_ = jumpedTo_ = s.at(index).startMs;
    sinceReport_.start();
    sinceJump_.start();
    show(index);
    player_.playFrom(s.at(index).startMs);
    return {};
}

void FollowAlong::abandonJump()
{
    // No sentence to start at: the audio, held for the jump, plays from its start instead.
    if (pendingPos_ < 0 && pendingIndex_ < 0)
        return;
    pendingPos_ = -1;
    pendingIndex_ = -1;
    player_.play();
}

void FollowAlong::tryPendingJump()
{
    if (!timings_)
        return;
    if (pendingPos_ >= 0) {
        const int index = timings_->indexHolding(pendingPos_);
        if (index >= 0) {
            pendingPos_ = -1;
            pendingIndex_ = index;
        }
    }
    if (pendingIndex_ >= 0 && (player_.seekable() || timings_->complete()))
        jumpTo(pendingIndex_);
}

QString FollowAlong::playSentenceAt(int pos)
{
    if (!following_)
        return QStringLiteral("请先转换文字..");
    if (timings_) {
        const int index = timings_->indexHolding(pos);
        if (index >= 0)
            return jumpTo(index);
    }
    if (!fetching_ && !refetch_.isActive() && (!timings_ || timings_->complete()))
        return QStringLiteral("无法获取句子位置..");
    // Its start is not known yet: played once it is.
    pendingIndex_ = -1;
    pendingPos_ = pos;
    return QStringLiteral("正在生成音频..完成后从所选句子朗读..");
}

QString FollowAlong::previous() { return step(-1); }

QString FollowAlong::next() { return step(1); }

QString FollowAlong::step(int by)
{
    if (!following_)
        return QStringLiteral("请先转换文字..");
    if (!timings_ || timings_->isEmpty())
        return QStringLiteral("无法获取句子位置..");
    const int target = timings_->indexAt(heardAt()) + by;
    if (target < 0) {
        jumpTo(0);
        return QStringLiteral("已是第一句..");
    }
    if (target >= timings_->sentences().size())
        return timings_->complete() ? QStringLiteral("已是最后一句..")
                                    : QStringLiteral("正在生成音频..请稍候..");
    return jumpTo(target);
}

} // namespace speech
