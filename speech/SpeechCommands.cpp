/*
 * Carries out the window's speech commands and keeps the state they share: the texts of the last
 * conversion and the address of its audio. convert maps the text to Traditional, percent-encodes
 * it, and posts it with the voice fields to the speech service. It then builds the audio address
 * from the path in the reply. save and saveSubtitles need that address; each asks for a file
 * through the save dialog and remembers the chosen folder on success. clear drops the address.
 * Each command returns the status text to show instead of touching the window.
 */
#include "speech/SpeechCommands.h"

#include "speech/TextPrep.h"

#include "platform/Clock.h"
#include "platform/Dialogs.h"
#include "platform/Http.h"
#include "platform/SaveFolder.h"

#include <kantova/protocol.hpp>
#include <kantova/typed_subtitles.hpp>

#include <QSaveFile>

#include <QFileInfo>

namespace speech {

namespace protocol = kantova::protocol;

namespace {

// Subtitles of the longest text are a few hundred kilobytes.
constexpr qint64 kMaxSubtitleBytes = 4 * 1024 * 1024;

// Takes the view's length explicitly, so the bytes need no terminating zero.
QString fromView(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

} // namespace

SpeechCommands::SpeechCommands(SpeechServices services, QString speechHost)
    : services_(services), speechHost_(std::move(speechHost))
{ }

ConvertResult SpeechCommands::convert(
    const QString &text, Language language, const Waiting &waiting)
{
    // An empty text returns before anything changes, leaving the record and the current audio as
    // they were.
    if (text.isEmpty())
        return {QStringLiteral("请输入您要转换的文字.."), {}};
    if (waiting)
        waiting(QStringLiteral("正在转换..请稍等.."));

    // The record is overwritten before the request goes out, so it holds this text even when the
    // request then fails, while audio_ keeps the previous address.
    record_.SourceText = text;
    record_.MappedText = MapToTraditional(text, services_.mapper);

    const std::string body
        = protocol::speech_form_body(language, UTF8EncodeURI(record_.MappedText).toStdString())
        + voice_.requestFields();
    const QUrl address(QStringLiteral("http://") + speechHost_ + fromView(protocol::speech_path));
    // The reply body is capped at protocol::max_reply_bytes.
    const platform::HttpResult reply
        = services_.http.post(address, QByteArray(protocol::form_content_type.data()),
            QByteArray::fromStdString(body), qint64(protocol::max_reply_bytes));

    using Outcome = platform::HttpResult::Outcome;
    // Checks run from the transport outward: no connection or timeout first, then an HTTP error
    // with its status code, then any other failure or an empty body.
    if (reply.outcome == Outcome::NetworkError || reply.outcome == Outcome::Timeout)
        return {QStringLiteral("转换失败!无法连接语音服务!"), {}};
    if (reply.outcome == Outcome::HttpError)
        return {QStringLiteral("转换失败!语音服务返回错误!(%1)").arg(reply.status), {}};
    if (!reply.ok() || reply.body.isEmpty())
        return {QStringLiteral("转换失败!语音服务返回错误!"), {}};

    // The new audio address is the host, the tool prefix and the reply body read as UTF-8. It is
    // set only after every check above has passed.
    audio_ = QStringLiteral("http://") + speechHost_ + fromView(protocol::tool_prefix)
        + QString::fromUtf8(reply.body);
    return {QStringLiteral("转换成功..正在播放.."), audio_};
}

LanguageSwitch SpeechCommands::switchLanguage(Language current)
{
    if (current == Language::mandarin)
        return {Language::cantonese, QStringLiteral("当前切换为粤语..")};
    return {Language::mandarin, QStringLiteral("当前切换为普通话..")};
}

QString SpeechCommands::proposedFileName(const QString &extension) const
{
    // The yyyyMMddHHmmss pattern gives fourteen digits of the clock's current local time, followed
    // by the extension.
    return services_.clock.now().toString(QStringLiteral("yyyyMMddHHmmss")) + extension;
}

std::optional<QString> SpeechCommands::askWhere(const QString &filter, const QString &proposed)
{
    std::optional<QString> path = services_.saveDialog.choose(
        {QStringLiteral("请选择您要保存的路径"), filter, services_.saveFolder.folder(), proposed});
    // An empty path from the dialog is treated the same as a cancel.
    if (path && path->isEmpty())
        path.reset();
    return path;
}

QString SpeechCommands::save(const Waiting &waiting)
{
    const QString proposed = proposedFileName(fromView(protocol::audio_extension));
    if (audio_.isEmpty())
        return QStringLiteral("保存失败!请先获取音频文件!");
    const std::optional<QString> path = askWhere(QStringLiteral("音乐文件(*.mp3)"), proposed);
    if (!path)
        return QStringLiteral("您取消了保存音频文件!");
    // Long audio may still be arriving from the service: the download then lasts as long as the
    // making, so say how far it got.
    platform::FileDownloader::Progress progress;
    if (waiting) {
        // Reports only when the received size crosses into a new 64 KB block. Because -1/64 is 0
        // in C++, nothing is shown below 64 KB; the first report comes at 64 KB, the next at 128
        // KB. The lambda holds `waiting` by reference, which is valid only while save is running.
        progress = [&waiting, shownKb = qint64(-1)](qint64 received) mutable {
            const qint64 kb = received / 1024;
            if (kb / 64 == shownKb / 64)
                return;
            shownKb = kb;
            waiting(QStringLiteral("正在保存..已接收 %1 KB..").arg(kb));
        };
    }
    // The folder is remembered only after the download succeeds.
    if (!services_.downloader.download(QUrl(audio_), *path, progress).ok())
        return QStringLiteral("保存失败!无法下载音频文件!");
    services_.saveFolder.remember(QFileInfo(*path).absolutePath());
    return QStringLiteral("音频文件保存成功!");
}

QString SpeechCommands::saveSubtitles()
{
    const QString proposed = proposedFileName(fromView(protocol::subtitles_extension));
    if (audio_.isEmpty())
        return QStringLiteral("保存失败!请先获取音频文件!");
    const std::optional<QString> path = askWhere(QStringLiteral("字幕文件(*.srt)"), proposed);
    if (!path)
        return QStringLiteral("您取消了保存字幕文件!");
    // Only audio named like the service's own has subtitles beside it.
    const std::string subtitles
        = protocol::beside_audio(audio_.toStdString(), protocol::subtitles_extension);
    // An empty result means this audio's address gives no subtitles location.
    if (subtitles.empty())
        return QStringLiteral("保存失败!无法下载字幕文件!");
    const platform::HttpResult reply
        = services_.http.get(QUrl(QString::fromStdString(subtitles)), kMaxSubtitleBytes);
    if (!reply.ok())
        return QStringLiteral("保存失败!无法下载字幕文件!");
    // The service saw the Traditional text; the person gets back what they typed.
    const std::string srt = protocol::subtitles_as_typed(reply.body.toStdString(),
        record_.SourceText.toStdString(), record_.MappedText.toStdString());
    // QSaveFile writes to a temporary file and replaces the target only on commit. A failed open,
    // short write or commit therefore leaves any existing file untouched.
    QSaveFile file(*path);
    if (!file.open(QIODevice::WriteOnly)
        || file.write(srt.data(), qint64(srt.size())) != qint64(srt.size()) || !file.commit())
        return QStringLiteral("保存失败!无法写入字幕文件!");
    services_.saveFolder.remember(QFileInfo(*path).absolutePath());
    return QStringLiteral("字幕文件保存成功!");
}

QString SpeechCommands::clear()
{
    // Only the audio address is dropped; the record and the voice settings stay.
    audio_.clear();
    return QStringLiteral("数据已清空..");
}

} // namespace speech
