/*
 * Plays one audio address through a QMediaPlayer and a QAudioOutput that are built only on first
 * use, from a low-priority posted event. setUrl stores the address and start mode, apply loads it,
 * and playFrom or a held start leave a wanted position in startAt_, which startWhereAsked takes up
 * when media status or seekability changes. Volume is kept before the engine exists and applied
 * when it is built. state folds address, pending start, error, playback state and media status
 * into one value for display.
 */
#include "platform/Player.h"

#include "platform/ServiceDoor.h"

#include <QAudioOutput>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QTimer>
#include <QUrl>

namespace platform {

namespace {

// How long a loaded audio may take to say it can be sought in.
constexpr int kSeekableWait = 1000;

// A private event type, so event() can tell the posted engine start from every other event.
const QEvent::Type kStartEngine = QEvent::Type(QEvent::registerEventType());

// A scheme of two or more letters makes a URL; a plain path, or "C:/a.mp3" whose one-letter scheme
// is a drive, becomes an absolute local file URL.
QUrl toUrl(const QString &address)
{
    const QUrl url(address);
    if (url.scheme().size() > 1) // "C:" is no scheme; neither is a path
        return url;
    return QUrl::fromLocalFile(QFileInfo(address).absoluteFilePath());
}

} // namespace

Player::Player(QObject *parent) : QObject(parent) { }

Player::~Player()
{
    if (player_)
        player_->stop();
}

// Idempotent; both objects are children of the Player and go with it. Status and seekability
// changes also drive startWhereAsked.
void Player::startEngine()
{
    if (player_)
        return;
    player_ = new QMediaPlayer(this);
    output_ = new QAudioOutput(this);
    player_->setAudioOutput(output_);
    output_->setVolume(float(volume_) / 100.0f);
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &Player::changed);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, &Player::changed);
    connect(player_, &QMediaPlayer::errorOccurred, this, &Player::changed);
    connect(player_, &QMediaPlayer::positionChanged, this, &Player::positionChanged);
    connect(player_, &QMediaPlayer::durationChanged, this, &Player::durationChanged);
    connect(player_, &QMediaPlayer::seekableChanged, this, &Player::changed);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, &Player::startWhereAsked);
    connect(player_, &QMediaPlayer::seekableChanged, this, &Player::startWhereAsked);
}

void Player::setUrl(const QString &address, Start start)
{
    address_ = address;
    // A new address forgets any earlier start position; Held keeps it from playing until play or
    // playFrom.
    startAt_ = start == Start::Held ? kHeld : -1;
    if (!player_) {
        // Only one start event is posted however often setUrl runs before it; it applies whatever
        // address_ holds by then. An empty address builds no engine.
        if (!address.isEmpty() && !applyPending_) {
            applyPending_ = true;
            // Low priority: posted paints and input go first.
            QCoreApplication::postEvent(this, new QEvent(kStartEngine), Qt::LowEventPriority);
        }
        // Until the engine has taken the address, state reads Loading.
        emit changed();
        return;
    }
    apply();
}

// Handles only the posted start: builds the engine and loads the latest address; other events go
// to QObject.
bool Player::event(QEvent *event)
{
    if (event->type() != kStartEngine)
        return QObject::event(event);
    applyPending_ = false;
    startEngine();
    apply();
    return true;
}

// Every load, play and seek first hands door_ the resolved URL, when there is a door and an
// address.
void Player::beforeFetch()
{
    if (door_ && !address_.isEmpty())
        door_->makeSureOf(toUrl(address_));
}

void Player::apply()
{
    // Stopping first ends any playback of the previous source.
    player_->stop();
    if (address_.isEmpty()) {
        player_->setSource(QUrl());
    } else {
        beforeFetch();
        player_->setSource(toUrl(address_));
        // Held, or asked to start further in: it plays once it has been sought there.
        if (startAt_ == -1)
            player_->play();
    }
    emit changed();
}

void Player::setVolume(int volume)
{
    // Clamped, so 150 becomes 100, and kept so that startEngine can apply it if the engine does
    // not exist yet.
    volume_ = qBound(0, volume, 100);
    if (output_)
        output_->setVolume(float(volume_) / 100.0f);
    emit volumeChanged(volume_);
}

// Clearing startAt_ cancels a hold or a wanted position; before the engine is built that alone is
// enough, since apply then plays.
void Player::play()
{
    startAt_ = -1;
    if (player_ && !player_->source().isEmpty()) {
        beforeFetch();
        player_->play();
    }
}

void Player::pause()
{
    if (player_)
        player_->pause();
}

void Player::stop()
{
    if (player_)
        player_->stop();
}

void Player::seek(qint64 ms)
{
    if (player_) {
        beforeFetch();
        player_->setPosition(ms);
    }
}

// Plays from ms, with negatives taken as 0: at once when the media can seek, otherwise by leaving
// ms in startAt_ for startWhereAsked.
void Player::playFrom(qint64 ms)
{
    if (address_.isEmpty())
        return;
    ms = qMax<qint64>(0, ms);
    if (!player_ || applyPending_) {
        startAt_ = ms; // taken up once the engine has loaded it
        return;
    }
    beforeFetch();
    if (player_->isSeekable()) {
        startAt_ = -1;
        player_->setPosition(ms);
        player_->play();
        return;
    }
    // Loaded but not seekable: a reload makes the status change again, giving startWhereAsked
    // another chance; if one is already pending, only the target changes.
    const auto status = player_->mediaStatus();
    const bool loading = status == QMediaPlayer::LoadingMedia || status == QMediaPlayer::NoMedia;
    const bool reloadPending = startAt_ >= 0;
    startAt_ = ms;
    if (loading)
        player_->pause(); // nothing from the start is heard before the seek
    else if (!reloadPending) {
        player_->stop();
        // Clearing the source first makes the next setSource a real change, so the media loads
        // anew.
        player_->setSource(QUrl());
        player_->setSource(toUrl(address_));
    }
    emit changed();
}

// Runs on each status or seekability change while a position is wanted. Invalid media drops the
// request, and nothing happens until the media is loaded or buffering.
void Player::startWhereAsked()
{
    if (startAt_ < 0)
        return;
    const auto status = player_->mediaStatus();
    if (status == QMediaPlayer::InvalidMedia) {
        startAt_ = -1;
        return;
    }
    if (status != QMediaPlayer::LoadedMedia && status != QMediaPlayer::BufferedMedia
        && status != QMediaPlayer::BufferingMedia)
        return;
    if (player_->isSeekable()) {
        player_->setPosition(startAt_);
        startAt_ = -1;
        player_->play();
        return;
    }
    // The engine tells that it can seek a moment after it has loaded; audio that still cannot
    // (it was arriving when loaded) is played from the start rather than not at all.
    QTimer::singleShot(kSeekableWait, this, [this, address = address_] {
        // By the time it fires the address may have changed, the start may be done, or seeking may
        // have become possible; each case leaves it alone. Of several pending timers, only the
        // first that finds startAt_ set plays.
        if (startAt_ < 0 || !player_ || address != address_ || player_->isSeekable())
            return;
        startAt_ = -1;
        player_->play();
    });
}

bool Player::isPlaying() const
{
    return player_ && player_->playbackState() == QMediaPlayer::PlayingState;
}

qint64 Player::position() const { return player_ ? player_->position() : 0; }
qint64 Player::duration() const { return player_ && hasMedia() ? player_->duration() : 0; }
bool Player::seekable() const { return player_ && hasMedia() && player_->isSeekable(); }

// Checked in order: empty address, engine not up, error, playback state, then media status;
// playing while stalled reads Loading, and a held, loaded source reads Stopped.
Player::State Player::state() const
{
    if (address_.isEmpty())
        return State::Empty;
    if (!player_ || applyPending_)
        return State::Loading;
    if (player_->error() != QMediaPlayer::NoError
        || player_->mediaStatus() == QMediaPlayer::InvalidMedia)
        return State::Failed;
    switch (player_->playbackState()) {
    case QMediaPlayer::PlayingState:
        return player_->mediaStatus() == QMediaPlayer::LoadingMedia
                || player_->mediaStatus() == QMediaPlayer::StalledMedia
            ? State::Loading
            : State::Playing;
    case QMediaPlayer::PausedState:
        return State::Paused;
    case QMediaPlayer::StoppedState:
        break;
    }
    switch (player_->mediaStatus()) {
    case QMediaPlayer::LoadingMedia:
    case QMediaPlayer::StalledMedia:
        return State::Loading;
    case QMediaPlayer::EndOfMedia:
        return State::Ended;
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferedMedia:
    case QMediaPlayer::BufferingMedia:
        return State::Stopped;
    default:
        return State::Stopped;
    }
}

QString Player::errorText() const
{
    if (!player_ || player_->error() == QMediaPlayer::NoError)
        return {};
    // Always some text while there is an error, falling back to "error".
    return player_->errorString().isEmpty() ? QStringLiteral("error") : player_->errorString();
}

} // namespace platform
