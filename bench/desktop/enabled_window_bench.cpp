// Time from launching the program to its window open for input, when the program first has to
// start its own service (fresh home, nothing on the port) and when the service already runs.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Binding to port 0 on loopback lets the kernel pick a free port. The socket is closed at once and
// only the number is kept.
int freePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Runs the probe with HOME in `home`; returns the milliseconds to its line and the started pid.
bool runOnce(const char *probe, const std::string &port, const char *folder, const fs::path &home,
    double &ms, long &started)
{
    // The pipe carries the child's stdout, and the parent reads only its first line.
    int fds[2];
    if (::pipe(fds) != 0)
        return false;
    const auto start = std::chrono::steady_clock::now();
    // The clock starts before fork, so the time includes exec and the probe's whole start-up.
    const pid_t pid = ::fork();
    // The child gets HOME and the XDG cache and config folders inside `home`, so a fresh home has
    // no saved state. If execl fails it exits with 127, prints no line, and the run reads as
    // failed.
    if (pid == 0) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::execl(probe, probe, port.c_str(), folder, static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string line;
    char c;
    // Reads one byte at a time up to the first newline or end of file; timing stops at that line,
    // not when the process exits.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        line += c;
    ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count();
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The line must begin with "enabled ". The number after those 8 characters is the pid:
    // "enabled 4321" gives 4321, and "enabled 0" means a service already answered.
    if (line.rfind("enabled ", 0) != 0)
        return false;
    started = std::atol(line.c_str() + 8);
    return true;
}

// Values of 0 or less are ignored, which covers a run that started nothing. Otherwise it sends
// SIGTERM and polls every 10 ms, at most 500 times (about 5 s), then returns whether or not the
// process ended.
void endService(long pid)
{
    if (pid <= 0)
        return;
    ::kill(pid_t(pid), SIGTERM);
    for (int i = 0; i < 500 && ::kill(pid_t(pid), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Needs a non-empty vector; the at-least-3 rounds guarantee that. Even sizes give the upper
// middle.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: enabled_window_bench PROBE SPEECHD_FOLDER [ROUNDS]\n");
        return 2;
    }
    // At least 3 rounds, 9 by default.
    const int rounds = argc > 3 ? std::max(3, std::atoi(argv[3])) : 9;
    // Overwrite flag 0 keeps an existing QT_QPA_PLATFORM. Forked probes inherit this setting.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // mkdtemp replaces the XXXXXX in place and creates the folder.
    char pattern[] = "/tmp/kantova-enabled-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path root = pattern;

    std::vector<double> cold, warm;
    for (int i = 0; i < rounds; ++i) {
        // Nothing runs: a fresh home and port, so the program starts the service first.
        const fs::path home = root / ("cold" + std::to_string(i));
        fs::create_directories(home);
        const std::string port = std::to_string(freePort());
        double ms = 0;
        long started = 0;
        // A cold run counts only if the probe itself started a service, that is, reported a pid
        // greater than 0.
        if (!runOnce(argv[1], port, argv[2], home, ms, started) || started <= 0) {
            std::fprintf(stderr, "the program did not start its service and open\n");
            endService(started);
            return 1;
        }
        cold.push_back(ms);
        // The same again, now that the service it started runs.
        long again = 0;
        // Same home and port again: the service started by the cold run outlives that probe's
        // exit, so this run must report 0.
        if (!runOnce(argv[1], port, argv[2], home, ms, again) || again != 0) {
            std::fprintf(stderr, "the second run did not find the running service\n");
            endService(started);
            endService(again);
            return 1;
        }
        warm.push_back(ms);
        // Ends the service each round so the next cold run finds nothing running.
        endService(started);
    }
    fs::remove_all(root);
    std::printf("launch to an enabled window, median of %d\n", rounds);
    std::printf("  %-34s %8.1f ms\n", "service started by the program", median(cold));
    std::printf("  %-34s %8.1f ms\n", "service already running", median(warm));
    std::printf(
        "RESULT enabled_cold_ms %.2f\nRESULT enabled_warm_ms %.2f\n", median(cold), median(warm));
    return 0;
}
