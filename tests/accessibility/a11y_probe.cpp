// The real window for the AT-SPI test, on whatever display and accessibility bus it is given:
// a loopback server answers the version check, the person's answers are stand-ins. Prints
// "ready" once the window takes input and runs until it is ended.

#include "WindowHarness.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    LoopbackServer server(answerRelease);
    WindowHarness w(server);
    w.form->activateWindow();
    if (!QTest::qWaitForWindowActive(w.form.get()) || !w.text1()->isEnabled()) {
        std::fprintf(stderr, "the window did not open for input\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
