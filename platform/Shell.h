#pragma once

#include <QDateTime>
#include <QString>
#include <QUrl>

namespace platform {

// Hands an address to the person's web browser without waiting for it.
class Browser {
public:
    virtual ~Browser() = default;
    virtual bool open(const QUrl &url) = 0;
};

// Ends the process at once: no further handler runs, no question is asked.
class ProgramEnd {
public:
    virtual ~ProgramEnd() = default;
    virtual void endNow() = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

// Applies a look to the whole program from a skin file; a missing or broken file changes nothing.
class Skin {
public:
    virtual ~Skin() = default;
    virtual void attach(const QString &path) = 0;
};

class DesktopBrowser final : public Browser {
public:
    bool open(const QUrl &url) override;
};

class ProcessEnd final : public ProgramEnd {
public:
    [[noreturn]] void endNow() override;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
};

} // namespace platform
