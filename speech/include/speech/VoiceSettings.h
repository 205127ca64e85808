#pragma once

#include <QString>

#include <cstddef>
#include <string>

class QSettings;

namespace speech {

// Speed, pitch and volume on the scales the service and kantova-say use: speed in hundredths
// of normal (50..300), pitch in semitones (-12..12), volume in percent (0..200); the voice, and
// whether marks in the text ("[停顿 1秒]", "[声音 女声一]") are acted on rather than read.
struct VoiceSettings {
    int ratePercent = 100;
    int pitchSemitones = 0;
    int volumePercent = 100;
    std::size_t voice = 0; // index into kantova::protocol::voice_choices
    bool marks = true;

    bool operator==(const VoiceSettings &) const = default;
    bool isDefault() const { return *this == VoiceSettings{}; }

    // Brought into range; a value edited by hand into nonsense falls back to its default.
    static VoiceSettings load(const QSettings &settings);
    void save(QSettings &settings) const;

    // The optional fields appended to a speech request; empty for the defaults, so such a
    // request is byte for byte what it always was. Marks are asked for only for a text that may
    // hold one.
    std::string requestFields(const QString &text = {}) const;
};

} // namespace speech
