// The close question, and the links to the publisher's pages.

#include "WindowHarness.h"

#include <QLibraryInfo>
#include <QMessageBox>
#include <QTranslator>

#include <gtest/gtest.h>

namespace {

using platform::Answer;

// The exact close question, with its \r breaks. The window tests compare against it, and the
// message box test expects it to show as three lines.
const QString kPrompt = QStringLiteral(
    "感谢您对Velquin、Qv系列的软件的支持!\r \r是否退出并到论坛可以下载更多Qv系列原创免费软件?");

// Each case builds a fresh window, so the counts in the fakes start at zero for every answer
// tried.
TEST(Close, EveryWayOfClosingAsksAndEachAnswerDoesItsThing)
{
    LoopbackServer server(answerRelease);
    const struct {
        const char *how;
        Answer answer;
    } cases[] = {
        {"close box", Answer::Yes},
        {"close box", Answer::No},
        {"close box", Answer::Cancel},
        {"tccx", Answer::Yes},
        {"tccx", Answer::No},
        {"tccx", Answer::Cancel},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.how) + " " + std::to_string(int(c.answer)));
        WindowHarness w(server);
        // Text and a language switch give the Cancel case state it must leave untouched.
        w.type(QStringLiteral("留着"));
        w.click("Command2");
        // Queued just before closing, so the close question is the one that takes it.
        w.messages.answers = {c.answer};
        if (std::string(c.how) == "tccx")
            w.trigger("tccx");
        else
            w.form->close();

        ASSERT_EQ(w.messages.shown.size(), 1);
        const platform::Message &q = w.messages.shown.first();
        EXPECT_EQ(q.title, QStringLiteral("Qv系列软件"));
        EXPECT_EQ(q.text, kPrompt);
        EXPECT_EQ(q.icon, platform::Message::Icon::Information);
        EXPECT_EQ(q.buttons, platform::Message::Buttons::YesNoCancel);

        switch (c.answer) {
        case Answer::Yes:
            // Yes opens the forum address with one slash added, then ends the program once.
            EXPECT_EQ(
                w.browser.opened, QStringList{w.addresses.forum.toString() + QStringLiteral("/")});
            EXPECT_EQ(w.end.ended, 1);
            break;
        case Answer::No:
            EXPECT_TRUE(w.browser.opened.isEmpty());
            EXPECT_EQ(w.end.ended, 1);
            break;
        // Cancel leaves everything as it was: the window still shown, the typed text, the status
        // from the language switch, and the startup sound under appDir.
        default:
            EXPECT_EQ(w.end.ended, 0);
            EXPECT_TRUE(w.browser.opened.isEmpty());
            EXPECT_TRUE(w.form->isVisible());
            EXPECT_EQ(w.text1()->toPlainText(), QStringLiteral("留着"));
            EXPECT_EQ(w.status(), QStringLiteral("当前切换为粤语.."));
            EXPECT_EQ(w.form->startupPlayer().url(), w.appDir + QStringLiteral("/qv.mp3"));
            break;
        }
    }
}

// Two rounds of six links check that every click opens its page again. The pages are opened in the
// order triggered, and both bbs and Command3 lead to the forum.
TEST(Links, EachOpensItsPageOncePerClickAndTouchesNothingElse)
{
    LoopbackServer server(answerRelease);
    WindowHarness w(server);
    w.type(QStringLiteral("不变"));
    const QString status = w.status();

    for (int round = 0; round < 2; ++round) {
        w.trigger("orvn");
        w.trigger("lyn");
        w.trigger("fwgw");
        w.trigger("bbs");
        w.trigger("fk");
        w.click("Command3");
    }
    const Addresses &a = w.addresses;
    const QStringList once{a.resources.toString(), a.lyntra.toString(), a.home.toString(),
        a.forum.toString(), a.feedback.toString(), a.forum.toString()};
    EXPECT_EQ(w.browser.opened, once + once);
    // Each page's service is made sure of first (a local one may have ended while idle), as it
    // was at launch and before the version check.
    EXPECT_EQ(w.noLocalService.asked, QStringList(2 + 12, QString::fromStdString(server.host())));
    EXPECT_EQ(w.text1()->toPlainText(), QStringLiteral("不变"));
    EXPECT_EQ(w.status(), status);

    // A browser that cannot start says so, and changes nothing else.
    w.browser.works = false;
    for (const char *link : {"orvn", "lyn", "fwgw", "bbs", "fk", "Command3"}) {
        // The status is put back before each link, so every link has to write the failure text
        // itself.
        w.child<QLabel>("S1Panel2")->setText(status);
        if (QByteArray(link).startsWith("Command"))
            w.click(link);
        else
            w.trigger(link);
        EXPECT_EQ(w.status(), QStringLiteral("打开网页失败!请检查默认浏览器设置!")) << link;
    }
    EXPECT_EQ(w.text1()->toPlainText(), QStringLiteral("不变"));
    // Nothing was converted here, so the speech player's URL is still empty.
    EXPECT_TRUE(w.w1().isEmpty());
    EXPECT_EQ(w.end.ended, 0);
    EXPECT_TRUE(w.messages.shown.isEmpty());
}

// Checks only the compiled-in addresses, with no server. None of them ends in a slash, which
// matches the single slash the Yes answer adds to the forum.
TEST(Links, BuiltInAddressesAreThePublishersPages)
{
    const Addresses a = Addresses::builtIn();
    for (const QUrl &u : {a.home, a.forum, a.feedback, a.resources, a.lyntra}) {
        EXPECT_TRUE(u.isValid());
        EXPECT_FALSE(u.toString().endsWith(QLatin1Char('/')));
    }
    EXPECT_FALSE(a.speechHost.isEmpty());
    EXPECT_FALSE(a.updateHost.isEmpty());
}

} // namespace

namespace {

// The real message box: Enter answers Yes, Escape answers Cancel, and the buttons speak Chinese.
TEST(QtMessageBox, EnterIsYesEscapeIsCancelAndButtonsAreChinese)
{
    // Loads Qt's own Chinese translation of its standard buttons from the Qt install; the test
    // fails outright if it cannot be loaded.
    QTranslator zh;
    ASSERT_TRUE(zh.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
        QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)));
    QCoreApplication::installTranslator(&zh);
    QtMessageBoxes boxes;
    const platform::Message question{QStringLiteral("Qv系列软件"), kPrompt,
        platform::Message::Icon::Information, platform::Message::Buttons::YesNoCancel};
    for (const auto &[key, expected] :
        {std::pair{Qt::Key_Return, Answer::Yes}, std::pair{Qt::Key_Escape, Answer::Cancel}}) {
        QString yesText, shownText;
        // Fires while show runs its modal loop. It records what the box displays, then presses the
        // key, which closes the box and lets show return. If no modal box is active by then,
        // nothing is pressed and nothing is recorded.
        QTimer::singleShot(200, [&, key = key] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            yesText = box->button(QMessageBox::Yes)->text();
            shownText = box->text();
            QTest::keyClick(box, key);
        });
        EXPECT_EQ(boxes.show(question), expected);
        EXPECT_TRUE(yesText.startsWith(QStringLiteral("是"))) << yesText.toStdString();
        EXPECT_EQ(shownText.count(QLatin1Char('\n')), 2); // three lines on screen
    }
    QCoreApplication::removeTranslator(&zh);
}

// Room for the title beside a title bar's icon and buttons, and the whole text, even when the
// text alone would make a narrow box.
TEST(QtMessageBox, TitleAndTextAreShownWhole)
{
    QtMessageBoxes boxes;
    const platform::Message messages[] = {
        {QStringLiteral("Qv系列软件"), kPrompt, platform::Message::Icon::Information,
            platform::Message::Buttons::YesNoCancel},
        {QStringLiteral("Qv系列软件"), QStringLiteral("好"), platform::Message::Icon::Exclamation,
            platform::Message::Buttons::Ok},
        {QStringLiteral("Mirel提示"),
            QStringLiteral("发现最新版本![V9.9]\r\n \r\n确定后自动打开官方网站!"),
            platform::Message::Icon::Information, platform::Message::Buttons::Ok},
    };
    for (const platform::Message &message : messages) {
        int titleRoom = 0;
        // Starts as true, so a box that never appeared counts as cut.
        bool textCut = true;
        QTimer::singleShot(200, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            // The width left after drawing the title in the box's font must cover kTitleBarExtras,
            // the icon and the buttons.
            titleRoom = box->width() - box->fontMetrics().horizontalAdvance(box->windowTitle());
            auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
            // Text counts as cut when the label is missing, is shorter than its wrapped text needs
            // at its width, or is unwrapped and narrower than its preferred width.
            textCut = !label || label->height() < label->heightForWidth(label->width())
                || (!label->wordWrap() && label->width() < label->sizeHint().width());
            QTest::keyClick(box, Qt::Key_Escape);
        });
        boxes.show(message);
        EXPECT_GE(titleRoom, QtMessageBoxes::kTitleBarExtras) << message.text.toStdString();
        EXPECT_FALSE(textCut) << message.text.toStdString();
    }
}

} // namespace
