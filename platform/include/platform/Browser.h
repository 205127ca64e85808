#pragma once

#include <QUrl>

namespace platform {

// Hands an address to the person's web browser without waiting for it; false when no browser
// could be started.
class Browser {
public:
    virtual ~Browser() = default;
    virtual bool open(const QUrl &url) = 0;
};

class DesktopBrowser final : public Browser {
public:
    bool open(const QUrl &url) override;
};

} // namespace platform
