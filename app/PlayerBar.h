#pragma once

#include <QWidget>

class QLabel;
class QSlider;
class QToolButton;

namespace platform {
class Player;
}

// The player's own control bar: play/pause, stop, seek bar with time, volume, and a display
// that shows the player's state and failures (it never opens a dialog).
class PlayerBar final : public QWidget {
    Q_OBJECT
public:
    explicit PlayerBar(platform::Player &player, QWidget *parent = nullptr);

    platform::Player &player() { return player_; }

private:
    void refresh();
    void showPosition(qint64 ms);

    platform::Player &player_;
    QToolButton *playPause_;
    QToolButton *stop_;
    QSlider *seek_;
    QLabel *time_;
    QLabel *display_;
    QSlider *volume_;
    bool seeking_ = false;
};
