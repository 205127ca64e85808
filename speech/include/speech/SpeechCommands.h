#pragma once

#include "speech/Language.h"
#include "speech/VoiceSettings.h"

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace platform {
class Clock;
class FileDownloader;
class HttpClient;
class SaveDialog;
class SaveFolder;
class TraditionalMapper;
} // namespace platform

namespace speech {

// What the last conversion worked on; every conversion overwrites it. The subtitles and the
// sentence being heard are put back from the text sent onto the text as typed.
struct ConversionRecord {
    QString SourceText;
    QString MappedText;
};

struct SpeechServices {
    platform::HttpClient &http;
    platform::FileDownloader &downloader;
    platform::SaveDialog &saveDialog;
    platform::SaveFolder &saveFolder;
    platform::Clock &clock;
    const platform::TraditionalMapper &mapper;
};

struct ConvertResult {
    QString status;
    // The address of a new audio to play, as the reply gave it; empty leaves the player as it was.
    QString audio;
};

struct LanguageSwitch {
    Language language;
    QString status;
};

// Convert, language switch, save and clear: the handlers behind the window's speech controls.
// Each takes what it works on and returns what the window shows; the current audio is theirs.
class SpeechCommands {
public:
    // `speechHost` is host[:port].
    SpeechCommands(SpeechServices services, QString speechHost);

    // Called with the waiting status just before the request goes out; the request is waited
    // for in place.
    using Waiting = std::function<void(const QString &status)>;
    ConvertResult convert(const QString &text, Language language, const Waiting &waiting = {});
    static LanguageSwitch switchLanguage(Language current);
    // Returns the status to show. Audio still arriving is waited for; `waiting` gets the
    // progress to show meanwhile.
    QString save(const Waiting &waiting = {});
    // The subtitles of the current audio, saved the way the audio is.
    QString saveSubtitles();
    QString clear();

    // Sent with every conversion from now on.
    void setVoice(const VoiceSettings &voice) { voice_ = voice; }
    const VoiceSettings &voice() const { return voice_; }

    // The address of the audio the last successful conversion made; empty when there is none.
    const QString &currentAudio() const { return audio_; }
    const ConversionRecord &record() const { return record_; }
    // The fourteen-digit local date and time + the extension (".mp3", ".srt").
    QString proposedFileName(const QString &extension) const;

private:
    // The save dialog's answer, in the folder last saved into; nullopt when cancelled.
    std::optional<QString> askWhere(const QString &filter, const QString &proposed);

    SpeechServices services_;
    QString speechHost_;
    ConversionRecord record_;
    QString audio_;
    VoiceSettings voice_;
};

} // namespace speech
