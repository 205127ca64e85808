// The "发音" menu against the real kantova-speechd: readings shown for the current language,
// the dictionary file created and opened, its edits heard, and a service that cannot be reached.

#include "WindowHarness.h"
#include "service_process.hpp"

#include <QClipboard>
#include <QDialog>
#include <QFile>
#include <QGuiApplication>
#include <QMenuBar>
#include <QSaveFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// The service and the window read the person's dictionary from the same config folder.
struct ConfigHome {
    // Sets XDG_CONFIG_HOME to the temporary folder, so anything started after construction, the
    // service and the window alike, resolves the dictionary files under it; it must therefore
    // exist before either starts.
    ConfigHome() { qputenv("XDG_CONFIG_HOME", dir.path().toUtf8()); }
    ~ConfigHome() { qunsetenv("XDG_CONFIG_HOME"); }
    QString file(const char *name) const
    {
        // Only builds the path and creates nothing: file("readings-mandarin.txt") gives
        // "<temporary folder>/kantova/readings-mandarin.txt", the place the tests expect the
        // default dictionary to appear.
        return dir.path() + QStringLiteral("/kantova/") + QLatin1String(name);
    }
    QTemporaryDir dir;
};

struct ReadingsWindow {
    // Members are initialised in declaration order, so the config folder is set before the service
    // starts and the window is built last, against an already running service; destruction runs
    // the other way, ending the window before the service.
    ConfigHome config;
    kantova::testing::FreshSpeechd service;
    std::unique_ptr<WindowHarness> w = std::make_unique<WindowHarness>(service.host());

    QString shownReadings()
    {
        auto *dialog = w->form->findChild<QDialog *>(QStringLiteral("ReadingsDialog"));
        // An absent or hidden dialog gives an empty string, so a check that expects readings fails
        // on its text rather than on a null pointer.
        if (!dialog || !dialog->isVisible())
            return {};
        return dialog->findChild<QPlainTextEdit *>(QStringLiteral("readingsText"))->toPlainText();
    }
};

// Checks the menu bar's captions in order, then the items of the fayin menu.
TEST(ReadingsMenu, IsTheSixthMenuAfterFeedback)
{
    ReadingsWindow r;
    QStringList captions;
    for (QAction *a : r.w->form->menuBar()->actions())
        captions << a->text();
    EXPECT_EQ(captions,
        (QStringList{QStringLiteral("程序菜单"), QStringLiteral("官方推荐"),
            QStringLiteral("访问官网"), QStringLiteral("访问论坛"), QStringLiteral("在线反馈"),
            QStringLiteral("发音")}));
    auto *menu = r.w->child<QMenu>("fayin");
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction *a : menu->actions())
        items << a->text();
    // The empty entry matches an action with no text between the subtitle item and the
    // reading-from-cursor item.
    EXPECT_EQ(items,
        (QStringList{QStringLiteral("显示读音"), QStringLiteral("编辑发音词典"),
            QStringLiteral("语速与音调.."), QStringLiteral("保存字幕"), QString(),
            QStringLiteral("从光标处朗读"), QStringLiteral("上一句"), QStringLiteral("下一句")}));
}

TEST(ReadingsMenu, ShowsReadingsForTheCurrentLanguageAndCopiesThem)
{
    ReadingsWindow r;
    WindowHarness &w = *r.w;
    // The input mixes a word whose 行 has another reading elsewhere, a Latin word and a full stop,
    // so one request exercises multi-reading characters, pass-through of Latin text and the
    // dropping of punctuation.
    w.type(QStringLiteral("银行行长买了iPhone。"));
    w.trigger("xsdy");
    EXPECT_EQ(w.status(), QStringLiteral("读音查询成功.."));
    const QString mandarin = r.shownReadings();
    EXPECT_TRUE(mandarin.contains(QStringLiteral("銀行\tyín háng\n"))) << mandarin.toStdString();
    EXPECT_TRUE(mandarin.contains(QStringLiteral("iPhone\tiPhone\n"))) << mandarin.toStdString();
    EXPECT_FALSE(mandarin.contains(QStringLiteral("。"))) << "marks are not spoken";

    // Clicking Command2 switches the language, so the same xsdy trigger now yields readings with
    // tone numbers instead of tone marks.
    w.click("Command2");
    w.trigger("xsdy");
    const QString cantonese = r.shownReadings();
    EXPECT_TRUE(cantonese.contains(QStringLiteral("銀行\tngan4 hong4\n")))
        << cantonese.toStdString();
    QTest::mouseClick(
        w.form->findChild<QPushButton *>(QStringLiteral("copyReadings")), Qt::LeftButton);
    // The copy button puts exactly the dialog's text on the clipboard and leaves the input box as
    // it was.
    EXPECT_EQ(QGuiApplication::clipboard()->text(), cantonese);
    EXPECT_EQ(w.text1()->toPlainText(), QStringLiteral("银行行长买了iPhone。"))
        << "the box keeps its text";

    // With an empty box, xsdy only sets the prompt status.
    w.type(QString());
    w.trigger("xsdy");
    EXPECT_EQ(w.status(), QStringLiteral("请输入您要转换的文字.."));
}

TEST(ReadingsMenu, EditDictionaryCreatesOpensAndIsHeard)
{
    ReadingsWindow r;
    WindowHarness &w = *r.w;
    const QString path = r.config.file("readings-mandarin.txt");
    // The first bjfycd creates the Mandarin file, with a '#' header line and a default entry, and
    // hands its file URL to the browser stub.
    w.trigger("bjfycd");
    ASSERT_EQ(w.browser.opened, QStringList{QUrl::fromLocalFile(path).toString()});
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QString created = QString::fromUtf8(f.readAll());
    f.close();
    EXPECT_TRUE(created.startsWith(QLatin1Char('#')));
    EXPECT_TRUE(created.contains(QStringLiteral("银行\tyin2 hang2\n")));

    // The person edits it; the service reads the new entry without a restart.
    {
        // QSaveFile writes to a temporary file and renames it on commit, so the service never sees
        // a half-written dictionary.
        QSaveFile edit(path);
        ASSERT_TRUE(edit.open(QIODevice::WriteOnly));
        edit.write(QStringLiteral("# mine\n行长\txing2 zhang3\n").toUtf8());
        ASSERT_TRUE(edit.commit());
    }
    // A second bjfycd opens the existing file again; the byte-for-byte comparison below proves it
    // was left untouched.
    w.trigger("bjfycd");
    QFile again(path);
    ASSERT_TRUE(again.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(again.readAll()), QStringLiteral("# mine\n行长\txing2 zhang3\n"))
        << "never overwritten";
    w.type(QStringLiteral("行长"));
    w.trigger("xsdy");
    // The edited entry, written with tone numbers, comes back with tone marks, which shows the
    // service read the new file without a restart.
    EXPECT_TRUE(r.shownReadings().contains(QStringLiteral("行長\txíng zhǎng")))
        << r.shownReadings().toStdString();

    // Cantonese has its own file.
    w.click("Command2");
    w.trigger("bjfycd");
    EXPECT_TRUE(QFile::exists(r.config.file("readings-cantonese.txt")));
    // With the browser stub failing, the status starts with the failure prefix; only the prefix is
    // checked.
    w.browser.works = false;
    w.trigger("bjfycd");
    EXPECT_TRUE(w.status().startsWith(QStringLiteral("无法打开发音词典!")));
}

// A service told where the dictionaries are: the window opens the file that service reads, not
// the one in the person's config folder.
TEST(ReadingsMenu, EditDictionaryOpensTheFileTheServiceReads)
{
    ConfigHome config;
    QTemporaryDir elsewhere;
    // --dictionary-dir moves the service's dictionaries; the window gets the path from the
    // service, so the config folder stays empty.
    kantova::testing::FreshSpeechd service({"--dictionary-dir", elsewhere.path().toStdString()});
    WindowHarness w(service.host());
    w.trigger("bjfycd");
    const QString path = elsewhere.filePath(QStringLiteral("readings-mandarin.txt"));
    ASSERT_EQ(w.browser.opened, QStringList{QUrl::fromLocalFile(path).toString()});
    EXPECT_TRUE(QFile::exists(path));
    EXPECT_FALSE(QFile::exists(config.file("readings-mandarin.txt")));
    {
        QSaveFile edit(path);
        ASSERT_TRUE(edit.open(QIODevice::WriteOnly));
        edit.write(QStringLiteral("行长\txing2 zhang3\n").toUtf8());
        ASSERT_TRUE(edit.commit());
    }
    w.type(QStringLiteral("行长"));
    w.trigger("xsdy");
    auto *dialog = w.form->findChild<QDialog *>(QStringLiteral("ReadingsDialog"));
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->findChild<QPlainTextEdit *>(QStringLiteral("readingsText"))
                    ->toPlainText()
                    .contains(QStringLiteral("行長\txíng zhǎng")))
        << "the edit is heard";
}

TEST(ReadingsMenu, UnreachableServiceIsAStatusError)
{
    ConfigHome config;
    kantova::testing::FreshSpeechd service;
    // Updates from the real service, speech from a port nothing listens on.
    WindowHarness w(service.host(), HarnessOptions().speechAt("127.0.0.1:1"));
    w.type(QStringLiteral("你好"));
    w.trigger("xsdy");
    EXPECT_EQ(w.status(), QStringLiteral("读音查询失败!无法连接语音服务!"));
    EXPECT_FALSE(w.form->findChild<QDialog *>(QStringLiteral("ReadingsDialog")));
    // Where the dictionary is, only the service knows.
    w.trigger("bjfycd");
    EXPECT_EQ(w.status(), QStringLiteral("无法打开发音词典!无法连接语音服务!"));
    EXPECT_TRUE(w.browser.opened.isEmpty());
}

} // namespace
