#include "PlayerBar.h"

#include "platform/Player.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QStyle>
#include <QToolButton>

namespace {

QString clock(qint64 ms)
{
    const qint64 s = qMax<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2").arg(s / 60, 2, 10, QLatin1Char('0')).arg(s % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

PlayerBar::PlayerBar(platform::Player &player, QWidget *parent)
    : QWidget(parent), player_(player), playPause_(new QToolButton(this)),
      stop_(new QToolButton(this)), seek_(new QSlider(Qt::Horizontal, this)),
      time_(new QLabel(this)), display_(new QLabel(this)), volume_(new QSlider(Qt::Horizontal, this))
{
    setAttribute(Qt::WA_StyledBackground);
    playPause_->setObjectName(QStringLiteral("playPause"));
    stop_->setObjectName(QStringLiteral("stop"));
    seek_->setObjectName(QStringLiteral("seek"));
    time_->setObjectName(QStringLiteral("time"));
    display_->setObjectName(QStringLiteral("display"));
    volume_->setObjectName(QStringLiteral("volume"));

    playPause_->setToolTip(QStringLiteral("播放/暂停"));
    stop_->setToolTip(QStringLiteral("停止"));
    stop_->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    seek_->setToolTip(QStringLiteral("播放进度"));
    volume_->setToolTip(QStringLiteral("音量"));
    volume_->setRange(0, 100);
    volume_->setFixedWidth(64);
    time_->setAlignment(Qt::AlignCenter);
    time_->setMinimumWidth(84);
    display_->setAlignment(Qt::AlignCenter);
    display_->setMinimumWidth(84);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    row->addWidget(playPause_);
    row->addWidget(stop_);
    row->addWidget(seek_, 1);
    row->addWidget(time_);
    row->addWidget(display_);
    row->addWidget(volume_);

    connect(playPause_, &QToolButton::clicked, this, [this] {
        if (player_.isPlaying())
            player_.pause();
        else
            player_.play();
    });
    connect(stop_, &QToolButton::clicked, this, [this] { player_.stop(); });
    connect(seek_, &QSlider::sliderPressed, this, [this] { seeking_ = true; });
    connect(seek_, &QSlider::sliderReleased, this, [this] {
        seeking_ = false;
        player_.seek(seek_->value());
    });
    connect(seek_, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove)
            player_.seek(seek_->sliderPosition());
    });
    connect(volume_, &QSlider::valueChanged, this, [this](int v) { player_.setVolume(v); });
    connect(&player_, &platform::Player::volumeChanged, this, [this](int v) {
        const QSignalBlocker block(volume_);
        volume_->setValue(v);
    });
    connect(&player_, &platform::Player::positionChanged, this, &PlayerBar::showPosition);
    connect(&player_, &platform::Player::durationChanged, this, [this](qint64 ms) {
        seek_->setRange(0, int(qMin<qint64>(ms, INT_MAX)));
        showPosition(player_.position());
    });
    connect(&player_, &platform::Player::changed, this, &PlayerBar::refresh);

    volume_->setValue(player_.volume());
    refresh();
}

void PlayerBar::showPosition(qint64 ms)
{
    if (!seeking_)
        seek_->setValue(int(qMin<qint64>(ms, INT_MAX)));
    time_->setText(clock(ms) + QStringLiteral(" / ") + clock(player_.duration()));
}

void PlayerBar::refresh()
{
    const bool playing = player_.isPlaying();
    playPause_->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    playPause_->setEnabled(player_.hasMedia());
    stop_->setEnabled(player_.hasMedia());
    seek_->setEnabled(player_.hasMedia() && player_.duration() > 0);
    if (!player_.hasMedia()) {
        seek_->setRange(0, 0);
        time_->setText(clock(0) + QStringLiteral(" / ") + clock(0));
    }

    using State = platform::Player::State;
    QString state;
    switch (player_.state()) {
    case State::Empty:
        state = QStringLiteral("就绪");
        break;
    case State::Loading:
        state = QStringLiteral("正在载入..");
        break;
    case State::Playing:
        state = QStringLiteral("正在播放");
        break;
    case State::Paused:
        state = QStringLiteral("已暂停");
        break;
    case State::Ended:
        state = QStringLiteral("播放完毕");
        break;
    case State::Failed:
        state = QStringLiteral("无法播放");
        break;
    case State::Stopped:
        state = QStringLiteral("已停止");
        break;
    }
    display_->setText(state);
    display_->setProperty("failed", state == QStringLiteral("无法播放"));
    display_->setToolTip(player_.errorText());
    display_->style()->unpolish(display_);
    display_->style()->polish(display_);
}
