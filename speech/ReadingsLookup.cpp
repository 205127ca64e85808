#include "speech/ReadingsLookup.h"

#include "platform/Http.h"
#include "speech/TextPrep.h"

#include <kantova/protocol.hpp>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

namespace speech {

namespace {

constexpr qint64 kMaxReply = 4 * 1024 * 1024;

} // namespace

QString markedPinyin(const QString &numbered)
{
    if (numbered.size() < 2 || numbered.back() < QLatin1Char('1')
        || numbered.back() > QLatin1Char('5'))
        return numbered;
    const int tone = numbered.back().digitValue();
    QString base = numbered.chopped(1);
    for (const QChar c : base) {
        if (c < QLatin1Char('a') || c > QLatin1Char('z'))
            return numbered;
    }
    // The mark goes on a or e, on the o of "ou", otherwise on the last vowel.
    qsizetype at = base.indexOf(QLatin1Char('a'));
    if (at < 0)
        at = base.indexOf(QLatin1Char('e'));
    if (at < 0)
        at = base.indexOf(QLatin1String("ou"));
    if (at < 0) {
        for (qsizetype i = base.size() - 1; i >= 0 && at < 0; --i) {
            if (QStringLiteral("iouv").contains(base[i]))
                at = i;
        }
    }
    static const QString marks[6]
        = {QStringLiteral("āáǎà"), QStringLiteral("ēéěè"), QStringLiteral("īíǐì"),
            QStringLiteral("ōóǒò"), QStringLiteral("ūúǔù"), QStringLiteral("ǖǘǚǜ")};
    QString out;
    for (qsizetype i = 0; i < base.size(); ++i) {
        const QChar c = base[i];
        const int row = QStringLiteral("aeiouv").indexOf(c);
        if (i == at && tone != 5 && row >= 0)
            out += marks[row][tone - 1];
        else if (c == QLatin1Char('v'))
            out += QStringLiteral("ü");
        else
            out += c;
    }
    return out;
}

QString formatReadings(const QByteArray &json, bool mandarin)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject() || !doc.object().value(QLatin1String("segments")).isArray())
        return {};
    QString out;
    for (const QJsonValue &v : doc.object().value(QLatin1String("segments")).toArray()) {
        const QJsonObject seg = v.toObject();
        const QString text = seg.value(QLatin1String("text")).toString();
        const QJsonArray readings = seg.value(QLatin1String("readings")).toArray();
        if (readings.isEmpty()) {
            // Latin words are spoken by the English voice; blanks and marks are not spoken.
            if (seg.value(QLatin1String("voice")).toString() == QLatin1String("en"))
                out += text + QLatin1Char('\t') + text + QLatin1Char('\n');
            continue;
        }
        QStringList shown;
        for (const QJsonValue &r : readings)
            shown << (mandarin ? markedPinyin(r.toString()) : r.toString());
        out += text + QLatin1Char('\t') + shown.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }
    return out;
}

ReadingsLookup lookUpReadings(platform::HttpClient &http, const platform::TraditionalMapper &mapper,
    const QString &speechHost, const QString &text, bool mandarin)
{
    namespace protocol = kantova::protocol;
    const std::string body = protocol::speech_form_body(
        mandarin ? protocol::language_number::mandarin : protocol::language_number::cantonese,
        UTF8EncodeURI(MapToTraditional(text, mapper)).toStdString());
    const auto path = protocol::readings_path;
    const QUrl address(QStringLiteral("http://") + speechHost
        + QString::fromUtf8(path.data(), qsizetype(path.size())));
    const platform::HttpResult reply = http.post(address,
        QByteArray(protocol::form_content_type.data()), QByteArray::fromStdString(body), kMaxReply);
    ReadingsLookup result;
    result.status = reply.status;
    if (reply.outcome == platform::HttpResult::Outcome::NetworkError
        || reply.outcome == platform::HttpResult::Outcome::Timeout) {
        result.outcome = ReadingsLookup::Outcome::Unreachable;
        return result;
    }
    result.shown = reply.ok() ? formatReadings(reply.body, mandarin) : QString();
    const bool empty = result.shown.isEmpty() && !QJsonDocument::fromJson(reply.body).isObject();
    result.outcome = reply.ok() && !empty ? ReadingsLookup::Outcome::Ok
                                          : ReadingsLookup::Outcome::ServiceError;
    return result;
}

QString dictionaryPath(bool mandarin)
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/kantova/readings-")
        + (mandarin ? QStringLiteral("mandarin") : QStringLiteral("cantonese"))
        + QStringLiteral(".txt");
}

bool ensureDictionary(const QString &path, bool mandarin, QString *error)
{
    if (QFileInfo::exists(path))
        return true;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
        return false;
    }
    const QString header = mandarin
        ? QStringLiteral("# 普通话发音词典: 每行一个词, 一个 Tab, 然后是拼音 (声调用数字 1-5, 5 "
                         "为轻声, ü 写作 v)。\n"
                         "# 以 # 开头的行是注释。保存后立即生效, 长词优先。\n"
                         "# 例如:\n"
                         "银行\tyin2 hang2\n")
        : QStringLiteral("# 粤语发音词典: 每行一个词, 一个 Tab, 然后是粤拼 (声调用数字 1-6)。\n"
                         "# 以 # 开头的行是注释。保存后立即生效, 长词优先。\n"
                         "# 例如:\n"
                         "銀行\tngan4 hong4\n");
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(header.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace speech
