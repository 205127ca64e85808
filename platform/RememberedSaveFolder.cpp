#include "platform/SaveFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace platform {

namespace {

constexpr QLatin1StringView kKey("save/lastFolder");

} // namespace

RememberedSaveFolder::RememberedSaveFolder(QString settingsFile, QStringList fallbacks)
    : settingsFile_(std::move(settingsFile)), fallbacks_(std::move(fallbacks))
{ }

QString RememberedSaveFolder::defaultSettingsFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/kantova/kantova.conf");
}

QStringList RememberedSaveFolder::defaultFallbacks()
{
    QStringList folders;
    const QString music = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    if (!music.isEmpty())
        folders << music;
    folders << QDir::homePath();
    return folders;
}

bool RememberedSaveFolder::writable(const QString &folder)
{
    // Asks the system (access(2)), which knows read-only mounts and the person's groups; a file
    // made to find out would show up in music players watching the folder.
    const QFileInfo info(folder);
    return !folder.isEmpty() && info.isDir() && info.isWritable() && info.isExecutable();
}

QString RememberedSaveFolder::folder()
{
    const QSettings settings(settingsFile_, QSettings::IniFormat);
    const QString last = settings.value(kKey).toString();
    if (writable(last))
        return last;
    for (const QString &candidate : fallbacks_) {
        if (writable(candidate))
            return candidate;
    }
    // Nothing is writable; the dialog still opens somewhere the person can move on from.
    return fallbacks_.isEmpty() ? QDir::homePath() : fallbacks_.constLast();
}

void RememberedSaveFolder::remember(const QString &folder)
{
    QSettings settings(settingsFile_, QSettings::IniFormat);
    settings.setValue(kKey, QDir(folder).absolutePath());
    settings.sync();
}

} // namespace platform
