#include "StyleSheetSkin.h"

#include <QApplication>
#include <QFile>
#include <QStringDecoder>

void StyleSheetSkin::attach(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.read(1024 * 1024);
    auto decode = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString sheet = decode(bytes);
    // Not text: leave the plain look rather than feed garbage to the style engine.
    if (decode.hasError() || sheet.trimmed().isEmpty())
        return;
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance()))
        app->setStyleSheet(sheet);
}
