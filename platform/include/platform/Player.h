#pragma once

#include <QObject>
#include <QString>

class QMediaPlayer;
class QAudioOutput;

namespace platform {

class ServiceDoor;

// An embedded player: set an address and it plays at once; the empty address closes the media.
// It never opens a dialog; failures only change its state, for its own display to show.
// The media engine starts on the first address once the program is idle (after pending paints),
// so a player that is never used costs nothing and one set up at start-up does not delay the
// window.
class Player final : public QObject {
    Q_OBJECT
public:
    enum class State { Empty, Loading, Playing, Paused, Stopped, Ended, Failed };

    explicit Player(QObject *parent = nullptr);
    ~Player() override;

    // The media engine fetches its audio itself; with a door, a local service that has ended
    // meanwhile is started again before the engine is asked to fetch more.
    void setDoor(ServiceDoor *door) { door_ = door; }

    // Held: loaded but not played until playFrom() or play() says where.
    enum class Start { Now, Held };
    void setUrl(const QString &address, Start start = Start::Now);
    QString url() const { return address_; }
    void setVolume(int volume); // 0..100
    int volume() const { return volume_; }

    void play();
    void pause();
    void stop();
    void seek(qint64 ms);
    // Plays from `ms`. Audio that could not be sought in when it was loaded (it was still
    // arriving) is loaded again first, whole by now, and played from there once it can be.
    void playFrom(qint64 ms);
    bool isPlaying() const;
    bool hasMedia() const { return !address_.isEmpty(); }
    qint64 position() const;
    qint64 duration() const;
    // False while the audio is still arriving (a stream without a length).
    bool seekable() const;
    State state() const;
    QString errorText() const;
    // The engine, once it runs (null before the first address).
    QMediaPlayer *backend() const { return player_; }

signals:
    void changed(); // state, media status, error or source
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void volumeChanged(int volume);

protected:
    bool event(QEvent *event) override;

private:
    void startEngine();
    void apply();
    void startWhereAsked();
    void beforeFetch();

    ServiceDoor *door_ = nullptr;
    QMediaPlayer *player_ = nullptr;
    QAudioOutput *output_ = nullptr;
    QString address_;
    int volume_ = 50;
    bool applyPending_ = false;
    // Where to play from once the audio can be sought in; kHeld: not before it is told.
    static constexpr qint64 kHeld = -2;
    qint64 startAt_ = -1;
};

} // namespace platform
