#pragma once

#include "speech/Language.h"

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
    // The person's dictionary for the language, as the service reads it; empty when it has none.
    QString dictionary;
};

// Asks the speech service how it reads the text, exactly as Convert would send it.
ReadingsLookup lookUpReadings(platform::HttpClient &http, const platform::TraditionalMapper &mapper,
    const QString &speechHost, const QString &text, Language language);

// The service's segments as lines of "text<TAB>readings": pinyin with tone marks for Mandarin,
// Jyutping with tone numbers for Cantonese. Empty when the answer is not the service's JSON.
QString formatReadings(const QByteArray &json, Language language);

// Creates the file with a commented header and one example when it is missing; never touches
// an existing file. Returns false (and why) when it cannot be created.
bool ensureDictionary(const QString &path, Language language, QString *error);

} // namespace speech
