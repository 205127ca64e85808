#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace speech {

// One sentence of the text in the box and where it is heard in the audio.
struct SentenceTiming {
    // Half-open span of the text as typed, in QString (UTF-16) positions.
    int from = 0;
    int to = 0;
    qint64 startMs = 0;
    // -1 while the audio after this sentence's start is still being made.
    qint64 endMs = -1;
};

// The sentence timings of one audio, as the service gave them, moved onto the text as typed.
class SentenceTimings {
public:
    // `json` is the service's answer for the text `sent` (what the box held after the
    // Traditional mapping); `typed` is what the box held. Nullopt when the answer is not one.
    static std::optional<SentenceTimings> fromJson(
        const QByteArray &json, const QString &typed, const QString &sent);

    // True once every sentence is known and the audio's length with them.
    bool complete() const { return complete_; }
    qint64 durationMs() const { return durationMs_; }
    const QList<SentenceTiming> &sentences() const { return sentences_; }
    bool isEmpty() const { return sentences_.isEmpty(); }

    // The sentence heard at `ms`, or -1 before any is known to start.
    int indexAt(qint64 ms) const;
    // The sentence whose span holds the text position `pos` (a cursor at a sentence's end
    // belongs to the next one, except at the end of the text); -1 when that sentence's start
    // is not known yet.
    int indexHolding(int pos) const;

private:
    bool complete_ = false;
    qint64 durationMs_ = -1;
    QList<SentenceTiming> sentences_;
};

// For each code-point boundary of `sent` (0..its code points), the position in `typed` it
// stands for. The Traditional mapping keeps one code point for one, so this lines the two up
// code point by code point; where counts differ, the tail is spread in proportion.
QList<int> typedPositions(const QString &typed, const QString &sent);

} // namespace speech
