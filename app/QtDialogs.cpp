#include "QtDialogs.h"

#include <QFileDialog>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

platform::Answer QtMessageBoxes::show(const platform::Message &message)
{
    using platform::Answer;
    using platform::Message;
    // The texts break lines with CR or CR LF; a label only breaks on LF.
    QString text = message.text;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));

    QMessageBox box(message.icon == Message::Icon::Exclamation ? QMessageBox::Warning
                                                               : QMessageBox::Information,
        message.title, text, QMessageBox::NoButton, parent_);
    box.setTextFormat(Qt::PlainText);
    if (message.buttons == Message::Buttons::YesNoCancel) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Yes);
        box.setEscapeButton(QMessageBox::Cancel);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
    }
    // A box is as wide as its text, and a window manager cuts a longer title (its icon and
    // buttons take their share). Added last, once the box has its layout.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout())) {
        const int titleWidth
            = box.fontMetrics().horizontalAdvance(message.title) * 5 / 4 + kTitleBarExtras;
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
            grid->rowCount(), 0, 1, grid->columnCount());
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
    const QString path = QFileDialog::getSaveFileName(parent_, request.title,
        request.directory + QLatin1Char('/') + request.proposedName, request.filter);
    if (path.isEmpty())
        return std::nullopt;
    return path;
}
