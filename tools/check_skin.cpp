// Checks the skin against widgets named like the main window's: Qt must parse
// it without a word (one syntax error makes Qt drop the whole sheet), and the
// states the user relies on must look different where the skin promises it.
// Usage: check-skin <skinh.she>      (run with QT_QPA_PLATFORM=offscreen)

#include <QApplication>
#include <QColor>
#include <QFile>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QStringDecoder>
#include <QToolButton>

#include <cstdio>
#include <cstdlib>

namespace {

// Any message from the style engine means part of the skin is lost.
void failOnMessage(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    // Platform chatter unrelated to the sheet.
    if (msg.contains(QLatin1String("XDG_RUNTIME_DIR"))
        || msg.startsWith(QLatin1String("This plugin does not support")))
        return;
    std::fprintf(stderr, "check-skin: Qt said: %s\n", qPrintable(msg));
    std::exit(1);
}

// Background colour a little inside the widget's left edge, clear of border and caption.
QColor fill(QWidget *w)
{
    const QImage img = w->grab().toImage();
    return img.pixelColor(6, img.height() / 2);
}

struct Checks {
    int failed = 0;
    void expect(bool ok, const char *what)
    {
        if (!ok) {
            std::fprintf(stderr, "check-skin: %s\n", what);
            ++failed;
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <skin file>\n", argc > 0 ? argv[0] : "check-skin");
        return 2;
    }
    qInstallMessageHandler(failOnMessage);
    QApplication app(argc, argv);

    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "check-skin: cannot read %s\n", argv[1]);
        return 1;
    }
    auto decode = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString sheet = decode(file.readAll());
    Checks checks;
    checks.expect(!decode.hasError(), "the skin is not UTF-8 text");
    checks.expect(!sheet.contains(QLatin1String("url(")), "the skin refers to image files");
    app.setStyleSheet(sheet);

    QMainWindow window;
    window.setObjectName(QStringLiteral("Form1"));
    auto *client = new QWidget(&window);
    window.setCentralWidget(client);
    QMenu *menu = window.menuBar()->addMenu(QStringLiteral("程序菜单"));
    menu->setObjectName(QStringLiteral("menu1"));
    menu->addAction(QStringLiteral("保存音频"));
    menu->addSeparator();
    auto *frame = new QGroupBox(QStringLiteral("在此输入要转换的文字"), client);
    frame->setObjectName(QStringLiteral("Frame1"));
    frame->setGeometry(16, 16, 353, 161);
    auto *text = new QPlainTextEdit(QStringLiteral("请在此处输入您要转换的文字..\n"), frame);
    text->setObjectName(QStringLiteral("Text1"));
    text->setGeometry(8, 16, 337, 137);
    auto *convert = new QPushButton(QStringLiteral("转换发音"), client);
    convert->setObjectName(QStringLiteral("Command1"));
    convert->setGeometry(376, 80, 113, 41);
    auto *language = new QPushButton(QStringLiteral("普通话"), client);
    language->setObjectName(QStringLiteral("Command2"));
    language->setGeometry(376, 24, 113, 41);
    auto *bar = new QWidget(client);
    bar->setObjectName(QStringLiteral("W1"));
    bar->setGeometry(16, 184, 473, 41);
    auto *play = new QToolButton(bar);
    play->setObjectName(QStringLiteral("playPause"));
    auto *seek = new QSlider(Qt::Horizontal, bar);
    seek->setObjectName(QStringLiteral("seek"));
    auto *time = new QLabel(QStringLiteral("00:00 / 00:00"), bar);
    time->setObjectName(QStringLiteral("time"));
    auto *status = new QStatusBar(&window);
    status->setObjectName(QStringLiteral("S1"));
    for (int i = 1; i <= 3; ++i) {
        auto *panel = new QLabel(QStringLiteral("提示:"), status);
        panel->setObjectName(QStringLiteral("S1Panel%1").arg(i));
        status->addPermanentWidget(panel, i == 2 ? 1 : 0);
    }
    window.setStatusBar(status);
    window.resize(507, 320);
    window.show();
    menu->popup(QPoint(0, 0));
    QApplication::processEvents();
    window.grab();
    menu->grab();

    // The waiting state must be plain to see: input and Convert start disabled.
    const QColor convertOn = fill(convert);
    const QColor textOn = fill(text);
    convert->setEnabled(false);
    text->setEnabled(false);
    const QColor convertOff = fill(convert);
    const QColor textOff = fill(text);
    checks.expect(convertOn != fill(language), "Convert does not stand out from the other buttons");
    checks.expect(convertOn != convertOff, "a disabled Convert button looks enabled");
    checks.expect(textOn != textOff, "a disabled input box looks enabled");
    checks.expect(convertOn.saturation() > convertOff.saturation(),
        "the disabled Convert button keeps the accent colour");

    return checks.failed == 0 ? 0 : 1;
}
