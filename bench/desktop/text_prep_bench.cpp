// MapToTraditional + UTF8EncodeURI on 1 MB of text, beside the opencc command-line tool doing
// the mapping alone on the same text (the floor).

#include "platform/Traditional.h"
#include "speech/TextPrep.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// Takes the upper middle on an even count; rounds is at least 3, so the vector is never empty
// here.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, atoi(argv[1])) : 7;
    QString text;
    // Repeats the line until its UTF-8 form reaches 1 << 20 = 1048576 bytes, so the text ends
    // slightly over 1 MiB.
    while (text.toUtf8().size() < (1 << 20))
        text += QStringLiteral(
            "汉语拼音方案是中华人民共和国的汉字注音拉丁化方案，头发干净的干部说话。ABC 123\n");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    {
        QFile f(in);
        f.open(QIODevice::WriteOnly);
        f.write(text.toUtf8());
    }

    platform::TraditionalMapper mapper;
    mapper.ready(); // load the tables outside the timing, as the tool's start is its own
    std::vector<double> ours, tool, toolStart;
    // Sums the output sizes so the mapped result is used; it is printed as the per-round average.
    qsizetype sink = 0;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer t;
        t.start();
        sink += speech::UTF8EncodeURI(speech::MapToTraditional(text, mapper)).size();
        ours.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // Times the whole opencc process, its start included; a failure or a run past 60 s ends the
    // bench with status 1.
    auto runTool = [&](const QString &input) {
        QElapsedTimer t;
        t.start();
        QProcess p;
        p.start(QStringLiteral("opencc"),
            {QStringLiteral("-c"), QStringLiteral("s2t.json"), QStringLiteral("-i"), input,
                QStringLiteral("-o"), out});
        if (!p.waitForFinished(60000) || p.exitCode() != 0) {
            std::fprintf(stderr, "opencc failed\n");
            std::exit(1);
        }
        return double(t.nsecsElapsed()) / 1e6;
    };
    // The empty input measures only opencc's own start and table loading. Its median is subtracted
    // from the full run's median to give the floor, and the two runs alternate so both see the
    // same machine state.
    const QString empty = dir.filePath(QStringLiteral("empty.txt"));
    QFile(empty).open(QIODevice::WriteOnly);
    for (int i = 0; i < rounds; ++i) {
        tool.push_back(runTool(in));
        toolStart.push_back(runTool(empty));
    }
    const double floorMs = median(tool) - median(toolStart);
    std::printf("MapToTraditional + UTF8EncodeURI, 1 MB of text, median of %d (%lld chars out)\n",
        rounds, static_cast<long long>(sink / rounds));
    std::printf("  %-40s %8.1f ms\n", "ours (map + encode)", median(ours));
    std::printf("  %-40s %8.1f ms\n", "opencc tool, whole run", median(tool));
    std::printf("  %-40s %8.1f ms\n", "opencc tool, less its start on empty input", floorMs);
    std::printf("RESULT textprep_ms %.2f\nRESULT textprep_floor_ms %.2f\n", median(ours), floorMs);
    return 0;
}
