/*
 * Asks the speech service for the readings of a text and shows them, and creates a user
 * pronunciation dictionary file. lookUpReadings maps the text to Traditional characters,
 * URL-encodes it into a form body and posts it to the readings path on the given host. It sorts
 * the reply into unreachable, service error or ok, using formatReadings to turn the JSON segments
 * into tab-separated lines. ensureDictionary writes a commented header only when the file does not
 * exist yet.
 */
#include "speech/ReadingsLookup.h"

#include "platform/Http.h"
#include "speech/TextPrep.h"

#include <kantova/protocol.hpp>
#include <kantova/text.hpp>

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

// Returns empty unless the body is an object holding a segments array. Each segment with readings
// gives one line: its text, a tab, then its readings joined by spaces, with Mandarin ones passed
// through marked_pinyin.
QString formatReadings(const QByteArray &json, Language language)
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
            shown << (language == Language::mandarin ? QString::fromStdString(
                          kantova::text::marked_pinyin(r.toString().toStdString()))
                                                     : r.toString());
        out += text + QLatin1Char('\t') + shown.join(QLatin1Char(' ')) + QLatin1Char('\n');
    }
    return out;
}

ReadingsLookup lookUpReadings(platform::HttpClient &http, const platform::TraditionalMapper &mapper,
    const QString &speechHost, const QString &text, Language language)
{
    namespace protocol = kantova::protocol;
    const std::string body = protocol::speech_form_body(
        language, UTF8EncodeURI(MapToTraditional(text, mapper)).toStdString());
    const auto path = protocol::readings_path;
    const QUrl address(QStringLiteral("http://") + speechHost
        + QString::fromUtf8(path.data(), qsizetype(path.size())));
    const platform::HttpResult reply = http.post(address,
        QByteArray(protocol::form_content_type.data()), QByteArray::fromStdString(body), kMaxReply);
    ReadingsLookup result;
    result.status = reply.status;
    // Network failures and timeouts stop here, before any body is parsed; the status is still
    // copied.
    if (reply.outcome == platform::HttpResult::Outcome::NetworkError
        || reply.outcome == platform::HttpResult::Outcome::Timeout) {
        result.outcome = ReadingsLookup::Outcome::Unreachable;
        return result;
    }
    result.shown = reply.ok() ? formatReadings(reply.body, language) : QString();
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    // Only a reply that gives no lines and is not a JSON object counts as empty: an ok "{}" is
    // still Ok, while an ok body that is not JSON is a service error.
    const bool empty = result.shown.isEmpty() && !doc.isObject();
    if (reply.ok())
        result.dictionary = doc.object().value(QLatin1String("dictionary")).toString();
    result.outcome = reply.ok() && !empty ? ReadingsLookup::Outcome::Ok
                                          : ReadingsLookup::Outcome::ServiceError;
    return result;
}

bool ensureDictionary(const QString &path, Language language, QString *error)
{
    // An existing dictionary is left as the user edited it.
    if (QFileInfo::exists(path))
        return true;
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) {
        if (error)
            *error = QStringLiteral("cannot create ") + QFileInfo(path).absolutePath();
        return false;
    }
    const QString header = language == Language::mandarin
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
    // QSaveFile writes elsewhere and replaces path only on commit, so a failure leaves no
    // half-written dictionary; error then gets the file's message.
    if (!file.open(QIODevice::WriteOnly) || file.write(header.toUtf8()) < 0 || !file.commit()) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace speech
