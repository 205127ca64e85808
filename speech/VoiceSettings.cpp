#include "speech/VoiceSettings.h"

#include <kantova/protocol.hpp>

#include <QSettings>

namespace speech {

namespace {

const QString kRate = QStringLiteral("voice/rate");
const QString kPitch = QStringLiteral("voice/pitch");
const QString kVolume = QStringLiteral("voice/volume");

// The stored text goes through the same parser as the service's, so what is remembered is
// exactly what may be sent.
template <typename Parse>
int read(const QSettings &settings, const QString &key, Parse parse, int fallback)
{
    const QByteArray text = settings.value(key).toString().toUtf8();
    const auto value = parse(std::string_view(text.constData(), size_t(text.size())));
    return value ? *value : fallback;
}

QString rateText(int percent)
{
    return QString::number(percent / 100) + QLatin1Char('.')
        + QStringLiteral("%1").arg(percent % 100, 2, 10, QLatin1Char('0'));
}

} // namespace

VoiceSettings VoiceSettings::load(const QSettings &settings)
{
    VoiceSettings v;
    v.ratePercent = read(settings, kRate, kantova::protocol::parse_rate_percent, v.ratePercent);
    v.pitchSemitones
        = read(settings, kPitch, kantova::protocol::parse_pitch_semitones, v.pitchSemitones);
    v.volumePercent
        = read(settings, kVolume, kantova::protocol::parse_volume_percent, v.volumePercent);
    return v;
}

void VoiceSettings::save(QSettings &settings) const
{
    settings.setValue(kRate, rateText(ratePercent));
    settings.setValue(kPitch, QString::number(pitchSemitones));
    settings.setValue(kVolume, QString::number(volumePercent));
    settings.sync();
}

std::string VoiceSettings::requestFields() const
{
    return kantova::protocol::prosody_fields(ratePercent, pitchSemitones, volumePercent);
}

} // namespace speech
