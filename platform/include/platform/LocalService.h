#pragma once

#include <QString>
#include <QStringList>

#include <chrono>

namespace platform {

// Makes sure the speech service answers at an address the program was built with, starting
// the bundled one when that address is this machine's and nothing answers there.
class LocalService {
public:
    virtual ~LocalService() = default;
    // `host` is host[:port]. Waits in place (the window repaints, input waits) and returns
    // false when the address is this machine's and still nothing answers there.
    virtual bool ensureRunning(const QString &host) = 0;
};

// How long a service the program starts keeps running without requests, unless told otherwise.
std::chrono::seconds defaultIdleExit();

// The service's command line after its name, the same wherever it is started from.
QStringList speechdArguments(const QString &bind, int port, std::chrono::seconds idleExit);

struct SpeechdOptions {
    // Folders searched, in order, for kantova-speechd.
    QStringList folders;
    // How long a service started here keeps running without requests.
    std::chrono::seconds idleExit = defaultIdleExit();
    // How long to wait for a started service to answer.
    std::chrono::milliseconds wait{5000};
    // Where a started service's messages go, appended (empty: nowhere). At start a log over
    // 1 MiB becomes "<name>.1", replacing the one before.
    QString logFile;
};

// Starts kantova-speechd detached (in a session of its own, so it outlives the window and a
// terminal's Ctrl+C), on the address's port, with the user's default data folder. Two programs
// starting at once each start one; the data folder's lock lets only one of them serve, and the
// other ends before it touches the port.
class SpeechdStarter final : public LocalService {
public:
    explicit SpeechdStarter(SpeechdOptions options);
    // $XDG_STATE_HOME/kantova/kantova-speechd.log (~/.local/state when unset).
    static QString defaultLogFile();

    bool ensureRunning(const QString &host) override;

    // Where the program looks when it runs from `appDir`: beside it (a build), then the bin/
    // of its install prefix seen from libexec/kantova or lib/kantova, then from libexec.
    static QStringList foldersFor(const QString &appDir);
    static bool isLoopback(const QString &host);
    // Whether something accepts connections at host[:port] right now.
    static bool answers(const QString &host);

    // The process started by the last call that had to start one; 0 before any did.
    qint64 startedPid() const { return startedPid_; }
    // Why the last call returned false; empty after a success.
    const QString &lastError() const { return lastError_; }

private:
    // The file a service started now writes to, made ready; the null device when none.
    QString openLog() const;
    bool start(const QString &host);
    QString findProgram() const;

    SpeechdOptions options_;
    qint64 startedPid_ = 0;
    QString lastError_;
};

} // namespace platform
