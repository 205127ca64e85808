#include "Traditional.h"

#include <opencc/SimpleConverter.hpp>

namespace platform {

TraditionalMapper::TraditionalMapper()
{
    try {
        converter_ = std::make_unique<opencc::SimpleConverter>("s2t.json");
    } catch (const std::exception &) {
        converter_.reset();
    }
}

TraditionalMapper::~TraditionalMapper() = default;

QString TraditionalMapper::map(const QString &text) const
{
    if (!converter_ || text.isEmpty())
        return text;
    // OpenCC works on UTF-8, where a lone surrogate has no form: it becomes U+FFFD.
    QString clean = text;
    for (qsizetype i = 0; i < clean.size(); ++i) {
        const QChar c = clean.at(i);
        if (c.isHighSurrogate() && i + 1 < clean.size() && clean.at(i + 1).isLowSurrogate())
            ++i;
        else if (c.isSurrogate())
            clean[i] = QChar(0xFFFD);
    }
    const QByteArray utf8 = clean.toUtf8();
    try {
        const std::string out = converter_->Convert(utf8.constData(), size_t(utf8.size()));
        return QString::fromUtf8(out.data(), qsizetype(out.size()));
    } catch (const std::exception &) {
        return text;
    }
}

} // namespace platform
