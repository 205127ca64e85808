#pragma once

// What the tests of the program starting its own service share: a home of their own (so the
// service's default data folder and the settings are the test's), a free port, and a look at
// which kantova-speechd processes serve that port.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTemporaryDir>

#include <csignal>
#include <vector>

#include <sys/types.h>

// Points HOME and the XDG folders into a temporary folder while alive. Children inherit it.
class IsolatedHome {
public:
    IsolatedHome()
    {
        for (const char *name : kNames)
            saved_.push_back(qgetenv(name));
        qputenv("HOME", dir.path().toUtf8());
        qputenv("XDG_CACHE_HOME", dir.filePath(QStringLiteral(".cache")).toUtf8());
        qputenv("XDG_CONFIG_HOME", dir.filePath(QStringLiteral(".config")).toUtf8());
        qunsetenv("XDG_STATE_HOME");
    }
    ~IsolatedHome()
    {
        for (size_t i = 0; i < std::size(kNames); ++i)
            qputenv(kNames[i], saved_[i]);
    }
    QString dataFolder() const { return dir.filePath(QStringLiteral(".cache/kantova-speechd")); }

    QTemporaryDir dir;

private:
    static constexpr const char *kNames[]
        = {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"};
    std::vector<QByteArray> saved_;
};

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The kantova-speechd processes whose command line names this port.
inline std::vector<pid_t> speechdOnPort(quint16 port)
{
    std::vector<pid_t> found;
    const QByteArray portArg = QByteArray::number(port);
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> args = cmdline.readAll().split('\0');
        if (args.isEmpty() || !args.first().endsWith("kantova-speechd"))
            continue;
        for (qsizetype i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "--port" && args[i + 1] == portArg)
                found.push_back(pid);
        }
    }
    return found;
}

// Ends what a test started and left running, by pid.
inline void endSpeechdOnPort(quint16 port)
{
    for (const pid_t pid : speechdOnPort(port))
        ::kill(pid, SIGTERM);
}
