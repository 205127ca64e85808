#include "StatusLine.h"

#include <QAccessible>
#include <QAccessibleWidget>

namespace {

// Seen by assistive technology as a notification named by its text.
class StatusLineAccessible final : public QAccessibleWidget {
public:
    explicit StatusLineAccessible(StatusLine *line)
        : QAccessibleWidget(line, QAccessible::Notification)
    { }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const QLabel *>(widget())->text();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface *statusLineFactory(const QString &, QObject *object)
{
    if (auto *line = qobject_cast<StatusLine *>(object))
        return new StatusLineAccessible(line);
    return nullptr;
}

} // namespace

StatusLine::StatusLine(const QString &text, QWidget *parent) : QLabel(text, parent)
{
    // Qt keeps one list of factories for the process; adding the same one twice is a no-op.
    QAccessible::installFactory(statusLineFactory);
    setAccessibleDescription(QStringLiteral("状态栏提示"));
}

void StatusLine::showMessage(const QString &text)
{
    setText(text);
    QAccessibleEvent named(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&named);
    // What makes a reader speak it: the notification shows anew.
    QAccessibleEvent shown(this, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
}
