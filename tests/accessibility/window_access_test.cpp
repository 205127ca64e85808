// The window as a screen reader and the keyboard meet it, seen through Qt's accessibility
// interfaces: names and descriptions in Chinese, Tab in the order of the layout, the status line
// announced, and each dialog opening on its first useful control.

#include "WindowHarness.h"

#include "PlayerBar.h"
#include "VoiceDialog.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

bool hasHan(const QString &s)
{
    static const QRegularExpression han(QStringLiteral("\\p{Han}"));
    return s.contains(han);
}

QAccessibleInterface *accessible(QObject *o) { return QAccessible::queryAccessibleInterface(o); }
QString nameOf(QObject *o) { return accessible(o)->text(QAccessible::Name); }
QString descriptionOf(QObject *o) { return accessible(o)->text(QAccessible::Description); }

// Answers the version check, and readings for the "显示读音" dialog.
void answer(const httplib::Request &req, httplib::Response &res)
{
    if (req.path == std::string(kantova::protocol::readings_path))
        res.set_content(
            R"({"segments":[{"text":"你好","readings":["ni3 hao3"]}]})", "application/json");
    else
        answerRelease(req, res);
}

struct Window {
    Window() : server(answer), w(server)
    {
        w.form->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(w.form.get()));
    }
    LoopbackServer server;
    WindowHarness w;
};

// Every interface below `root` that a person can reach: what is focusable, and menu items.
void reachable(QAccessibleInterface *root, QList<QAccessibleInterface *> &found)
{
    for (int i = 0; i < root->childCount(); ++i) {
        QAccessibleInterface *child = root->child(i);
        if (!child)
            continue;
        const QAccessible::State state = child->state();
        // A closed menu's items are there all the same.
        if (state.invisible && child->role() != QAccessible::MenuItem)
            continue;
        if (state.focusable || child->role() == QAccessible::MenuItem)
            found.append(child);
        reachable(child, found);
    }
}

TEST(Names, EveryControlOfTheWindowHasAChineseNameAndTheButtonsSayWhatTheyDo)
{
    Window f;
    auto &w = f.w;
    // Media in the player, so that all of its controls are there to be named.
    auto *w1 = w.child<PlayerBar>("W1");
    w1->setHasMedia(true);
    w1->setDuration(20000);
    w1->setSeekable(true);

    const struct {
        const char *object;
        const char *name;
        bool described;
    } expected[] = {
        {"Text1", "要转换的文字", true},
        {"Command1", "转换发音", true},
        {"Command2", "普通话", true},
        {"Command3", "官方论坛", true},
        {"W1", "播放器", true},
        {"S1Panel2", "欢迎使用Velquin旗下Qv系列软件 ..", true},
    };
    for (const auto &e : expected) {
        QObject *o = w.form->findChild<QObject *>(QLatin1String(e.object));
        ASSERT_NE(o, nullptr) << e.object;
        EXPECT_EQ(nameOf(o), QString::fromUtf8(e.name)) << e.object;
        if (e.described) {
            EXPECT_TRUE(hasHan(descriptionOf(o))) << e.object;
        }
    }
    const struct {
        const char *object;
        const char *name;
    } player[]
        = {{"playPause", "播放"}, {"stop", "停止"}, {"seek", "播放进度"}, {"volume", "音量"}};
    for (const auto &e : player)
        EXPECT_EQ(
            nameOf(w1->findChild<QWidget *>(QLatin1String(e.object))), QString::fromUtf8(e.name))
            << e.object;
    // The icon of play/pause changes; its name follows what a press would do.
    w1->setState(platform::Player::State::Playing);
    EXPECT_EQ(
        nameOf(w1->findChild<QWidget *>(QStringLiteral("playPause"))), QStringLiteral("暂停"));

    // Whatever else can be reached has a Chinese name: all but the two products of the
    // "官方推荐" menu, whose names are their own.
    QList<QAccessibleInterface *> all;
    reachable(accessible(w.form.get()), all);
    for (QMenu *menu : w.form->menuBar()->findChildren<QMenu *>())
        reachable(accessible(menu), all);
    EXPECT_GE(all.size(), 15);
    for (QAccessibleInterface *i : all) {
        const QString name = i->text(QAccessible::Name);
        if (i->role() == QAccessible::Separator)
            continue;
        if (name == QStringLiteral("Orvane") || name == QStringLiteral("Lyntra")) {
            EXPECT_EQ(i->parent()->text(QAccessible::Name), QStringLiteral("官方推荐"));
            continue;
        }
        EXPECT_TRUE(hasHan(name)) << qPrintable(name) << " role " << int(i->role());
    }

    // The language button says what it switches to, and keeps saying it after a switch.
    EXPECT_TRUE(descriptionOf(w.button("Command2")).contains(QStringLiteral("粤语")));
    w.click("Command2");
    EXPECT_EQ(nameOf(w.button("Command2")), QStringLiteral("粤语"));
    EXPECT_TRUE(descriptionOf(w.button("Command2")).contains(QStringLiteral("普通话")));
}

// The player's position moves by steps a person can hear from the keyboard.
TEST(Keyboard, ThePositionMovesBySecondsFromTheKeyboard)
{
    PlayerBar bar;
    bar.setHasMedia(true);
    bar.setDuration(100000);
    bar.setSeekable(true);
    bar.setPosition(20000);
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    auto *seek = bar.findChild<QWidget *>(QStringLiteral("seek"));
    QSignalSpy seeks(&bar, &PlayerBar::seek);
    const struct {
        Qt::Key key;
        qint64 to;
    } steps[] = {{Qt::Key_Right, 25000}, {Qt::Key_Left, 20000}, {Qt::Key_PageUp, 50000},
        {Qt::Key_PageDown, 20000}, {Qt::Key_End, 100000}, {Qt::Key_Home, 0}};
    for (const auto &step : steps) {
        seeks.clear();
        QTest::keyClick(seek, step.key);
        ASSERT_EQ(seeks.size(), 1) << step.key;
        EXPECT_EQ(seeks.first().first().toLongLong(), step.to) << step.key;
    }
}

// Where Tab (or Shift+Tab) leads from the focused control, `steps` times.
QStringList walk(int steps, bool backwards = false)
{
    QStringList seen;
    for (int i = 0; i < steps; ++i) {
        QWidget *at = QApplication::focusWidget();
        if (!at)
            return seen << QStringLiteral("(nothing)");
        QTest::keyClick(at, backwards ? Qt::Key_Backtab : Qt::Key_Tab,
            backwards ? Qt::ShiftModifier : Qt::NoModifier);
        QWidget *now = QApplication::focusWidget();
        seen << (now ? now->objectName() : QStringLiteral("(nothing)"));
    }
    return seen;
}

TEST(TabOrder, TheWindowOpensInTheTextAndTabFollowsTheLayout)
{
    Window f;
    auto &w = f.w;
    ASSERT_TRUE(w.text1()->isEnabled());
    EXPECT_TRUE(w.text1()->hasFocus())
        << qPrintable(QApplication::focusWidget() ? QApplication::focusWidget()->objectName()
                                                  : QStringLiteral("nothing has the focus"));

    // Without audio, the player's buttons and seek bar are off and skipped.
    EXPECT_EQ(walk(5), (QStringList{"Command2", "Command1", "Command3", "volume", "Text1"}));

    auto *w1 = w.child<PlayerBar>("W1");
    w1->setHasMedia(true);
    w1->setDuration(20000);
    w1->setSeekable(true);
    EXPECT_EQ(walk(8),
        (QStringList{
            "Command2", "Command1", "Command3", "playPause", "stop", "seek", "volume", "Text1"}));
    EXPECT_EQ(walk(8, true),
        (QStringList{
            "volume", "seek", "stop", "playPause", "Command3", "Command1", "Command2", "Text1"}));
    // Tab in the text box moves on rather than typing a tab.
    EXPECT_FALSE(w.text1()->toPlainText().contains(QLatin1Char('\t')));
}

// The events that make a screen reader speak a new message are checked over AT-SPI
// (atspi_test.py): Qt passes events on only while a screen reader listens.
TEST(StatusLine, IsANotificationOfTheStatusBarNamedByItsMessage)
{
    Window f;
    auto &w = f.w;
    QWidget *line = w.child("S1Panel2");
    QAccessibleInterface *i = accessible(line);
    EXPECT_EQ(i->role(), QAccessible::Notification);
    EXPECT_EQ(i->parent()->role(), QAccessible::StatusBar);
    w.click("Command2");
    EXPECT_EQ(i->text(QAccessible::Name), QStringLiteral("当前切换为粤语.."));
    EXPECT_EQ(i->text(QAccessible::Name), w.status());
}

// Runs `check` on the modal dialog as soon as one is up, then closes it.
void whenModal(const std::function<void(QWidget *)> &check)
{
    auto *timer = new QTimer;
    timer->setInterval(20);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, check] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal || !modal->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        QTest::qWait(50);
        check(modal);
        if (auto *dialog = qobject_cast<QDialog *>(modal))
            dialog->reject();
    });
    timer->start();
}

TEST(DialogFocus, EachDialogOpensOnItsFirstUsefulControl)
{
    Window f;
    auto &w = f.w;

    w.trigger("yusu");
    VoiceDialog *voice = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (voice = w.form->findChild<VoiceDialog *>()) && voice->isVisible(); }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == voice; }, 5000));
    EXPECT_EQ(QApplication::focusWidget(), voice->findChild<QWidget *>(QStringLiteral("rate")))
        << qPrintable(QApplication::focusWidget()->objectName()) << " "
        << QApplication::focusWidget()->metaObject()->className();
    voice->reject();

    w.type(QStringLiteral("你好"));
    w.trigger("xsdy");
    QDialog *readings = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            readings = w.form->findChild<QDialog *>(QStringLiteral("ReadingsDialog"));
            return readings && readings->isVisible();
        },
        5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == readings; }, 5000));
    EXPECT_EQ(
        QApplication::focusWidget(), readings->findChild<QWidget *>(QStringLiteral("readingsText")))
        << qPrintable(QApplication::focusWidget()->objectName()) << " "
        << QApplication::focusWidget()->metaObject()->className();
    // Shown again from the menu after the person had moved on to its buttons: back at the top.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), readings->findChild<QWidget *>("copyReadings"));
    w.trigger("xsdy");
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return QApplication::focusWidget()
                == readings->findChild<QWidget *>(QStringLiteral("readingsText"));
        },
        5000));
    readings->close();

    // The message boxes and the save dialog of the program itself, not the test's stand-ins.
    QtMessageBoxes boxes;
    boxes.setParent(w.form.get());
    QWidget *focused = nullptr;
    whenModal([&](QWidget *box) {
        focused = box->focusWidget();
        if (auto *b = qobject_cast<QMessageBox *>(box)) {
            EXPECT_EQ(focused, b->button(QMessageBox::Yes));
        }
    });
    boxes.show({QStringLiteral("Qv系列软件"), QStringLiteral("是否退出?"),
        platform::Message::Icon::Information, platform::Message::Buttons::YesNoCancel});
    EXPECT_NE(focused, nullptr);

    focused = nullptr;
    QString focusedName;
    whenModal([&](QWidget *box) {
        focused = box->focusWidget();
        if (auto *b = qobject_cast<QMessageBox *>(box)) {
            EXPECT_EQ(focused, b->button(QMessageBox::Ok));
        }
    });
    boxes.show({QStringLiteral("提示"), QStringLiteral("网络错误"),
        platform::Message::Icon::Exclamation, platform::Message::Buttons::Ok});
    EXPECT_NE(focused, nullptr);

    QtSaveDialog save;
    save.setParent(w.form.get());
    focused = nullptr;
    whenModal([&](QWidget *dialog) {
        focused = dialog->focusWidget();
        EXPECT_TRUE(qobject_cast<QFileDialog *>(dialog));
        // The name of the file: what the person is there to give.
        EXPECT_TRUE(qobject_cast<QLineEdit *>(focused));
        if (focused) {
            EXPECT_EQ(focused->objectName(), QStringLiteral("fileNameEdit"));
        }
    });
    EXPECT_FALSE(save.choose({QStringLiteral("请选择您要保存的路径"),
        QStringLiteral("音乐文件(*.mp3)"), w.tempDir.path(), QStringLiteral("a.mp3")}));
    EXPECT_NE(focused, nullptr);
}

} // namespace
