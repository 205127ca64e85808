// The floor for start-up: a bare Qt Widgets window built the same way.

#include <QApplication>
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
    window.show();
    QTimer::singleShot(0, &window, [] {
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("shown %ld\n", usage.ru_maxrss);
        std::fflush(stdout);
        ::_exit(0);
    });
    return app.exec();
}
