#pragma once

#include <QByteArray>
#include <QString>

namespace platform {
class HttpClient;
class TraditionalMapper;
} // namespace platform

namespace speech {

struct ReadingsLookup {
    enum class Outcome { Ok, Unreachable, ServiceError };
    Outcome outcome = Outcome::Unreachable;
    int status = 0;
    QString shown; // the text with its readings, ready to display
};

// Asks the speech service how it reads the text, exactly as Convert would send it.
ReadingsLookup lookUpReadings(platform::HttpClient &http, const platform::TraditionalMapper &mapper,
    const QString &speechHost, const QString &text, bool mandarin);

// The service's segments as lines of "text<TAB>readings": pinyin with tone marks for Mandarin,
// Jyutping with tone numbers for Cantonese. Empty when the answer is not the service's JSON.
QString formatReadings(const QByteArray &json, bool mandarin);

// "lve4" -> "lüè"; a syllable that is not tone-numbered pinyin comes back unchanged.
QString markedPinyin(const QString &numbered);

// $XDG_CONFIG_HOME/kantova/readings-<language>.txt (or ~/.config/...), as the service reads it.
QString dictionaryPath(bool mandarin);

// Creates the file with a commented header and one example when it is missing; never touches
// an existing file. Returns false (and why) when it cannot be created.
bool ensureDictionary(const QString &path, bool mandarin, QString *error);

} // namespace speech
