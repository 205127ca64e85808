/*
 * Opens addresses with Qt's desktop services; ends the process after flushing C streams.
 */
#include "Shell.h"

#include <QDesktopServices>

#include <cstdio>
#include <unistd.h>

namespace platform {

bool DesktopBrowser::open(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

void ProcessEnd::endNow()
{
    std::fflush(nullptr);
    ::_exit(0);
}

} // namespace platform
