#include "Player.h"

#include <QAudioOutput>
#include <QFileInfo>
#include <QMediaPlayer>
#include <QUrl>

#include <cmath>

namespace platform {

namespace {

QUrl toUrl(const QString &address)
{
    const QUrl url(address);
    if (url.scheme().size() > 1) // "C:" is no scheme; neither is a path
        return url;
    return QUrl::fromLocalFile(QFileInfo(address).absoluteFilePath());
}

} // namespace

Player::Player(QObject *parent)
    : QObject(parent), player_(new QMediaPlayer(this)), output_(new QAudioOutput(this))
{
    player_->setAudioOutput(output_);
    output_->setVolume(0.5f);
    connect(player_, &QMediaPlayer::playbackStateChanged, this, &Player::changed);
    connect(player_, &QMediaPlayer::mediaStatusChanged, this, &Player::changed);
    connect(player_, &QMediaPlayer::errorOccurred, this, &Player::changed);
    connect(player_, &QMediaPlayer::positionChanged, this, &Player::positionChanged);
    connect(player_, &QMediaPlayer::durationChanged, this, &Player::durationChanged);
    connect(output_, &QAudioOutput::volumeChanged, this, [this] { emit volumeChanged(volume()); });
}

Player::~Player()
{
    player_->stop();
}

void Player::setUrl(const QString &address)
{
    address_ = address;
    player_->stop();
    if (address.isEmpty()) {
        player_->setSource(QUrl());
    } else {
        player_->setSource(toUrl(address));
        player_->play();
    }
    emit changed();
}

void Player::setVolume(int volume)
{
    output_->setVolume(float(qBound(0, volume, 100)) / 100.0f);
}

int Player::volume() const
{
    return int(std::lround(output_->volume() * 100.0f));
}

void Player::play()
{
    if (!player_->source().isEmpty())
        player_->play();
}

void Player::pause() { player_->pause(); }
void Player::stop() { player_->stop(); }
void Player::seek(qint64 ms) { player_->setPosition(ms); }
bool Player::isPlaying() const { return player_->playbackState() == QMediaPlayer::PlayingState; }
qint64 Player::position() const { return player_->position(); }
qint64 Player::duration() const { return player_->duration(); }
bool Player::hasMedia() const { return !player_->source().isEmpty(); }

QString Player::errorText() const
{
    if (player_->error() == QMediaPlayer::NoError)
        return {};
    return player_->errorString().isEmpty() ? QStringLiteral("error") : player_->errorString();
}

} // namespace platform
