#pragma once

#include <QString>
#include <QStringList>

namespace platform {

// Where the save dialog opens.
class SaveFolder {
public:
    virtual ~SaveFolder() = default;
    virtual QString folder() = 0;
    // The folder a file was just saved into.
    virtual void remember(const QString &folder) = 0;
};

// The folder last saved into, kept in a settings file across runs; while there is none, or it
// can no longer be written, the first writable of the fallbacks (the Music folder, then home).
class RememberedSaveFolder final : public SaveFolder {
public:
    RememberedSaveFolder(QString settingsFile, QStringList fallbacks);

    QString folder() override;
    void remember(const QString &folder) override;

    // The person's settings file of the program, and their Music folder then home.
    static QString defaultSettingsFile();
    static QStringList defaultFallbacks();
    // Whether the person can create files there.
    static bool writable(const QString &folder);

private:
    QString settingsFile_;
    QStringList fallbacks_;
};

} // namespace platform
