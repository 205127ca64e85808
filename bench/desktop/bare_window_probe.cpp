// The floor for start-up: a bare Qt Widgets window built the same way. Built a second time with
// KANTOVA_CJK_LABEL, it also draws one line of Chinese, the floor that includes CJK fonts.

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(507, 300);
#ifdef KANTOVA_CJK_LABEL
    window.setCentralWidget(new QLabel(QStringLiteral("在此输入要转换的文字")));
#endif
    // Reported after the first paint, as for the program.
    struct FirstPaint : QObject {
        bool eventFilter(QObject *, QEvent *e) override
        {
            if (e->type() == QEvent::Paint && !done) {
                done = true;
                QTimer::singleShot(0, this, [] {
                    rusage usage{};
                    getrusage(RUSAGE_SELF, &usage);
                    std::printf("shown %ld\n", usage.ru_maxrss);
                    std::fflush(stdout);
                    ::_exit(0);
                });
            }
            return false;
        }
        bool done = false;
    } firstPaint;
    window.installEventFilter(&firstPaint);
    window.show();
    return app.exec();
}
