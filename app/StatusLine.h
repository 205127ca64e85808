#pragma once

#include <QLabel>

// The status line: a panel of the status bar that tells screen readers of each new message.
// Readers speak a notification in a status bar when it shows; a label's change of text alone
// is spoken only while it has the focus, which a status line never takes.
class StatusLine final : public QLabel {
    Q_OBJECT
public:
    explicit StatusLine(const QString &text, QWidget *parent = nullptr);

    // Replaces the message and announces it, also when it is the same text again: it is news
    // again (a second conversion that succeeded).
    void showMessage(const QString &text);
};
