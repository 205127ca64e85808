#pragma once

#include <QObject>
#include <QString>

class QMediaPlayer;
class QAudioOutput;

namespace platform {

// An embedded player: set an address and it plays at once; the empty address closes the media.
// It never opens a dialog; failures only change its state, for its own display to show.
class Player final : public QObject {
    Q_OBJECT
public:
    explicit Player(QObject *parent = nullptr);
    ~Player() override;

    void setUrl(const QString &address);
    QString url() const { return address_; }
    void setVolume(int volume); // 0..100
    int volume() const;

    void play();
    void pause();
    void stop();
    void seek(qint64 ms);
    bool isPlaying() const;
    qint64 position() const;
    qint64 duration() const;
    bool hasMedia() const;
    QString errorText() const;
    QMediaPlayer *backend() const { return player_; }

signals:
    void changed();           // state, media status, error or source
    void positionChanged(qint64 ms);
    void durationChanged(qint64 ms);
    void volumeChanged(int volume);

private:
    QMediaPlayer *player_;
    QAudioOutput *output_;
    QString address_;
};

} // namespace platform
