#include "SpeechCommands.h"

#include "SpeechView.h"
#include "TextPrep.h"

#include "platform/Dialogs.h"
#include "platform/Http.h"
#include "platform/Shell.h"

#include <QUrl>

namespace speech {

namespace {

const QString kMandarin = QStringLiteral("普通话");
const QString kCantonese = QStringLiteral("粤语");

} // namespace

SpeechCommands::SpeechCommands(SpeechView &view, SpeechServices services, QString speechHost,
                               QString appDir)
    : view_(view), services_(services), speechHost_(std::move(speechHost)),
      appDir_(std::move(appDir))
{
}

void SpeechCommands::convert()
{
    const QString text = view_.inputText();
    if (text.isEmpty()) {
        view_.setStatus(QStringLiteral("请输入您要转换的文字.."));
        return;
    }
    view_.setStatus(QStringLiteral("正在转换..请稍等.."));
    view_.setConvertEnabled(false);

    record_.SourceText = text;
    record_.SourceByteLen = gbkByteLength(text);
    record_.MappedText = MapToTraditional(text, services_.mapper);
    record_.lastConversion.TraditionalText = record_.MappedText;
    record_.lastConversion.EncodedText = UTF8EncodeURI(record_.MappedText);

    const QString start = view_.languageCaption() == kMandarin
                              ? QStringLiteral("language=2&is_single=0&charset=big5-hkscs&text=")
                              : QStringLiteral("language=1&is_single=0&charset=big5-hkscs&text=");
    const QByteArray body = (start + record_.lastConversion.EncodedText + QStringLiteral("&char=0")).toLatin1();

    const QUrl address(QStringLiteral("http://") + speechHost_ + QStringLiteral("/tool/tts_player.php"));
    const platform::HttpResult reply =
        services_.http.post(address, "application/x-www-form-urlencoded", body, kMaxReply);

    using Outcome = platform::HttpResult::Outcome;
    if (reply.outcome == Outcome::NetworkError || reply.outcome == Outcome::Timeout) {
        view_.setStatus(QStringLiteral("转换失败!无法连接语音服务!"));
        view_.setConvertEnabled(true);
        return;
    }
    if (reply.outcome == Outcome::HttpError) {
        view_.setStatus(QStringLiteral("转换失败!语音服务返回错误!(%1)").arg(reply.status));
        view_.setConvertEnabled(true);
        return;
    }
    if (!reply.ok() || reply.body.isEmpty()) {
        view_.setStatus(QStringLiteral("转换失败!语音服务返回错误!"));
        view_.setConvertEnabled(true);
        return;
    }

    record_.ReplyPath = QString::fromUtf8(reply.body);
    view_.setStatus(QStringLiteral("转换成功..正在播放.."));
    view_.setAudioUrl(QStringLiteral("http://") + speechHost_ + QStringLiteral("/tool/") + record_.ReplyPath);
    view_.setConvertEnabled(true);
}

void SpeechCommands::switchLanguage()
{
    const QString caption = view_.languageCaption();
    if (caption == kMandarin) {
        view_.setStatus(QStringLiteral("当前切换为粤语.."));
        view_.setLanguageCaption(kCantonese);
    } else if (caption == kCantonese) {
        view_.setStatus(QStringLiteral("当前切换为普通话.."));
        view_.setLanguageCaption(kMandarin);
    }
}

QString SpeechCommands::proposedFileName() const
{
    return services_.clock.now().toString(QStringLiteral("yyyyMMddHHmmss")) + QStringLiteral(".mp3");
}

void SpeechCommands::save()
{
    const QString proposed = proposedFileName();
    if (view_.audioUrl().isEmpty()) {
        view_.setStatus(QStringLiteral("保存失败!请先获取音频文件!"));
        return;
    }
    const std::optional<QString> path = services_.saveDialog.choose({
        QStringLiteral("请选择您要保存的路径"),
        QStringLiteral("音乐文件(*.mp3)"),
        appDir_,
        proposed,
    });
    if (!path || path->isEmpty()) {
        view_.setStatus(QStringLiteral("您取消了保存音频文件!"));
        return;
    }
    const QString source = view_.audioUrl();
    if (source.isEmpty() || !services_.downloader.download(QUrl(source), *path).ok()) {
        view_.setStatus(QStringLiteral("保存失败!无法下载音频文件!"));
        return;
    }
    view_.setStatus(QStringLiteral("音频文件保存成功!"));
}

void SpeechCommands::clear()
{
    view_.setAudioUrl(QString());
    view_.setInputText(QString());
    view_.setStatus(QStringLiteral("数据已清空.."));
}

} // namespace speech
