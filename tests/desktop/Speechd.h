#pragma once

// The real kantova-speechd, started on a free loopback port with its own cache folder.

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <string>

class Speechd {
public:
    Speechd()
    {
        process_.setProgram(QStringLiteral(KANTOVA_SPEECHD));
        process_.setArguments({QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data-dir"), dir_.path()});
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        process_.setStandardErrorFile(QProcess::nullDevice());
        process_.start();
        QString seen;
        static const QRegularExpression listening(QStringLiteral("listening on http://([0-9.]+):([0-9]+)"));
        // Output can arrive in pieces, so the pattern is matched against everything gathered in
        // seen.
        while (process_.waitForReadyRead(20000)) {
            seen += QString::fromUtf8(process_.readAllStandardOutput());
            const auto m = listening.match(seen);
            if (m.hasMatch()) {
                host_ = (m.captured(1) + QLatin1Char(':') + m.captured(2)).toStdString();
                port_ = m.captured(2).toInt();
                break;
            }
        }
    }

    ~Speechd()
    {
        process_.terminate();
        if (!process_.waitForFinished(5000))
            process_.kill();
        process_.waitForFinished(2000);
    }

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string host() const { return host_; }

private:
    // Declared before process_, so the folder exists when the constructor passes its path.
    QTemporaryDir dir_;
    QProcess process_;
    std::string host_;
    int port_ = 0;
};
