/*
 * Implements the player control bar and the wiring that ties it to a platform::Player. PlayerBar
 * keeps the last reported state, media flag, position, duration and seekability, and rebuilds the
 * time label and the enabled controls from them. Its own actions leave only as signals, which
 * connectPlayer routes to the player. Each player change comes back through the setters in a fixed
 * order. SeekSlider lets a press on the groove jump there.
 */
#include "PlayerBar.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QToolButton>

namespace {

// Formats as mm:ss with negatives taken as 0; minutes do not wrap at an hour, so 125400 ms gives
// "02:05" and 3723000 ms gives "62:03".
QString clock(qint64 ms)
{
    const qint64 s = qMax<qint64>(0, ms) / 1000;
    return QStringLiteral("%1:%2")
        .arg(s / 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Text for the state label; the empty fallback is reached only by a value outside the listed
// states.
QString captionOf(platform::Player::State state)
{
    using State = platform::Player::State;
    switch (state) {
    case State::Empty:
        return QStringLiteral("就绪");
    case State::Loading:
        return QStringLiteral("正在载入..");
    case State::Playing:
        return QStringLiteral("正在播放");
    case State::Paused:
        return QStringLiteral("已暂停");
    case State::Ended:
        return QStringLiteral("播放完毕");
    case State::Failed:
        return QStringLiteral("无法播放");
    case State::Stopped:
        return QStringLiteral("已停止");
    }
    return {};
}

// A click on the groove jumps there (instead of a page step) and keeps the handle grabbed, so
// press-and-drag anywhere on the bar works as on the handle.
class SeekSlider final : public QSlider {
public:
    using QSlider::QSlider;

protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        // Only the left button on a non-empty range jumps; with the range 0..0 the press goes
        // straight to the base class.
        if (event->button() == Qt::LeftButton && maximum() > minimum()) {
            QStyleOptionSlider option;
            initStyleOption(&option);
            const QRect handle = style()->subControlRect(
                QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, this);
            if (!handle.contains(event->position().toPoint())) {
                const QRect groove = style()->subControlRect(
                    QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, this);
                // The handle's centre goes to the click: its travel is the groove less its width.
                const int span = groove.width() - handle.width();
                // Example: a groove at x 10 and 200 wide with a handle 20 wide gives span 180, and
                // a click at x 110 gives 90, the midpoint, so a range of 0..60000 yields 30000.
                const int x = event->position().toPoint().x() - groove.x() - handle.width() / 2;
                setSliderPosition(QStyle::sliderValueFromPosition(
                    minimum(), maximum(), x, span, option.upsideDown));
            }
        }
        // Runs for every press; after a jump, the handle already sits under the pointer when the
        // base class handles it.
        QSlider::mousePressEvent(event);
    }
};

} // namespace

PlayerBar::PlayerBar(QWidget *parent)
    : QWidget(parent), playPause_(new QToolButton(this)), stop_(new QToolButton(this)),
      seek_(new SeekSlider(Qt::Horizontal, this)), time_(new QLabel(this)),
      display_(new QLabel(this)), volume_(new QSlider(Qt::Horizontal, this))
{
    // Lets a style sheet paint this plain QWidget subclass's background.
    setAttribute(Qt::WA_StyledBackground);
    playPause_->setObjectName(QStringLiteral("playPause"));
    stop_->setObjectName(QStringLiteral("stop"));
    seek_->setObjectName(QStringLiteral("seek"));
    time_->setObjectName(QStringLiteral("time"));
    display_->setObjectName(QStringLiteral("display"));
    volume_->setObjectName(QStringLiteral("volume"));

    playPause_->setToolTip(QStringLiteral("播放/暂停"));
    stop_->setToolTip(QStringLiteral("停止"));
    stop_->setAccessibleName(QStringLiteral("停止"));
    stop_->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
    seek_->setToolTip(QStringLiteral("播放进度"));
    seek_->setAccessibleName(QStringLiteral("播放进度"));
    seek_->setAccessibleDescription(QStringLiteral("以毫秒计，左右方向键前后移动"));
    // Empty until a duration arrives, so there is nothing to drag.
    seek_->setRange(0, 0);
    // The keyboard's steps, in milliseconds like the range: arrows by 5 s, Page Up/Down by 30 s.
    seek_->setSingleStep(5000);
    seek_->setPageStep(30000);
    volume_->setToolTip(QStringLiteral("音量"));
    volume_->setAccessibleName(QStringLiteral("音量"));
    volume_->setRange(0, 100);
    volume_->setFixedWidth(64);
    time_->setAlignment(Qt::AlignCenter);
    time_->setMinimumWidth(84);
    display_->setAlignment(Qt::AlignCenter);
    display_->setMinimumWidth(84);
    time_->setAccessibleDescription(QStringLiteral("已播放时间 / 总时长"));
    display_->setAccessibleDescription(QStringLiteral("播放器状态"));

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    row->addWidget(playPause_);
    row->addWidget(stop_);
    row->addWidget(seek_, 1);
    row->addWidget(time_);
    row->addWidget(display_);
    row->addWidget(volume_);

    // Decided by the last state given, so every state but Playing asks to play.
    connect(playPause_, &QToolButton::clicked, this, [this] {
        if (state_ == platform::Player::State::Playing)
            emit pause();
        else
            emit play();
    });
    connect(stop_, &QToolButton::clicked, this, &PlayerBar::stop);
    // While the handle is held, setPosition leaves the slider alone. On release, one seek is sent
    // and the handle's value is kept as the position, so the time does not jump back before the
    // player reports.
    connect(seek_, &QSlider::sliderPressed, this, [this] {
        seeking_ = true;
        showTime();
    });
    connect(seek_, &QSlider::sliderReleased, this, [this] {
        seeking_ = false;
        position_ = seek_->value();
        emit seek(position_);
        showTime();
    });
    // While the handle is held, the time shows where it would play from.
    connect(seek_, &QSlider::sliderMoved, this, [this] { showTime(); });
    // Arrow, Page and groove steps send their target at once, since sliderPosition is already
    // moved when this fires; SliderMove is left out because dragging seeks on release.
    connect(seek_, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove)
            emit seek(seek_->sliderPosition());
    });
    // Only moves made here reach the player; setVolume blocks this signal so a reported volume is
    // not sent back.
    connect(volume_, &QSlider::valueChanged, this, &PlayerBar::changeVolume);

    setState(state_);
}

void PlayerBar::setState(platform::Player::State state)
{
    state_ = state;
    const bool playing = state == platform::Player::State::Playing;
    playPause_->setIcon(
        style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    // An icon says nothing to a screen reader: the name says what a press does now.
    playPause_->setAccessibleName(playing ? QStringLiteral("暂停") : QStringLiteral("播放"));
    display_->setText(captionOf(state));
    // The failed property is for style sheet selectors, which Qt applies again only after unpolish
    // and polish.
    display_->setProperty("failed", state == platform::Player::State::Failed);
    display_->style()->unpolish(display_);
    display_->style()->polish(display_);
}

QList<QWidget *> PlayerBar::focusOrder() const { return {playPause_, stop_, seek_, volume_}; }

void PlayerBar::setHasMedia(bool hasMedia)
{
    hasMedia_ = hasMedia;
    // Losing media clears position, duration and range; gaining it keeps them until setDuration.
    if (!hasMedia) {
        position_ = 0;
        duration_ = 0;
        seek_->setRange(0, 0);
        showTime();
    }
    updateEnabled();
}

void PlayerBar::setPosition(qint64 ms)
{
    position_ = ms;
    // The slider's int range caps at INT_MAX, while position_ keeps the full value for the label.
    if (!seeking_)
        seek_->setValue(int(qMin<qint64>(ms, INT_MAX)));
    showTime();
}

void PlayerBar::setDuration(qint64 ms)
{
    duration_ = ms;
    seek_->setRange(0, int(qMin<qint64>(ms, INT_MAX)));
    updateEnabled();
    showTime();
}

void PlayerBar::setSeekable(bool seekable)
{
    seekable_ = seekable;
    updateEnabled();
    showTime();
}

void PlayerBar::setVolume(int volume)
{
    const QSignalBlocker block(volume_);
    volume_->setValue(volume);
}

void PlayerBar::setErrorText(const QString &text) { display_->setToolTip(text); }

void PlayerBar::showTime()
{
    // Example: with media, position 65000 and the duration unknown or unseekable, the label reads
    // "01:05 / --:--"; without media it reads "00:00 / 00:00".
    const qint64 at = seeking_ ? qint64(seek_->sliderPosition()) : position_;
    const bool known = duration_ > 0 && seekable_;
    time_->setText(clock(at) + QStringLiteral(" / ")
        + (known || !hasMedia_ ? clock(duration_) : QStringLiteral("--:--")));
}

void PlayerBar::updateEnabled()
{
    playPause_->setEnabled(hasMedia_);
    stop_->setEnabled(hasMedia_);
    seek_->setEnabled(hasMedia_ && duration_ > 0 && seekable_);
}

void connectPlayer(PlayerBar &bar, platform::Player &player)
{
    QObject::connect(&bar, &PlayerBar::play, &player, &platform::Player::play);
    QObject::connect(&bar, &PlayerBar::pause, &player, &platform::Player::pause);
    QObject::connect(&bar, &PlayerBar::stop, &player, &platform::Player::stop);
    QObject::connect(&bar, &PlayerBar::seek, &player, &platform::Player::seek);
    QObject::connect(&bar, &PlayerBar::changeVolume, &player, &platform::Player::setVolume);

    QObject::connect(&player, &platform::Player::volumeChanged, &bar, &PlayerBar::setVolume);
    QObject::connect(&player, &platform::Player::positionChanged, &bar, &PlayerBar::setPosition);
    QObject::connect(&player, &platform::Player::durationChanged, &bar, &PlayerBar::setDuration);
    // Media comes first because losing it resets the range, and position comes last so it lands in
    // the range that setDuration just set.
    auto showState = [&bar, &player] {
        bar.setHasMedia(player.hasMedia());
        bar.setState(player.state());
        bar.setErrorText(player.errorText());
        bar.setSeekable(player.seekable());
        bar.setDuration(player.duration());
        bar.setPosition(player.position());
    };
    QObject::connect(&player, &platform::Player::changed, &bar, showState);
    // Brings the new bar in line with the player before any change signal arrives.
    bar.setVolume(player.volume());
    showState();
}
