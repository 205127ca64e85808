#pragma once

#include <QObject>

namespace platform {

// While alive, swallows user input (mouse, keys, wheel, close requests) for the whole
// application, so a handler can wait in a local event loop without another handler starting.
// Painting, timers and network keep running.
class InputBlocker final : public QObject {
public:
    InputBlocker();
    ~InputBlocker() override;

protected:
    bool eventFilter(QObject *watched, class QEvent *event) override;
};

} // namespace platform
