/*
 * Stores the voice settings in QSettings as text under the voice/ keys, and turns them into the
 * optional fields of a speech request. load reads each value back through the protocol's own
 * parser and keeps the default for any value that parser rejects. save writes each value in the
 * form those parsers read, then syncs at once.
 */
#include "speech/VoiceSettings.h"

#include <kantova/protocol.hpp>
#include <kantova/voices.hpp>

#include <QSettings>

namespace speech {

namespace {

const QString kRate = QStringLiteral("voice/rate");
const QString kPitch = QStringLiteral("voice/pitch");
const QString kVolume = QStringLiteral("voice/volume");
const QString kVoice = QStringLiteral("voice/name");
const QString kMarks = QStringLiteral("voice/marks");

// The stored text goes through the same parser as the service's, so what is remembered is
// exactly what may be sent.
template <typename Parse>
int read(const QSettings &settings, const QString &key, Parse parse, int fallback)
{
    // A missing key reads as an empty string, which goes to the parser like any other text; a
    // rejected value returns the fallback.
    const QByteArray text = settings.value(key).toString().toUtf8();
    const auto value = parse(std::string_view(text.constData(), size_t(text.size())));
    return value ? *value : fallback;
}

QString rateText(int percent)
{
    // Writes the percent as a decimal with two places: 125 gives "1.25" and 50 gives "0.50".
    return QString::number(percent / 100) + QLatin1Char('.')
        + QStringLiteral("%1").arg(percent % 100, 2, 10, QLatin1Char('0'));
}

} // namespace

VoiceSettings VoiceSettings::load(const QSettings &settings)
{
    VoiceSettings v;
    // Each fallback is the default already held in v, so one bad value does not affect the others.
    v.ratePercent = read(settings, kRate, kantova::protocol::parse_rate_percent, v.ratePercent);
    v.pitchSemitones
        = read(settings, kPitch, kantova::protocol::parse_pitch_semitones, v.pitchSemitones);
    v.volumePercent
        = read(settings, kVolume, kantova::protocol::parse_volume_percent, v.volumePercent);
    const QByteArray name = settings.value(kVoice).toString().toUtf8();
    // A name that voice_index does not know keeps the default index.
    v.voice
        = kantova::protocol::voice_index(std::string_view(name.constData(), size_t(name.size())))
              .value_or(v.voice);
    // A missing marks key keeps the default, true.
    v.marks = settings.value(kMarks, v.marks).toBool();
    return v;
}

void VoiceSettings::save(QSettings &settings) const
{
    settings.setValue(kRate, rateText(ratePercent));
    settings.setValue(kPitch, QString::number(pitchSemitones));
    settings.setValue(kVolume, QString::number(volumePercent));
    // An index past the end of voice_choices is saved as the first choice's name.
    const auto name
        = kantova::protocol::voice_choices[voice < kantova::protocol::voice_choices.size() ? voice
                                                                                           : 0]
              .name;
    settings.setValue(kVoice, QString::fromUtf8(name.data(), qsizetype(name.size())));
    settings.setValue(kMarks, marks);
    settings.sync();
}

std::string VoiceSettings::requestFields(const QString &text) const
{
    std::string fields
        = kantova::protocol::prosody_fields(ratePercent, pitchSemitones, volumePercent)
        + kantova::protocol::voice_fields(voice);
    // The marks field is added only when marks are on and the text holds a '['. A call with the
    // default empty text never adds it.
    if (marks && text.contains(QLatin1Char('[')))
        fields += kantova::protocol::marks_on;
    return fields;
}

} // namespace speech
