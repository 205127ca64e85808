/*
 * Opens a URL with the desktop's default handler through QDesktopServices.
 */
#include "platform/Browser.h"

#include <QDesktopServices>

namespace platform {

bool DesktopBrowser::open(const QUrl &url) { return QDesktopServices::openUrl(url); }

} // namespace platform
