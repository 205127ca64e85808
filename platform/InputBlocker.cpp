/*
 * While an InputBlocker exists, an application-wide event filter swallows user input and window
 * closing, so nothing the user does is acted on; the constructor installs it and the destructor
 * removes it.
 */
#include "platform/InputBlocker.h"

#include <QCoreApplication>
#include <QEvent>

namespace platform {

InputBlocker::InputBlocker()
{
    if (auto *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

InputBlocker::~InputBlocker()
{
    if (auto *app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

// Returning true stops delivery to every object, and ignoring Close keeps windows open. Paint,
// timer and network events pass.
bool InputBlocker::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::ContextMenu:
    case QEvent::Drop:
    case QEvent::Close:
        event->ignore();
        return true;
    default:
        return false;
    }
}

} // namespace platform
