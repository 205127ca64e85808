#pragma once

#include "platform/Player.h"

#include <QWidget>

class QLabel;
class QSlider;
class QToolButton;

// The player's control bar: play/pause, stop, seek bar with time, volume, and a display of the
// player's state and failures (it never opens a dialog). It only shows the state it is given
// and asks for changes through its signals; connectPlayer() wires it to a player.
class PlayerBar final : public QWidget {
    Q_OBJECT
public:
    explicit PlayerBar(QWidget *parent = nullptr);

    // The controls the keyboard stops at, left to right.
    QList<QWidget *> focusOrder() const;

public slots:
    void setState(platform::Player::State state);
    void setHasMedia(bool hasMedia);
    void setPosition(qint64 ms);
    void setDuration(qint64 ms);
    // Audio that is still arriving cannot be sought in; its length is not known yet either.
    void setSeekable(bool seekable);
    void setVolume(int volume);
    void setErrorText(const QString &text);

signals:
    void play();
    void pause();
    void stop();
    void seek(qint64 ms);
    void changeVolume(int volume);

private:
    void showTime();
    void updateEnabled();

    QToolButton *playPause_;
    QToolButton *stop_;
    QSlider *seek_;
    QLabel *time_;
    QLabel *display_;
    QSlider *volume_;
    platform::Player::State state_ = platform::Player::State::Empty;
    bool hasMedia_ = false;
    qint64 position_ = 0;
    qint64 duration_ = 0;
    bool seekable_ = false;
    bool seeking_ = false;
};

// Keeps the bar showing the player's state and hands the bar's requests to the player.
void connectPlayer(PlayerBar &bar, platform::Player &player);
