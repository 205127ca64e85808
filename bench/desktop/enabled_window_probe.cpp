// The real window on a given port with the real service starter, as the program runs it; prints
// the pid of the service it started (0 when one already answered) once the window is open for
// input, then ends at once. The driver measures the time from exec to that line.

#include "WindowHarness.h"

#include "platform/LocalService.h"

#include <QApplication>

#include <cstdio>
#include <unistd.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: enabled_window_probe PORT SPEECHD_FOLDER\n");
        return 2;
    }
    platform::SpeechdStarter starter({{QString::fromLocal8Bit(argv[2])}, std::chrono::seconds(30),
        std::chrono::seconds(20), platform::SpeechdStarter::defaultLogFile()});
    WindowHarness w("127.0.0.1:" + std::string(argv[1]), HarnessOptions().startingWith(starter));
    if (!w.text1()->isEnabled()) {
        std::fprintf(stderr, "window not opened: %s\n", qPrintable(starter.lastError()));
        return 1;
    }
    std::printf("enabled %lld\n", static_cast<long long>(starter.startedPid()));
    std::fflush(stdout);
    ::_exit(0);
}
