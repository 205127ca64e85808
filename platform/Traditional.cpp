/*
 * Converts Simplified Chinese text to Traditional with OpenCC, loading the converter on first need
 * and returning the input unchanged whenever the converter cannot load or convert.
 */
#include "platform/Traditional.h"

#include <opencc/SimpleConverter.hpp>

namespace platform {

TraditionalMapper::TraditionalMapper() = default;
TraditionalMapper::~TraditionalMapper() = default;

const opencc::SimpleConverter *TraditionalMapper::converter() const
{
    // tried_ means a load that failed is never attempted again.
    if (!tried_) {
        tried_ = true;
        try {
            // A throw leaves converter_ null, so ready() is false and map() passes text through.
            converter_ = std::make_unique<opencc::SimpleConverter>("s2t.json");
        } catch (const std::exception &) {
            converter_.reset();
        }
    }
    return converter_.get();
}

bool TraditionalMapper::ready() const { return converter() != nullptr; }

QString TraditionalMapper::map(const QString &text) const
{
    // Empty text returns at once without loading the converter.
    const opencc::SimpleConverter *conv = text.isEmpty() ? nullptr : converter();
    if (!conv)
        return text;
    // OpenCC works on UTF-8, where a lone surrogate has no form: it becomes U+FFFD.
    QString clean = text; // shared, copied only if a lone surrogate needs replacing
    for (qsizetype i = 0; i < clean.size(); ++i) {
        const QChar c = clean.at(i);
        if (!c.isSurrogate())
            continue;
        // A valid pair is kept and i skips its low half; a low half alone, or a high half at the
        // end, becomes U+FFFD.
        if (c.isHighSurrogate() && i + 1 < clean.size() && clean.at(i + 1).isLowSurrogate())
            ++i;
        else
            clean[i] = QChar(0xFFFD);
    }
    const QByteArray utf8 = clean.toUtf8();
    try {
        const std::string out = conv->Convert(utf8.constData(), size_t(utf8.size()));
        return QString::fromUtf8(out.data(), qsizetype(out.size()));
    } catch (const std::exception &) {
        return text;
    }
}

} // namespace platform
