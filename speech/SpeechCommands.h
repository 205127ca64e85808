#pragma once

#include <QString>

namespace platform {
class Clock;
class FileDownloader;
class HttpClient;
class SaveDialog;
class TraditionalMapper;
} // namespace platform

namespace speech {

class SpeechView;

struct LastConversion {
    QString TraditionalText;
    QString EncodedText;
};

// What the last conversion worked on; every conversion overwrites it.
struct ConversionRecord {
    QString SourceText;
    int SourceByteLen = 0;
    QString MappedText;
    LastConversion lastConversion;
    QString ReplyPath;
};

struct SpeechServices {
    platform::HttpClient &http;
    platform::FileDownloader &downloader;
    platform::SaveDialog &saveDialog;
    platform::Clock &clock;
    const platform::TraditionalMapper &mapper;
};

// Convert, language switch, save and clear: the handlers behind the window's speech controls.
class SpeechCommands {
public:
    // `speechHost` is host[:port]; `appDir` is where the save dialog opens.
    SpeechCommands(SpeechView &view, SpeechServices services, QString speechHost, QString appDir);

    void convert();
    void switchLanguage();
    void save();
    void clear();

    const ConversionRecord &record() const { return record_; }
    // The fourteen-digit local date and time + ".mp3".
    QString proposedFileName() const;

    // The service answers with a short path; anything longer is not an answer.
    static constexpr qint64 kMaxReply = 8 * 1024;

private:
    SpeechView &view_;
    SpeechServices services_;
    QString speechHost_;
    QString appDir_;
    ConversionRecord record_;
};

} // namespace speech
