// How late the box highlights a sentence after the player reaches its start, against the real
// kantova-speechd, in both languages. The player's own position reports are the clock: each
// report says where the audio was at that moment, so the moment a sentence's start was reached
// follows from the report nearest after it. Beside it, the lag a highlight would have that
// waited for the player's next report instead.

#include "WindowHarness.h"
#include "service_process.hpp"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Report {
    double wallMs;
    qint64 positionMs;
};

struct Lags {
    std::vector<double> highlight;
    std::vector<double> nextReport;
    std::vector<double> reportGaps;
};

// Plays `text` to its end and collects, for every sentence after the first, the lags.
void measure(WindowHarness &w, const QString &text, Lags &lags)
{
    platform::Player &player = w.form->speechPlayer();
    const speech::FollowAlong &follow = w.form->followAlong();
    QElapsedTimer clock;
    clock.start();
    std::vector<Report> reports;
    std::vector<std::pair<double, int>> shown; // wall time, sentence
    auto a = QObject::connect(&player, &platform::Player::positionChanged, [&](qint64 ms) {
        if (player.state() == platform::Player::State::Playing)
            reports.push_back({double(clock.nsecsElapsed()) / 1e6, ms});
    });
    auto b = QObject::connect(&follow, &speech::FollowAlong::highlight, [&](int from, int to) {
        if (to > from)
            shown.push_back({double(clock.nsecsElapsed()) / 1e6, follow.current()});
    });
    w.convert(text);
    if (!QTest::qWaitFor(
            [&] {
                return player.state() == platform::Player::State::Ended
                    || player.state() == platform::Player::State::Failed;
            },
            120000))
        std::fprintf(stderr, "the audio did not end\n");
    QObject::disconnect(a);
    QObject::disconnect(b);
    if (!follow.timings() || !follow.timings()->complete()) {
        std::fprintf(stderr, "no timings\n");
        return;
    }
    const auto &sentences = follow.timings()->sentences();
    for (size_t i = 1; i < reports.size(); ++i)
        lags.reportGaps.push_back(reports[i].wallMs - reports[i - 1].wallMs);
    for (const auto &[wall, index] : shown) {
        if (index <= 0)
            continue;
        const qint64 start = sentences.at(index).startMs;
        // The first report at or past the start tells when the start was reached.
        const auto r = std::find_if(
            reports.begin(), reports.end(), [&](const Report &x) { return x.positionMs >= start; });
        if (r == reports.end() || r == reports.begin())
            continue;
        const double reached = r->wallMs - double(r->positionMs - start);
        lags.highlight.push_back(wall - reached);
        lags.nextReport.push_back(r->wallMs - reached);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    kantova::testing::FreshSpeechd service;
    WindowHarness w(service.host());
    if (!w.text1()->isEnabled()) {
        std::fprintf(stderr, "version check failed\n");
        return 1;
    }
    const QString texts[2] = {
        QStringLiteral("今天天气很好。我们去公园散步吧！你觉得怎么样？公园里有很多花。"
                       "孩子们在草地上玩。我们坐在湖边聊天。太阳慢慢下山了。我们回家吧！"),
        QStringLiteral("今日天氣好好。我哋去公園行下啦！你覺得點呀？公園有好多花。"
                       "細路仔喺草地度玩。我哋坐喺湖邊傾偈。太陽慢慢落山。我哋返屋企啦！"),
    };
    Lags lags;
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 2;
    for (int round = 0; round < rounds; ++round) {
        // Mandarin, then Cantonese, and back.
        for (int lang = 0; lang < 2; ++lang) {
            measure(w, texts[lang], lags);
            w.click("Command2");
        }
    }
    std::printf("sentences measured: %zu\n", lags.highlight.size());
    std::printf("highlight lag: median %.1f ms, 90th percentile %.1f ms\n",
        percentile(lags.highlight, 0.5), percentile(lags.highlight, 0.9));
    std::printf("at the player's next report instead: median %.1f ms (reports every %.1f ms)\n",
        percentile(lags.nextReport, 0.5), percentile(lags.reportGaps, 0.5));
    std::printf("RESULT follow_lag_ms %.1f\nRESULT follow_next_report_lag_ms %.1f\n",
        percentile(lags.highlight, 0.5), percentile(lags.nextReport, 0.5));
    return lags.highlight.empty() ? 1 : 0;
}
