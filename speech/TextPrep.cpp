#include "speech/TextPrep.h"

#include "platform/Traditional.h"

#include <kantova/text.hpp>

#include <QByteArray>


namespace speech {

QString MapToTraditional(const QString &text, const platform::TraditionalMapper &mapper)
{
    return mapper.map(text);
}

QString UTF8EncodeURI(const QString &text)
{
    // toUtf8 writes a lone surrogate as U+FFFD, as the service would read it.
    const QByteArray utf8 = text.toUtf8();
    const std::string encoded
        = kantova::text::percent_encode(std::string_view(utf8.constData(), size_t(utf8.size())));
    return QString::fromLatin1(encoded.data(), qsizetype(encoded.size()));
}

} // namespace speech
