#include "Form1.h"

#include "PlayerBar.h"
#include "PronunciationMenu.h"
#include "StatusLine.h"
#include "VoiceDialog.h"

#include "platform/Browser.h"
#include "platform/Dialogs.h"
#include "platform/LocalService.h"
#include "platform/ProgramEnd.h"
#include "platform/Skin.h"
#include "speech/TextPrep.h"

#include <QCloseEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStatusBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

namespace {

// Client area below the menu bar, in pixels at 96 dpi; the status bar takes its bottom 33.
constexpr int kClientWidth = 507;
constexpr int kClientHeight = 277;
constexpr int kStatusHeight = 33;

// The line of the box, counted from its top, that shows text position `pos`; the unit the box
// scrolls by.
int lineOf(const QPlainTextEdit *box, int pos)
{
    const QTextBlock block = box->document()->findBlock(pos);
    int line = 0;
    for (QTextBlock b = box->document()->firstBlock(); b.isValid() && b != block; b = b.next()) {
        if (b.isVisible())
            line += b.lineCount();
    }
    const QTextLayout *layout = block.layout();
    if (layout && layout->lineCount() > 0)
        line += qMax(0, layout->lineForTextPosition(pos - block.position()).lineNumber());
    return line;
}

// The background of the sentence being heard: the skin's own for it (the text box's
// alternate-background-color); not the selection's, so both can be seen at once. A look that
// gives the box none that stands out gets a warm tint that suits light and dark boxes.
QColor heardColour(const QPalette &palette)
{
    const QColor mark = palette.color(QPalette::AlternateBase);
    const QColor base = palette.color(QPalette::Base);
    const int distance = qAbs(mark.red() - base.red()) + qAbs(mark.green() - base.green())
        + qAbs(mark.blue() - base.blue());
    if (distance >= 48 && mark != palette.color(QPalette::Highlight))
        return mark;
    return base.lightness() >= 128 ? QColor(0xfb, 0xe8, 0xb4) : QColor(0x5c, 0x4a, 0x1c);
}

} // namespace

Form1::Form1(Form1Services services, Addresses addresses, QString appDir, QWidget *parent)
    : QMainWindow(parent), services_(services), addresses_(std::move(addresses)),
      appDir_(std::move(appDir)),
      door_(services.http, services.downloader, services.browser, services.localService),
      speech_(
          {door_, door_, services.saveDialog, services.saveFolder, services.clock, services.mapper},
          addresses_.speechHost),
      followAlong_(w1Player_, door_),
      versionCheck_(*this, {door_, services.messages, door_, services.end}, addresses_.updateHost,
          addresses_.forum)
{
    setObjectName(QStringLiteral("Form1"));
    w1Player_.setDoor(&door_);
    setWindowTitle(kTitle);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint
        | Qt::MSWindowsFixedSizeDialogHint);
    if (services_.settings)
        speech_.setVoice(speech::VoiceSettings::load(*services_.settings));
    buildControls();
    buildMenus();
    setFixedSize(kClientWidth, menuBar()->sizeHint().height() + kClientHeight);

    timer1_ = new QTimer(this);
    timer1_->setObjectName(QStringLiteral("Timer1"));
    timer1_->setInterval(100);
    connect(timer1_, &QTimer::timeout, this, &Form1::tick);
    timer1_->start();

    load();
}

Form1::~Form1() = default;

QString Form1::UTF8EncodeURI(const QString &text) { return speech::UTF8EncodeURI(text); }

void Form1::buildControls()
{
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    client->setFixedSize(kClientWidth, kClientHeight - kStatusHeight);
    setCentralWidget(client);

    Frame1 = new QGroupBox(QStringLiteral("在此输入要转换的文字"), client);
    Frame1->setObjectName(QStringLiteral("Frame1"));
    Frame1->setGeometry(16, 16, 353, 161);

    Text1 = new QPlainTextEdit(Frame1);
    Text1->setObjectName(QStringLiteral("Text1"));
    Text1->setGeometry(8, 16, 337, 137);
    Text1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Text1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Text1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Text1->setTabChangesFocus(true);
    Text1->setPlainText(QStringLiteral("请在此处输入您要转换的文字..\n"));
    Text1->setEnabled(false);
    Text1->setAccessibleName(QStringLiteral("要转换的文字"));
    Text1->setAccessibleDescription(
        QStringLiteral("输入或粘贴中文。Tab键到下一个控件，Alt+回车从光标处朗读"));

    auto button = [client](const char *name, const QString &caption, int top) {
        auto *b = new QPushButton(caption, client);
        b->setObjectName(QLatin1String(name));
        b->setGeometry(376, top, 113, 41);
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    Command2 = button("Command2", speech::captionOf(language_), 24);
    Command1 = button("Command1", QStringLiteral("转换发音"), 80);
    Command3 = button("Command3", QStringLiteral("官方论坛"), 136);
    Command1->setEnabled(false);
    Command1->setAccessibleName(Command1->text());
    Command1->setAccessibleDescription(QStringLiteral("把文字转换成语音并播放"));
    Command3->setAccessibleName(Command3->text());
    Command3->setAccessibleDescription(QStringLiteral("在浏览器中打开官方论坛"));
    describeLanguage();

    W1 = new PlayerBar(client);
    connectPlayer(*W1, w1Player_);
    W1->setObjectName(QStringLiteral("W1"));
    W1->setGeometry(16, 184, 473, 41);
    W1->setAccessibleName(QStringLiteral("播放器"));
    W1->setAccessibleDescription(QStringLiteral("播放转换好的语音"));
    // Beyond the client area's right edge, so never seen at the window's size.
    W2 = new PlayerBar(client);
    connectPlayer(*W2, w2Player_);
    W2->setObjectName(QStringLiteral("W2"));
    W2->setGeometry(656, 136, 65, 41);
    W2->setAccessibleName(QStringLiteral("启动音效播放器"));
    // Nobody can see it, so the keyboard does not stop there either.
    for (QWidget *control : W2->findChildren<QWidget *>())
        control->setFocusPolicy(Qt::NoFocus);

    auto *bar = new QStatusBar(this);
    bar->setObjectName(QStringLiteral("S1"));
    bar->setSizeGripEnabled(false);
    bar->setFixedHeight(kStatusHeight);
    const QString texts[3] = {
        QStringLiteral("提示:"), QStringLiteral("正在检测更新.."), QStringLiteral("Velquin出品")};
    bar->setAccessibleName(QStringLiteral("状态栏"));
    for (int i = 0; i < 3; ++i) {
        QLabel *panel
            = i == 1 ? statusLine_ = new StatusLine(texts[i], bar) : new QLabel(texts[i], bar);
        panel->setObjectName(QStringLiteral("S1Panel%1").arg(i + 1));
        panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
        panel->setMinimumWidth(96);
        panel->setAlignment((i == 2 ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter);
        if (i == 1) {
            // Keeps its width whatever the text; a long text is cut at the panel's edge.
            panel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        } else {
            panel->setFixedWidth(96);
        }
        bar->addPermanentWidget(panel, i == 1 ? 1 : 0);
        panels_[i] = panel;
    }
    setStatusBar(bar);

    // As the controls are laid out: the text, the column of buttons from the top, the player.
    QList<QWidget *> order{Text1, Command2, Command1, Command3};
    order += W1->focusOrder();
    for (qsizetype i = 1; i < order.size(); ++i)
        setTabOrder(order[i - 1], order[i]);

    connect(Command1, &QPushButton::clicked, this, [this] { convert(); });
    // An edit leaves the audio behind: nothing is shown as heard until the next conversion.
    connect(Text1, &QPlainTextEdit::textChanged, this, [this] {
        if (!followAlong_.follows(Text1->toPlainText()))
            followAlong_.forget();
    });
    connect(&followAlong_, &speech::FollowAlong::highlight, this, &Form1::showHeard);
    connect(Command2, &QPushButton::clicked, this, &Form1::switchLanguage);
    connect(Command3, &QPushButton::clicked, this, [this] { openLink(addresses_.forum); });
}

void Form1::buildMenus()
{
    QMenuBar *bar = menuBar();
    auto item = [this](QWidget *owner, const char *name, const QString &caption, auto handler) {
        auto *action = new QAction(caption, owner);
        action->setObjectName(QLatin1String(name));
        connect(action, &QAction::triggered, this, handler);
        owner->addAction(action);
        return action;
    };
    auto separator = [](QMenu *menu, const char *name) {
        menu->addSeparator()->setObjectName(QLatin1String(name));
    };

    QMenu *menu1 = bar->addMenu(QStringLiteral("程序菜单"));
    menu1->setObjectName(QStringLiteral("menu1"));
    item(menu1, "bcyp", QStringLiteral("保存音频"), [this] {
        setStatus(speech_.save([this](const QString &progress) { setStatus(progress); }));
    });
    separator(menu1, "x1");
    item(menu1, "qcsj", QStringLiteral("清除数据"), [this] { clear(); });
    separator(menu1, "x2");
    item(menu1, "tccx", QStringLiteral("退出程序"), [this] { close(); });

    QMenu *gftj = bar->addMenu(QStringLiteral("官方推荐"));
    gftj->setObjectName(QStringLiteral("gftj"));
    item(gftj, "orvn", QStringLiteral("Orvane"), [this] { openLink(addresses_.resources); });
    separator(gftj, "x3");
    item(gftj, "lyn", QStringLiteral("Lyntra"), [this] { openLink(addresses_.lyntra); });

    item(bar, "fwgw", QStringLiteral("访问官网"), [this] { openLink(addresses_.home); });
    item(bar, "bbs", QStringLiteral("访问论坛"), [this] { openLink(addresses_.forum); });
    item(bar, "fk", QStringLiteral("在线反馈"), [this] { openLink(addresses_.feedback); });

    new PronunciationMenu(pronunciationMenu(), this, door_, services_.mapper, door_,
        addresses_.speechHost,
        {[this] { return Text1->toPlainText(); }, [this] { return language_; },
            [this](const QString &text) { setStatus(text); }});
    item(pronunciationMenu(), "yusu", QStringLiteral("语速与音调.."), [this] { editVoice(); });
    item(pronunciationMenu(), "bczm", QStringLiteral("保存字幕"),
        [this] { setStatus(speech_.saveSubtitles()); });
    separator(pronunciationMenu(), "x4");
    // Alt with keys the text box gives no meaning to, so editing keeps all of its own.
    auto say = [this](const QString &status) {
        if (!status.isEmpty())
            setStatus(status);
    };
    item(pronunciationMenu(), "cgbld", QStringLiteral("从光标处朗读"), [this] {
        readFromCursor();
    })->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Return));
    item(pronunciationMenu(), "syj", QStringLiteral("上一句"), [this, say] {
        say(followAlong_.previous());
    })->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Left));
    item(pronunciationMenu(), "xyj", QStringLiteral("下一句"), [this, say] {
        say(followAlong_.next());
    })->setShortcut(QKeySequence(Qt::ALT | Qt::Key_Right));

    // A drop-down is named for screen readers by its window title, which a menu leaves empty.
    for (QMenu *menu : bar->findChildren<QMenu *>())
        menu->setAccessibleName(menu->title());
}

QMenu *Form1::pronunciationMenu()
{
    if (!fayin_) {
        // After "在线反馈", the last entry of the bar.
        fayin_ = menuBar()->addMenu(QStringLiteral("发音"));
        fayin_->setObjectName(QStringLiteral("fayin"));
    }
    return fayin_;
}

void Form1::editVoice()
{
    auto *dialog = new VoiceDialog(speech_.voice(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        const speech::VoiceSettings voice = dialog->settings();
        speech_.setVoice(voice);
        if (services_.settings)
            voice.save(*services_.settings);
    });
    dialog->open();
}

void Form1::load()
{
    services_.skin.attach(appDir_ + QStringLiteral("/skinh.she"));
    setWindowIcon(QIcon());
    w1Player_.setVolume(100);
    w2Player_.setVolume(100);
    w2Player_.setUrl(appDir_ + QStringLiteral("/qv.mp3"));
}

void Form1::tick()
{
    // The bundled service is started (if it is this machine's and down) once, before the first
    // check. Ticks that fall due while it starts must not run the check early.
    if (serviceStart_ == ServiceStart::Starting)
        return;
    if (serviceStart_ == ServiceStart::NotYet) {
        serviceStart_ = ServiceStart::Starting;
        QStringList hosts{addresses_.updateHost};
        if (addresses_.speechHost != addresses_.updateHost)
            hosts << addresses_.speechHost;
        for (const QString &host : hosts)
            door_.ensureRunning(host);
        serviceStart_ = ServiceStart::Done;
    }
    versionCheck_.run();
}

void Form1::openLink(const QUrl &url)
{
    // A browser that cannot start leaves the program as it was, with a word on why.
    if (!door_.open(url))
        setStatus(QStringLiteral("打开网页失败!请检查默认浏览器设置!"));
}

void Form1::closeEvent(QCloseEvent *event)
{
    const QString prompt = QStringLiteral("感谢您对Velquin、Qv系列的软件的支持!")
        + QLatin1Char('\r') + QLatin1Char(' ') + QLatin1Char('\r')
        + QStringLiteral("是否退出并到论坛可以下载更多Qv系列原创免费软件?");
    const platform::Answer answer = services_.messages.show({QStringLiteral("Qv系列软件"), prompt,
        platform::Message::Icon::Information, platform::Message::Buttons::YesNoCancel});
    if (answer == platform::Answer::Yes) {
        door_.open(QUrl(addresses_.forum.toString() + QLatin1Char('/')));
        services_.end.endNow();
    } else if (answer == platform::Answer::No) {
        services_.end.endNow();
    }
    // Cancel keeps everything as it was; an ending that returned (only in tests) keeps it too.
    event->ignore();
}

bool Form1::convert(platform::Player::Start start)
{
    const QString text = Text1->toPlainText();
    const speech::ConvertResult result
        = speech_.convert(text, language_, [this](const QString &waiting) {
              setStatus(waiting);
              Command1->setEnabled(false);
          });
    setStatus(result.status);
    if (!result.audio.isEmpty()) {
        w1Player_.setUrl(result.audio, start);
        followAlong_.follow(result.audio, text, speech_.record().MappedText);
        followedLanguage_ = language_;
    }
    Command1->setEnabled(true);
    return !result.audio.isEmpty();
}

void Form1::readFromCursor()
{
    const QTextCursor cursor = Text1->textCursor();
    const bool current = followAlong_.follows(Text1->toPlainText())
        && followedLanguage_ == language_ && !w1Player_.url().isEmpty();
    // Converting is only for when the button could do it. The new audio waits to be sought to
    // the cursor's sentence: nothing from its start is heard first.
    if (!current && (!Command1->isEnabled() || !convert(platform::Player::Start::Held)))
        return;
    const QString status = followAlong_.playSentenceAt(cursor.selectionStart());
    if (!status.isEmpty())
        setStatus(status);
}

void Form1::showHeard(int from, int to)
{
    QList<QTextEdit::ExtraSelection> marks;
    const int end = Text1->document()->characterCount() - 1;
    from = qBound(0, from, end);
    to = qBound(0, to, end);
    if (to > from) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(Text1->document());
        mark.cursor.setPosition(from);
        mark.cursor.setPosition(to, QTextCursor::KeepAnchor);
        mark.format.setBackground(heardColour(Text1->palette()));
        marks.append(mark);

        // Into view without moving the person's cursor: the sentence's first line, and as much
        // of the rest as fits. The box scrolls by lines.
        QScrollBar *bar = Text1->verticalScrollBar();
        const int firstShown = bar->value();
        const int lastShown
            = lineOf(Text1,
                  Text1->cursorForPosition(QPoint(1, Text1->viewport()->height() - 1)).position())
            - 1;
        const int first = lineOf(Text1, from);
        const int last = lineOf(Text1, qMax(from, to - 1));
        if (first < firstShown)
            bar->setValue(first);
        else if (last > lastShown && lastShown >= firstShown)
            bar->setValue(qMin(first, firstShown + (last - lastShown)));
    }
    Text1->setExtraSelections(marks);
}

void Form1::switchLanguage()
{
    const speech::LanguageSwitch next = speech::SpeechCommands::switchLanguage(language_);
    language_ = next.language;
    setStatus(next.status);
    Command2->setText(speech::captionOf(language_));
    describeLanguage();
}

void Form1::describeLanguage()
{
    Command2->setAccessibleName(Command2->text());
    Command2->setAccessibleDescription(language_ == speech::Language::mandarin
            ? QStringLiteral("朗读语言，按下切换为粤语")
            : QStringLiteral("朗读语言，按下切换为普通话"));
}

void Form1::clear()
{
    const QString status = speech_.clear();
    w1Player_.setUrl(QString());
    Text1->setPlainText(QString());
    setStatus(status);
}

QString Form1::statusLine() const { return panels_[1]->text(); }

void Form1::setStatus(const QString &text) { statusLine_->showMessage(text); }

void Form1::enableInput()
{
    Command1->setEnabled(true);
    Text1->setEnabled(true);
    // The window opens on the first control that could take the focus; the text is where a
    // person starts, once it can be typed in.
    if (!focusWidget() || focusWidget() == Command2)
        Text1->setFocus(Qt::OtherFocusReason);
}

void Form1::stopTimer() { timer1_->stop(); }
