/*
 * Turns the speech service's JSON sentence timings into spans of the text as typed, and answers
 * two lookups over them: which sentence is heard at a given time, and which sentence holds a text
 * position. fromJson maps each sentence's code-point offsets in the sent text onto UTF-16
 * positions in the typed text through typedPositions. It keeps sentences only while their spans
 * and start times keep moving forward. That ordering is what lets indexAt and indexHolding
 * binary-search the list by start time and by start position.
 */
#include "speech/SentenceTimings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace speech {

namespace {

// Where each code point of `text` starts, and one past the end. A lone surrogate counts as one,
// as it does once sent (it goes out as U+FFFD).
QList<int> codePointStarts(const QString &text)
{
    QList<int> out;
    out.reserve(text.size() + 1);
    for (int i = 0; i < text.size(); ++i) {
        out.append(i);
        // A high surrogate followed by a low one is one code point, so the low half is skipped and
        // never recorded as a start. For "a😀b" (UTF-16 length 4) the result is 0, 1, 3, 4.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            ++i;
    }
    out.append(int(text.size()));
    return out;
}

} // namespace

// With equal code-point counts the typed starts are returned unchanged. Otherwise sent boundary k
// maps to typed boundary k*typedCount/sentCount, rounded down by integer division, so k =
// sentCount always lands on the typed text's end.
QList<int> typedPositions(const QString &typed, const QString &sent)
{
    const QList<int> starts = codePointStarts(typed);
    const qsizetype sentCount = codePointStarts(sent).size() - 1;
    const qsizetype typedCount = starts.size() - 1;
    if (sentCount == typedCount)
        return starts;
    QList<int> out;
    out.reserve(sentCount + 1);
    for (qsizetype k = 0; k <= sentCount; ++k)
        out.append(starts.at(sentCount == 0 ? 0 : k * typedCount / sentCount));
    return out;
}

std::optional<SentenceTimings> SentenceTimings::fromJson(
    const QByteArray &json, const QString &typed, const QString &sent)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue list = root.value(QLatin1String("sentences"));
    // Both a "sentences" array and a boolean "complete" are required; anything else is not an
    // answer.
    if (!list.isArray() || !root.value(QLatin1String("complete")).isBool())
        return std::nullopt;

    SentenceTimings out;
    out.complete_ = root.value(QLatin1String("complete")).toBool();
    const QList<int> positions = typedPositions(typed, sent);
    const qint64 last = positions.size() - 1;
    // Offsets are clamped to 0..last, so one past either end maps to the start or the end of the
    // typed text. A missing or non-integer offset reads as 0.
    auto position
        = [&](const QJsonValue &v) { return positions.at(qBound<qint64>(0, v.toInteger(), last)); };
    for (const QJsonValue &v : list.toArray()) {
        const QJsonObject s = v.toObject();
        SentenceTiming t;
        t.from = position(s.value(QLatin1String("from")));
        t.to = position(s.value(QLatin1String("to")));
        // A missing start_ms reads as -1, which stops the loop below. A missing end_ms stays -1
        // until a later sentence or the duration fills it in.
        t.startMs = s.value(QLatin1String("start_ms")).toInteger(-1);
        t.endMs = s.value(QLatin1String("end_ms")).toInteger(-1);
        // Out of order or empty: what is known so far stops here.
        if (t.to <= t.from || t.startMs < 0
            || (!out.sentences_.isEmpty()
                && (t.from < out.sentences_.last().to
                    || t.startMs < out.sentences_.last().startMs)))
            break;
        // An open end is closed by the next sentence's start. For example, starts at 0 and 1500
        // with no end on the first give the first sentence endMs 1500.
        if (!out.sentences_.isEmpty() && out.sentences_.last().endMs < 0)
            out.sentences_.last().endMs = t.startMs;
        out.sentences_.append(t);
    }
    // The duration is taken only once the answer says it is complete. Then it also closes the last
    // sentence if that sentence has no end.
    const qint64 duration = root.value(QLatin1String("duration_ms")).toInteger(-1);
    if (out.complete_ && duration >= 0) {
        out.durationMs_ = duration;
        if (!out.sentences_.isEmpty() && out.sentences_.last().endMs < 0)
            out.sentences_.last().endMs = duration;
    }
    return out;
}

int SentenceTimings::indexAt(qint64 ms) const
{
    // upper_bound finds the first sentence starting after ms, so the one before it is being heard.
    // With starts 0, 1500 and 4000, ms 2000 gives index 1, and a time before the first start gives
    // -1.
    const auto after = std::upper_bound(sentences_.begin(), sentences_.end(), ms,
        [](qint64 at, const SentenceTiming &s) { return at < s.startMs; });
    return int(after - sentences_.begin()) - 1;
}

int SentenceTimings::indexHolding(int pos) const
{
    if (sentences_.isEmpty())
        return -1;
    const auto after = std::upper_bound(sentences_.begin(), sentences_.end(), pos,
        [](int at, const SentenceTiming &s) { return at < s.from; });
    // upper_bound yields the last sentence starting at or before pos; a pos before the first span
    // is clamped to index 0. A pos equal to one sentence's to and the next one's from picks the
    // next sentence.
    const int i = std::max(0, int(after - sentences_.begin()) - 1);
    if (pos < sentences_.at(i).to)
        return i;
    // Past the last known sentence: the end of the text belongs to the last one, once all are in.
    return complete_ ? int(sentences_.size()) - 1 : -1;
}

} // namespace speech
