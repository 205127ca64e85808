/*
 * Prepares text for the speech request: maps it to Traditional through the given mapper, and
 * percent-encodes it as UTF-8 once surrogate pairs are joined into code points.
 */
#include "speech/TextPrep.h"

#include "platform/Traditional.h"

#include <kantova/text.hpp>
#include <kantova/utf8.hpp>

namespace speech {

QString MapToTraditional(const QString &text, const platform::TraditionalMapper &mapper)
{
    return mapper.map(text);
}

QString UTF8EncodeURI(const QString &text)
{
    // A lone surrogate goes as U+FFFD (toUtf8 would make it a '?').
    std::string utf8;
    // Three bytes per UTF-16 unit covers every case: a BMP character needs at most 3, and a pair
    // takes 2 units for 4 bytes.
    utf8.reserve(size_t(text.size()) * 3);
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t v = text.at(i).unicode();
        // The pre-increment consumes the low half. For example, D83D DE00 becomes U+1F600, which
        // is appended as four UTF-8 bytes.
        if (QChar::isHighSurrogate(v) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            v = QChar::surrogateToUcs4(char16_t(v), text.at(++i).unicode());
        else if (QChar::isSurrogate(v))
            v = 0xFFFD;
        kantova::utf8::append(utf8, v);
    }
    const std::string encoded = kantova::text::percent_encode(utf8);
    return QString::fromLatin1(encoded.data(), qsizetype(encoded.size()));
}

} // namespace speech
