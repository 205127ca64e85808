// One run of the program for the two-at-once test: the real window on a given port with the
// real service starter, nothing else shared with the other run. Says "ready" and waits for a
// line on stdin before building the window, so that two runs open at the same moment. Exits 0
// when the window opened for input; prints the pid of the service it started (0 when it found
// one answering).

#include "WindowHarness.h"

#include "platform/LocalService.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: launch_probe PORT SPEECHD_FOLDER\n");
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char go[8];
    if (!std::fgets(go, sizeof go, stdin))
        return 2;
    platform::SpeechdStarter starter({{QString::fromLocal8Bit(argv[2])}, std::chrono::seconds(5),
        std::chrono::seconds(20), platform::SpeechdStarter::defaultLogFile()});
    WindowHarness w("127.0.0.1:" + std::string(argv[1]), HarnessOptions().startingWith(starter));
    std::printf("%lld\n", static_cast<long long>(starter.startedPid()));
    const bool opened = w.text1()->isEnabled() && w.end.ended == 0;
    if (!opened)
        std::fprintf(stderr, "window not opened: %s\n", qPrintable(starter.lastError()));
    return opened ? 0 : 1;
}
