// Runs a probe program many times and prints the median time from exec to its window being
// shown, and its peak memory by then, beside the same for the bare-window floor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

struct Run {
    double ms = 0;
    long rssKb = 0;
};

// Spawns one probe run and times it from just before fork until the probe's first output line
// arrives. The child's stdout goes into a pipe, and the child execs `program` with no arguments.
// If exec fails, `_exit(127)` closes the pipe without a line, so the check at the end fails. A run
// succeeds only when the line starts with "shown " and the number after those 6 characters is
// positive: "shown 45120" gives rssKb 45120.
bool runOnce(const char *program, Run &out)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent must drop its copy of the write end, or read would never see end-of-file when the
    // child exits without writing.
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    // The clock stops at the line, before waitpid, so the probe's own exit is not in the figure.
    out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return line.rfind("shown ", 0) == 0 && (out.rssKb = std::atol(line.c_str() + 6)) > 0;
}

// Any failed run ends the whole bench with status 1. Times and memory are sorted separately, so
// the two medians may come from different runs; with 15 rounds both are element 7.
Run medianOf(const char *program, int rounds)
{
    std::vector<double> ms;
    std::vector<long> rss;
    for (int i = 0; i < rounds; ++i) {
        Run r;
        if (!runOnce(program, r)) {
            std::fprintf(stderr, "%s did not show its window\n", program);
            std::exit(1);
        }
        ms.push_back(r.ms);
        rss.push_back(r.rssKb);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(rss.begin(), rss.end());
    return {ms[ms.size() / 2], rss[rss.size() / 2]};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(
            stderr, "usage: startup_bench PROGRAM_PROBE BARE_PROBE BARE_CJK_PROBE [ROUNDS]\n");
        return 2;
    }
    // A given round count is raised to at least 3; without one, 15 runs are taken per program.
    const int rounds = argc > 4 ? std::max(3, std::atoi(argv[4])) : 15;
    // The last argument 0 keeps a QT_QPA_PLATFORM the caller already set.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Two unmeasured runs of each probe, so that the measured runs find the binaries and libraries
    // already read from disk.
    medianOf(argv[2], 2); // warm the page cache for both
    medianOf(argv[1], 2);
    medianOf(argv[3], 2);
    const Run bare = medianOf(argv[2], rounds);
    const Run program = medianOf(argv[1], rounds);
    const Run cjk = medianOf(argv[3], rounds);
    std::printf("start-up to window shown, median of %d\n", rounds);
    std::printf("  %-22s %8.1f ms  %7.1f MB peak\n", "kantova", program.ms, program.rssKb / 1024.0);
    std::printf(
        "  %-22s %8.1f ms  %7.1f MB peak\n", "bare Qt window", bare.ms, bare.rssKb / 1024.0);
    std::printf("  %-22s %8.2f x     %7.2f x\n", "ratio", program.ms / bare.ms,
        double(program.rssKb) / double(bare.rssKb));
    std::printf(
        "  %-22s %8.1f ms  %7.1f MB peak\n", "bare window + CJK text", cjk.ms, cjk.rssKb / 1024.0);
    std::printf("  %-22s %8.2f x     %7.2f x\n", "ratio to that", program.ms / cjk.ms,
        double(program.rssKb) / double(cjk.rssKb));
    std::printf("RESULT startup_ms %.2f\nRESULT startup_floor_ms %.2f\nRESULT startup_rss_kb "
                "%ld\nRESULT startup_floor_rss_kb %ld\n",
        program.ms, bare.ms, program.rssKb, bare.rssKb);
    std::printf("RESULT startup_cjk_ms %.2f\nRESULT startup_cjk_rss_kb %ld\n", cjk.ms, cjk.rssKb);
    return 0;
}
