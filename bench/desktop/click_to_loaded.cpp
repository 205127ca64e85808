// Time from a click on Command1 to W1 having loaded the media, against the real kantova-speechd,
// for texts the service has cached and for texts it has not; beside the service round trip alone.

#include "WindowHarness.h"
#include "service_process.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMediaPlayer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Takes a copy to sort and returns the upper middle for even sizes, so {1,2,3,4} gives 3. An empty
// vector gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// 20 characters, different for each n.
QString text20(int n)
{
    static const QString digits = QStringLiteral("零一二三四五六七八九");
    QString t = QStringLiteral("今天天气很好我们一起去公园散步");
    // 15 fixed characters plus five digits of n, lowest first: n=12 appends 二一零零零. n is distinct
    // only below 100000.
    for (int i = 0; i < 5; ++i, n /= 10)
        t += digits.at(n % 10);
    return t;
}

// A null backend is not loaded. Buffering and end-of-media count, since both come after loading.
bool loaded(QMediaPlayer *p)
{
    if (!p)
        return false;
    const auto s = p->mediaStatus();
    return s == QMediaPlayer::LoadedMedia || s == QMediaPlayer::BufferedMedia
        || s == QMediaPlayer::BufferingMedia || s == QMediaPlayer::EndOfMedia;
}

double clickToLoaded(WindowHarness &w, const QString &text)
{
    w.type(text);
    platform::Player &player = w.form->speechPlayer();
    QElapsedTimer t;
    t.start();
    w.click("Command1");
    // Checked before waiting, because a cached text can load during the click itself, and then no
    // later changed signal would end the loop.
    if (!loaded(player.backend())) {
        QEventLoop loop;
        QObject::connect(&player, &platform::Player::changed, &loop, [&] {
            if (loaded(player.backend()) || player.state() == platform::Player::State::Failed)
                loop.quit();
        });
        // 20-second cap. A timeout or Failed state still returns the elapsed time, so a failed
        // round counts as a slow one.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    const double ms = double(t.nsecsElapsed()) / 1e6;
    // Stopped so that each round starts from an idle player.
    w.form->speechPlayer().stop();
    return ms;
}

// 5,000 characters, different for each n.
QString text5000(int n)
{
    // The numbered prefix makes each text new to the service; the verse repeats until the text is
    // cut to exactly 5000 characters.
    QString t = QStringLiteral("第%1篇。").arg(n);
    while (t.size() < 5000)
        t += QStringLiteral(
            "春眠不觉晓，处处闻啼鸟。夜来风雨声，花落知多少。白日依山尽，黄河入海流。");
    return t.left(5000);
}

// Click to W1 playing for a text not yet made: the audio plays while the rest is made. The
// rest is then read to its end, so that the next round finds the synthesis processes free.
double clickToPlaying(WindowHarness &w, const std::string &host, const QString &text)
{
    w.type(text);
    platform::Player &player = w.form->speechPlayer();
    QElapsedTimer t;
    t.start();
    w.click("Command1");
    const auto playing = [&] { return player.state() == platform::Player::State::Playing; };
    if (!playing()) {
        QEventLoop loop;
        QObject::connect(&player, &platform::Player::changed, &loop, [&] {
            if (playing() || player.state() == platform::Player::State::Failed)
                loop.quit();
        });
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // -1 marks a round that never reached Playing; in the median it sorts first.
    const double ms = playing() ? double(t.nsecsElapsed()) / 1e6 : -1;
    player.stop();
    httplib::Client client("http://" + host);
    client.set_read_timeout(300, 0);
    // Requests W1's own audio path, from "/tool/" onward, and waits up to 300 s for it, so the
    // call returns only when the whole text has been produced.
    client.Get(w.w1().mid(w.w1().indexOf(QStringLiteral("/tool/"))).toStdString());
    return ms;
}

// Times the POST and the GET of the file name the POST returns as its body; either failing gives
// -1.
double roundTrip(const std::string &host, const std::string &body)
{
    httplib::Client client("http://" + host);
    QElapsedTimer t;
    t.start();
    auto r = client.Post("/tool/tts_player.php", body, "application/x-www-form-urlencoded");
    if (!r || r->status != 200)
        return -1;
    auto audio = client.Get(("/tool/" + r->body).c_str());
    if (!audio || audio->status != 200)
        return -1;
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // With no display, Qt runs offscreen, so the bench also runs headless.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // At least 3 rounds, 21 by default.
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 21;
    kantova::testing::FreshSpeechd service;
    WindowHarness w(service.host());
    // A disabled text box means the window never got past its version check with this service.
    if (!w.text1()->isEnabled()) {
        std::fprintf(stderr, "version check failed\n");
        return 1;
    }

    // Cached: two texts, spoken once beforehand, alternated so the player really reloads.
    clickToLoaded(w, text20(1));
    clickToLoaded(w, text20(2));
    std::vector<double> cached, uncached, trip;
    for (int i = 0; i < rounds; ++i)
        cached.push_back(clickToLoaded(w, text20(1 + i % 2)));
    for (int i = 0; i < rounds; ++i)
        uncached.push_back(clickToLoaded(w, text20(1000 + i)));
    // Uses the same cached text as the cached rounds, so the round trip can be set beside those
    // rounds.
    const std::string body = kantova::protocol::speech_form_body(
        kantova::Language::mandarin, Form1::UTF8EncodeURI(text20(1)).toStdString());
    for (int i = 0; i < rounds; ++i)
        trip.push_back(roundTrip(service.host(), body));
    std::vector<double> streamed;
    // At most 5 rounds, since each also waits for 5000 characters to be made in full.
    for (int i = 0; i < std::min(rounds, 5); ++i)
        streamed.push_back(clickToPlaying(w, service.host(), text5000(i)));

    std::printf("click-to-loaded, 20 characters, median of %d\n", rounds);
    std::printf("  %-40s %8.1f ms\n", "cached text", median(cached));
    std::printf("  %-40s %8.1f ms\n", "uncached text", median(uncached));
    std::printf("  %-40s %8.1f ms\n", "service round trip alone (POST+GET)", median(trip));
    std::printf("  %-40s %8.1f ms\n", "click to playing, fresh 5,000 characters", median(streamed));
    std::printf("RESULT click_cached_ms %.2f\nRESULT click_uncached_ms %.2f\nRESULT "
                "service_roundtrip_ms %.2f\n",
        median(cached), median(uncached), median(trip));
    std::printf("RESULT click_stream_playing_ms %.2f\n", median(streamed));
    std::fflush(stdout);
    return 0;
}
