#include "speech/TextPrep.h"

#include "platform/Traditional.h"

#include <QByteArray>

#include <iconv.h>

namespace speech {

QString MapToTraditional(const QString &text, const platform::TraditionalMapper &mapper)
{
    return mapper.map(text);
}

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

char16_t *putByte(char16_t *out, unsigned byte)
{
    *out++ = u'%';
    *out++ = char16_t(kHex[(byte >> 4) & 0xF]);
    *out++ = char16_t(kHex[byte & 0xF]);
    return out;
}

} // namespace

QString UTF8EncodeURI(const QString &text)
{
    if (text.isEmpty())
        return text;
    const qsizetype n = text.size();
    const char16_t *in = reinterpret_cast<const char16_t *>(text.constData());
    // At most nine characters out per UTF-16 unit (three escaped bytes).
    QString out(n * 9, Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    char16_t *const begin = o;
    for (qsizetype i = 0; i < n; ++i) {
        char32_t v = in[i];
        if (v < 0x80) {
            *o++ = char16_t(v);
            continue;
        }
        if (QChar::isHighSurrogate(v) && i + 1 < n && QChar::isLowSurrogate(in[i + 1])) {
            v = QChar::surrogateToUcs4(char16_t(v), in[i + 1]);
            ++i;
        } else if (QChar::isSurrogate(v)) {
            v = 0xFFFD;
        }
        if (v < 0x800) {
            o = putByte(o, 0xC0 | (v >> 6));
            o = putByte(o, 0x80 | (v & 0x3F));
        } else if (v < 0x10000) {
            o = putByte(o, 0xE0 | (v >> 12));
            o = putByte(o, 0x80 | ((v >> 6) & 0x3F));
            o = putByte(o, 0x80 | (v & 0x3F));
        } else {
            o = putByte(o, 0xF0 | (v >> 18));
            o = putByte(o, 0x80 | ((v >> 12) & 0x3F));
            o = putByte(o, 0x80 | ((v >> 6) & 0x3F));
            o = putByte(o, 0x80 | (v & 0x3F));
        }
    }
    out.truncate(o - begin);
    return out;
}

int gbkByteLength(const QString &text)
{
    if (text.isEmpty())
        return 0;
    iconv_t cd = iconv_open("GBK", "UTF-8");
    if (cd == iconv_t(-1))
        return int(text.toUtf8().size());
    QByteArray in = text.toUtf8();
    char *src = in.data();
    size_t srcLeft = size_t(in.size());
    char buf[4096];
    qint64 total = 0;
    while (srcLeft > 0) {
        char *dst = buf;
        size_t dstLeft = sizeof buf;
        const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        total += qint64(sizeof buf - dstLeft);
        if (rc == size_t(-1) && errno == EILSEQ) {
            // Not in GBK: it would stand as one replacement byte; skip the whole UTF-8 sequence.
            ++total;
            size_t skip = 1;
            while (skip < srcLeft && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80)
                ++skip;
            src += skip;
            srcLeft -= skip;
        } else if (rc == size_t(-1) && errno != E2BIG) {
            break;
        }
    }
    iconv_close(cd);
    return int(qMin<qint64>(total, INT_MAX));
}

} // namespace speech
