/*
 * Adds two actions to a given menu and answers them through callbacks into the owning window.
 * showReadings sends the box's text to the speech host through lookUpReadings, which returns a
 * finished result, so the call waits for it. Progress and errors go to the window's status line,
 * and the readings fill one dialog that is reused while it stays open. editDictionary runs the
 * same lookup with empty text, only to learn the dictionary path the service uses. It makes sure
 * that file exists and then hands it to the browser. Only dialog_ and shown_ carry state from one
 * call to the next.
 */
#include "PronunciationMenu.h"

#include "platform/Browser.h"
#include "speech/ReadingsLookup.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

// The QObject parent is owner, so the menu logic is deleted with the window. The Window callbacks
// are called at each trigger, so they always see the current text and language.
PronunciationMenu::PronunciationMenu(QMenu *menu, QWidget *owner, platform::HttpClient &http,
    const platform::TraditionalMapper &mapper, platform::Browser &browser, QString speechHost,
    Window window)
    : QObject(owner), owner_(owner), http_(http), mapper_(mapper), browser_(browser),
      speechHost_(std::move(speechHost)), window_(std::move(window))
{
    auto *show = new QAction(QStringLiteral("显示读音"), menu);
    show->setObjectName(QStringLiteral("xsdy"));
    connect(show, &QAction::triggered, this, &PronunciationMenu::showReadings);
    menu->addAction(show);
    auto *edit = new QAction(QStringLiteral("编辑发音词典"), menu);
    edit->setObjectName(QStringLiteral("bjfycd"));
    connect(edit, &QAction::triggered, this, &PronunciationMenu::editDictionary);
    menu->addAction(edit);
}

void PronunciationMenu::showReadings()
{
    const QString text = window_.text();
    // Empty text only prompts the user; no request is sent.
    if (text.isEmpty()) {
        window_.setStatus(QStringLiteral("请输入您要转换的文字.."));
        return;
    }
    const speech::Language language = window_.language();
    window_.setStatus(QStringLiteral("正在查询读音..请稍等.."));
    const speech::ReadingsLookup found
        = speech::lookUpReadings(http_, mapper_, speechHost_, text, language);
    if (found.outcome == speech::ReadingsLookup::Outcome::Unreachable) {
        window_.setStatus(QStringLiteral("读音查询失败!无法连接语音服务!"));
        return;
    }
    if (found.outcome == speech::ReadingsLookup::Outcome::ServiceError) {
        // The HTTP code is shown only when it is 400 or more: a 503 gives the message followed by
        // "(503)", while a status of 0 gives the plain message.
        window_.setStatus(found.status >= 400
                ? QStringLiteral("读音查询失败!语音服务返回错误!(%1)").arg(found.status)
                : QStringLiteral("读音查询失败!语音服务返回错误!"));
        return;
    }
    window_.setStatus(QStringLiteral("读音查询成功.."));

    // dialog_ is a QPointer and WA_DeleteOnClose deletes the dialog on close, so after a close
    // dialog_ reads null and the whole dialog is rebuilt. shown_ is its child and is reassigned
    // with it, and it is only used while dialog_ is set.
    if (!dialog_) {
        dialog_ = new QDialog(owner_);
        dialog_->setObjectName(QStringLiteral("ReadingsDialog"));
        dialog_->setAttribute(Qt::WA_DeleteOnClose);
        auto *layout = new QVBoxLayout(dialog_);
        shown_ = new QPlainTextEdit(dialog_);
        shown_->setObjectName(QStringLiteral("readingsText"));
        shown_->setReadOnly(true);
        shown_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        shown_->setAccessibleName(QStringLiteral("读音"));
        shown_->setAccessibleDescription(QStringLiteral("每个词和它的读音，可用方向键逐行阅读"));
        layout->addWidget(shown_);
        auto *buttons = new QHBoxLayout;
        auto *copy = new QPushButton(QStringLiteral("复制"), dialog_);
        copy->setObjectName(QStringLiteral("copyReadings"));
        copy->setAccessibleDescription(QStringLiteral("把读音复制到剪贴板"));
        // Reads shown_ at click time. The connection ends when the button is deleted along with
        // the dialog.
        connect(copy, &QPushButton::clicked, this,
            [this] { QApplication::clipboard()->setText(shown_->toPlainText()); });
        auto *close = new QPushButton(QStringLiteral("关闭"), dialog_);
        close->setObjectName(QStringLiteral("closeReadings"));
        connect(close, &QPushButton::clicked, dialog_, &QDialog::close);
        buttons->addStretch();
        buttons->addWidget(copy);
        buttons->addWidget(close);
        layout->addLayout(buttons);
        dialog_->resize(420, 300);
    }
    // Set on every call, because the language can change between uses of the same open dialog.
    dialog_->setWindowTitle(language == speech::Language::mandarin ? QStringLiteral("读音 (普通话)")
                                                                   : QStringLiteral("读音 (粤语)"));
    shown_->setPlainText(found.shown);
    // The readings are what the person came for: the focus starts there, at their top.
    shown_->setFocus(Qt::OtherFocusReason);
    // show, raise and activate together bring an already open dialog back to the front.
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

void PronunciationMenu::editDictionary()
{
    // The file is the one the service reads, wherever it was told to look.
    const speech::Language language = window_.language();
    // With empty text the lookup is used only for found.dictionary.
    const speech::ReadingsLookup found
        = speech::lookUpReadings(http_, mapper_, speechHost_, QString(), language);
    // Only Unreachable gets the connection message. A ServiceError, or an Ok result with no
    // dictionary path, gets the "no dictionary" message.
    if (found.outcome != speech::ReadingsLookup::Outcome::Ok || found.dictionary.isEmpty()) {
        window_.setStatus(found.outcome == speech::ReadingsLookup::Outcome::Unreachable
                ? QStringLiteral("无法打开发音词典!无法连接语音服务!")
                : QStringLiteral("无法打开发音词典!语音服务没有发音词典!"));
        return;
    }
    const QString path = found.dictionary;
    QString why;
    // why receives the reason when the file cannot be created, and that reason is appended to the
    // status.
    if (!speech::ensureDictionary(path, language, &why)) {
        window_.setStatus(QStringLiteral("无法创建发音词典!") + why);
        return;
    }
    // Opened as a file URL, so the desktop's handler for that file type edits it.
    if (!browser_.open(QUrl::fromLocalFile(path))) {
        window_.setStatus(QStringLiteral("无法打开发音词典!") + path);
        return;
    }
    window_.setStatus(QStringLiteral("已打开发音词典,保存后立即生效.."));
}
