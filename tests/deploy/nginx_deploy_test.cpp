// The nginx configuration in deploy/ with two real kantova-speechd instances on loopback: it is
// used as shipped, with only ports and paths swapped for temporary ones.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "mp3_checks.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;

constexpr std::string_view public_host = "speech.example.org";

std::string replace_all(std::string s, const std::string &from, const std::string &to)
{
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Builds a raw HTTP/1.1 request by hand. Content-Length is the byte count of the encoded body, so
// UTF-8 text is counted in bytes, not characters. Connection: close makes the reply end when the
// socket closes.
std::string post_speech(const std::string &text)
{
    const auto body = speech_body(2, encode_like_client(text));
    return "POST /tool/tts_player.php HTTP/1.1\r\nHost: " + std::string(public_host)
        + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

std::string get(const std::string &target)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + std::string(public_host)
        + "\r\nConnection: close\r\n\r\n";
}

// Returns everything after the first blank line. A reply with no end of headers, such as an empty
// one from a refused connection, gives an empty string.
std::string body_of(const std::string &reply)
{
    const auto at = reply.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// Binding to port 0 lets the kernel pick a free port. The port is released again on close, so
// another process may take it before nginx binds it; the retry loop in Nginx covers that case.
int free_port()
{
    // A fresh service picks a free port; asking the kernel the same way is enough here.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Runs nginx in the foreground as a child process, using the shipped site file with only its
// upstream ports, cache path and listen address rewritten. `pid_` is positive only while a started
// nginx has answered through its port.
class Nginx {
public:
    Nginx(const fs::path &work, int a, int b)
    {
        fs::create_directories(work / "tmp");
        fs::create_directories(work / "logs");
        auto conf = read_file(fs::path(KANTOVA_SOURCE_DIR) / "deploy/nginx/kantova-speechd.conf");
        // Fails the test if the shipped file no longer names the first upstream address, since the
        // replacements below would then silently change nothing.
        EXPECT_NE(conf.find("127.0.0.1:17371"), std::string::npos);
        conf = replace_all(conf, "127.0.0.1:17371", "127.0.0.1:" + std::to_string(a));
        conf = replace_all(conf, "127.0.0.1:17372", "127.0.0.1:" + std::to_string(b));
        conf = replace_all(conf, "/var/cache/nginx/kantova-speechd", (work / "cache").string());
        // Up to 10 attempts, each on a new port. The loop ends as soon as one nginx is up and
        // `pid_` stays set.
        for (int attempt = 0; attempt < 10 && pid_ < 0; ++attempt) {
            port_ = free_port();
            std::ofstream(work / "site.conf") << replace_all(
                conf, "listen 80;", "listen 127.0.0.1:" + std::to_string(port_) + ";");
            const auto tmp = (work / "tmp").string();
            // The top-level file wraps the site file. `daemon off` keeps the forked pid as the
            // nginx master itself, so SIGTERM and waitpid reach it. The temp paths keep nginx out
            // of system folders, and `user root` is added only when the test runs as root.
            std::ofstream(work / "nginx.conf")
                << (::geteuid() == 0 ? "user root;\n" : "")
                << "worker_processes 2;\ndaemon off;\npid " << (work / "nginx.pid").string()
                << ";\nerror_log " << (work / "logs/error.log").string()
                << ";\nevents { worker_connections 1024; }\n"
                << "http {\n  access_log off;\n  client_body_temp_path " << tmp
                << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n  fastcgi_temp_path " << tmp
                << "/fastcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n  scgi_temp_path " << tmp
                << "/scgi;\n  include " << (work / "site.conf").string() << ";\n}\n";
            // The child replaces itself with nginx. If exec fails, `_exit(127)` keeps it from
            // running the rest of the test as a second copy.
            pid_ = ::fork();
            if (pid_ == 0) {
                const std::string prefix = work.string(), config = (work / "nginx.conf").string(),
                                  err = (work / "logs/error.log").string();
                ::execl(NGINX_PATH, NGINX_PATH, "-p", prefix.c_str(), "-e", err.c_str(), "-c",
                    config.c_str(), nullptr);
                ::_exit(127);
            }
            bool up = false;
            // Polls up to 100 times at 50 ms, about five seconds, for the version file through
            // nginx. It gives up early once waitpid shows the child has already exited, for
            // example because the port was taken.
            for (int i = 0; i < 100 && !up; ++i) {
                std::this_thread::sleep_for(50ms);
                up = raw_http(port_, get("/duvazode/pelto/jc.txt"), 1s).find("V1.0")
                    != std::string::npos;
                int status;
                if (!up && ::waitpid(pid_, &status, WNOHANG) == pid_)
                    break;
            }
            // `stop()` resets `pid_` to -1, so the outer loop tries again with another port.
            if (!up)
                stop();
        }
        // On failure, the message carries nginx's own error log.
        EXPECT_GT(pid_, 0) << read_file(work / "logs/error.log");
    }
    bool running() const { return pid_ > 0; }
    ~Nginx() { stop(); }
    int port() const { return port_; }

private:
    // SIGTERM is followed by a blocking waitpid, so nginx has fully exited before the work folder
    // is removed. Resetting `pid_` makes a second call, for example from the destructor, do
    // nothing.
    void stop()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    int port_ = 0;
};

int count_lines(const std::string &log, const std::regex &line)
{
    return static_cast<int>(
        std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

TEST(NginxDeploy, TwoInstancesServeAsOneAndSurviveTheLossOfOne)
{
    TempDir tmp;
    const std::vector<std::string> args{"--public-host", std::string(public_host)};
    // `a` is held by pointer so it can be destroyed partway through the test after being killed;
    // `b` lives until the end.
    auto a = std::make_unique<Speechd>(tmp.path() / "a", args);
    Speechd b(tmp.path() / "b", args);
    Nginx nginx(tmp.path() / "nginx", a->port(), b.port());
    ASSERT_TRUE(nginx.running());

    // Requests spread over both instances.
    std::vector<std::string> paths;
    for (int i = 0; i < 16; ++i) {
        const auto reply
            = raw_http(nginx.port(), post_speech("分散請求第" + std::to_string(i) + "句"), 60s);
        ASSERT_EQ(status_of(reply), 200) << reply;
        // Each reply body is a file name that is served under /tool/.
        paths.push_back("/tool/" + body_of(reply));
    }
    // The pattern needs a newline before POST, which is why each log is prefixed with "\n" below:
    // that lets its first line match too.
    const std::regex post_line(R"(\nPOST /tool/tts_player\.php 200 )");
    // A request is logged once its reply has gone out, so the last line may come a moment
    // after the client has the reply.
    int on_a = 0, on_b = 0;
    // Re-reads both logs up to 100 times at 20 ms until all 16 requests are counted.
    for (int i = 0; i < 100 && on_a + on_b < 16; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(20ms);
        on_a = count_lines("\n" + a->log(), post_line);
        on_b = count_lines("\n" + b.log(), post_line);
    }
    EXPECT_EQ(on_a + on_b, 16);
    EXPECT_GT(on_a, 0);
    EXPECT_GT(on_b, 0);

    // Every path works through nginx, whichever instance made it and whichever the GET reaches;
    // some exist on one instance only.
    int only_on_one = 0;
    // Each instance is asked directly, with a plain loopback Host. `in_a != in_b` counts audio
    // that exists on one instance only, and nginx must still return it complete.
    for (const auto &path : paths) {
        const bool in_a
            = status_of(raw_http(a->port(),
                  "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            == 200;
        const bool in_b
            = status_of(raw_http(b.port(),
                  "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
            == 200;
        only_on_one += in_a != in_b;
        const auto reply = raw_http(nginx.port(), get(path));
        EXPECT_EQ(status_of(reply), 200) << path;
        EXPECT_TRUE(mp3_is_complete(body_of(reply))) << path;
    }
    EXPECT_GT(only_on_one, 0);
    // Ranges come from nginx's copy.
    const auto part = raw_http(nginx.port(),
        "GET " + paths[0] + " HTTP/1.1\r\nHost: " + std::string(public_host)
            + "\r\nRange: bytes=0-9\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(part), 206);
    EXPECT_EQ(body_of(part).size(), 10u);
    // The instances' Host and Origin checks still hold behind nginx.
    EXPECT_EQ(status_of(raw_http(nginx.port(),
                  "GET / HTTP/1.1\r\nHost: speech.example.org\r\nOrigin: "
                  "http://evil.example.com\r\nConnection: close\r\n\r\n")),
        403);

    // One instance killed: no request fails, and its audio fetched before is still served.
    a->kill_hard();
    // Destroys the killed instance's object, so nothing of it is left serving.
    a.reset();
    for (int i = 0; i < 8; ++i) {
        const auto reply
            = raw_http(nginx.port(), post_speech("一台停了第" + std::to_string(i) + "句"), 60s);
        ASSERT_EQ(status_of(reply), 200) << reply;
        EXPECT_EQ(status_of(raw_http(nginx.port(), get("/tool/" + body_of(reply)))), 200);
    }
    // Includes paths whose audio existed only on the killed instance.
    for (const auto &path : paths)
        EXPECT_EQ(status_of(raw_http(nginx.port(), get(path))), 200) << path;
}

// Timings of audio still being made change from one answer to the next: nginx must pass them on
// uncached (the service marks them no-store) and keep only the finished ones.
TEST(NginxDeploy, TimingsAreKeptOnlyOnceComplete)
{
    TempDir tmp;
    const std::vector<std::string> args{"--public-host", std::string(public_host)};
    Speechd a(tmp.path() / "a", args), b(tmp.path() / "b", args);
    Nginx nginx(tmp.path() / "nginx", a.port(), b.port());
    ASSERT_TRUE(nginx.running());

    // A long text, so its timings stay incomplete for several fetches.
    const auto reply = raw_http(nginx.port(), post_speech(prose(3000, 31)), 60s);
    ASSERT_EQ(status_of(reply), 200) << reply;
    auto path = "/tool/" + body_of(reply);
    // Swaps the four-character extension of the audio path for ".json", giving the timings path of
    // the same audio.
    path.replace(path.size() - 4, 4, ".json");
    // Returns the value of the first header with exactly this name, or an empty string when it is
    // absent. The match is case-sensitive.
    const auto header = [](const std::string &r, const std::string &name) {
        std::smatch m;
        return std::regex_search(r, m, std::regex("\r\n" + name + ": ([^\r]*)\r\n"))
            ? m[1].str()
            : std::string();
    };
    int in_progress = 0;
    std::string complete;
    // Up to 2000 fetches at 20 ms while the body still says `complete:false`.
    for (int i = 0; i < 2000 && complete.empty(); ++i) {
        const auto r = raw_http(nginx.port(), get(path));
        ASSERT_EQ(status_of(r), 200) << r;
        if (body_of(r).starts_with("{\"complete\":false")) {
            ++in_progress;
            EXPECT_EQ(header(r, "Cache-Control"), "no-store");
            EXPECT_NE(header(r, "X-Cache-Status"), "HIT") << "nginx kept timings still being made";
            std::this_thread::sleep_for(20ms);
        } else {
            complete = body_of(r);
        }
    }
    EXPECT_GT(in_progress, 0);
    ASSERT_TRUE(complete.starts_with("{\"complete\":true")) << complete;
    // Once complete, a second fetch must come from nginx's cache with the identical body.
    const auto again = raw_http(nginx.port(), get(path));
    EXPECT_EQ(header(again, "X-Cache-Status"), "HIT");
    EXPECT_EQ(body_of(again), complete);
}

} // namespace
