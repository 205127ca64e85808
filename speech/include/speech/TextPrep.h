#pragma once

#include <QString>

namespace platform {
class TraditionalMapper;
}

namespace speech {

// The whole Simplified-to-Traditional result; characters without a Traditional form, and
// characters outside GBK, come through unchanged.
QString MapToTraditional(const QString &text, const platform::TraditionalMapper &mapper);

// Percent-encodes everything outside ASCII as UTF-8; ASCII stays as it is (the service expects
// it unescaped). A surrogate pair is one character; a lone surrogate becomes U+FFFD.
QString UTF8EncodeURI(const QString &text);

} // namespace speech
