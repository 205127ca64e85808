#pragma once

#include "speech/SentenceTimings.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

namespace platform {
class HttpClient;
struct HttpResult;
class Player;
} // namespace platform

namespace speech {

// Follows the audio in the player sentence by sentence: says which part of the text is being
// heard, and plays from a chosen sentence. Timings come from the service beside the audio, and
// are asked for again while the audio is still being made.
class FollowAlong final : public QObject {
    Q_OBJECT
public:
    FollowAlong(platform::Player &player, platform::HttpClient &http, QObject *parent = nullptr);

    // The player now has the audio at `audio`, made from `typed` (sent as `sent`).
    void follow(const QString &audio, const QString &typed, const QString &sent);
    // The text changed or the audio went: nothing is followed until the next follow().
    void forget();
    // Whether the audio being followed was made from `typed`.
    bool follows(const QString &typed) const { return following_ && typed == typed_; }

    // Play from the sentence that holds the text position `pos`, or from the sentence before or
    // after the one being heard. Each returns the status to show (empty: nothing to say).
    // A sentence whose audio cannot be reached yet is played as soon as it can be.
    QString playSentenceAt(int pos);
    QString previous();
    QString next();

    const std::optional<SentenceTimings> &timings() const { return timings_; }
    // The sentence highlighted, or -1.
    int current() const { return current_; }

signals:
    // The span of the text to show as being heard; from == to: none.
    void highlight(int from, int to);

private:
    void fetch();
    void fetched(int generation, const platform::HttpResult &result);
    void sync();
    void show(int index);
    qint64 heardAt() const;
    void report(qint64 ms);
    QString jumpTo(int index);
    QString step(int by);
    void tryPendingJump();
    void abandonJump();

    platform::Player &player_;
    platform::HttpClient &http_;
    bool following_ = false;
    QString audio_;
    QString typed_;
    QString sent_;
    std::optional<SentenceTimings> timings_;
    int generation_ = 0;
    bool fetching_ = false;
    int failures_ = 0;
    QTimer refetch_;
    // Between the player's position reports, which come a few times a second, the position is
    // carried on by the clock so a sentence is shown when it starts, not at the next report.
    qint64 reported_ = 0;
    QElapsedTimer sinceReport_;
    qint64 jumpedTo_ = -1;
    QElapsedTimer sinceJump_;
    QTimer boundary_;
    int current_ = -1;
    // A sentence asked for whose audio could not be played yet.
    int pendingIndex_ = -1;
    int pendingPos_ = -1;
};

} // namespace speech
