#include "platform/LocalService.h"

#include "platform/InputBlocker.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <unistd.h>

#include <kantova/protocol.hpp>

namespace platform {

namespace {

constexpr int kDefaultPort = 80;
constexpr qint64 kMaxLogBytes = 1024 * 1024;

struct HostPort {
    QString host;
    int port = kDefaultPort;
};

HostPort split(const QString &hostPort)
{
    const QUrl url(QStringLiteral("http://") + hostPort);
    return {url.host(), url.port(kDefaultPort)};
}

} // namespace

std::chrono::seconds defaultIdleExit() { return kantova::protocol::speechd_idle_exit; }

QStringList speechdArguments(const QString &bind, int port, std::chrono::seconds idleExit)
{
    QStringList out;
    for (const std::string &argument :
        kantova::protocol::speechd_arguments(bind.toStdString(), port, idleExit))
        out << QString::fromStdString(argument);
    return out;
}

SpeechdStarter::SpeechdStarter(SpeechdOptions options) : options_(std::move(options)) { }

QStringList SpeechdStarter::foldersFor(const QString &appDir)
{
    const QDir dir(appDir);
    return {dir.absolutePath(), QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("../../bin"))),
        QDir::cleanPath(dir.absoluteFilePath(QStringLiteral("../bin")))};
}

bool SpeechdStarter::isLoopback(const QString &host)
{
    const QString name = split(host).host;
    if (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(name);
    return !address.isNull() && address.isLoopback();
}

bool SpeechdStarter::answers(const QString &host)
{
    const HostPort hp = split(host);
    QTcpSocket socket;
    socket.connectToHost(hp.host, quint16(hp.port));
    // Loopback refuses or accepts at once; the bound only matters on a machine under load.
    const bool up = socket.waitForConnected(500);
    socket.abort();
    return up;
}

QString SpeechdStarter::findProgram() const
{
    for (const QString &folder : options_.folders) {
        const QFileInfo candidate(
            QDir(folder), QString::fromLatin1(kantova::protocol::speechd_program));
        if (candidate.isFile() && candidate.isExecutable())
            return candidate.absoluteFilePath();
    }
    return {};
}

bool SpeechdStarter::ensureRunning(const QString &host)
{
    const bool up = start(host);
    if (!up)
        qWarning("kantova: no speech service: %s", qPrintable(lastError_));
    return up;
}

bool SpeechdStarter::start(const QString &host)
{
    lastError_.clear();
    // Another machine's service is not ours to start, and probing it would only delay the
    // request that follows, which reports its own failure.
    if (!isLoopback(host) || answers(host))
        return true;
    const QString program = findProgram();
    if (program.isEmpty()) {
        lastError_ = QStringLiteral("kantova-speechd not found in %1")
                         .arg(options_.folders.join(QStringLiteral(", ")));
        return false;
    }

    const HostPort hp = split(host);
    const QHostAddress address(hp.host);
    QProcess process;
    process.setProgram(program);
    process.setArguments(
        speechdArguments(address.isNull() ? QStringLiteral("127.0.0.1") : address.toString(),
            hp.port, options_.idleExit));
    // Not the program's folder: the service must not keep a build or mount point busy.
    process.setWorkingDirectory(QDir::rootPath());
    process.setStandardInputFile(QProcess::nullDevice());
    const QString log = openLog();
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    // Its own session: a Ctrl+C or hang-up meant for the program's terminal must not end it.
    process.setChildProcessModifier([] { ::setsid(); });
    if (!process.startDetached(&startedPid_)) {
        lastError_ = QStringLiteral("cannot start %1: %2").arg(program, process.errorString());
        return false;
    }

    // Wait in place like a request does: painting and timers go on, input waits.
    InputBlocker blocker;
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    while (elapsed.elapsed() < options_.wait.count()) {
        if (answers(host))
            return true;
        QTimer::singleShot(25, &loop, &QEventLoop::quit);
        loop.exec();
    }
    lastError_ = QStringLiteral("%1 did not answer at %2 within %3 ms")
                     .arg(program, host)
                     .arg(options_.wait.count());
    return false;
}

QString SpeechdStarter::defaultLogFile()
{
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || !QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/kantova/kantova-speechd.log");
}

QString SpeechdStarter::openLog() const
{
    // A log that cannot be written is no reason not to start the service.
    if (options_.logFile.isEmpty() || !QDir().mkpath(QFileInfo(options_.logFile).absolutePath()))
        return QProcess::nullDevice();
    if (QFileInfo(options_.logFile).size() > kMaxLogBytes) {
        const QString old = options_.logFile + QStringLiteral(".1");
        QFile::remove(old);
        QFile::rename(options_.logFile, old);
    }
    return options_.logFile;
}

} // namespace platform
