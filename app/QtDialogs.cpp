#include "QtDialogs.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringDecoder>

platform::Answer QtMessageBoxes::show(const platform::MessageSpec &spec)
{
    using platform::Answer;
    using platform::MessageSpec;
    // The texts break lines with CR or CR LF; a label only breaks on LF.
    QString text = spec.text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QMessageBox box(spec.icon == MessageSpec::Icon::Exclamation ? QMessageBox::Warning
                                                                 : QMessageBox::Information,
                    spec.title, text, QMessageBox::NoButton, parent_);
    box.setTextFormat(Qt::PlainText);
    if (spec.buttons == MessageSpec::Buttons::YesNoCancel) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    switch (box.exec()) {
    case QMessageBox::Yes:
        return Answer::Yes;
    case QMessageBox::No:
        return Answer::No;
    case QMessageBox::Ok:
        return Answer::Ok;
    default:
        return Answer::Cancel;
    }
}

std::optional<QString> QtSaveDialog::choose(const platform::SaveRequest &request)
{
    const QString path = QFileDialog::getSaveFileName(
        parent_, request.title, request.directory + QLatin1Char('/') + request.proposedName,
        request.filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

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
