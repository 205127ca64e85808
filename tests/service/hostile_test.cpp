// kantova-speechd under the traffic an attacker or a foreign web page can send, on loopback:
// each case checks the answer, that normal clients are served meanwhile, and memory.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "kantova/service/audio_cache.hpp"
#include "mp3_checks.hpp"
#include "readings_version.hpp"
#include "service_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kantova::testing;
using namespace std::chrono_literals;
using kantova::service::AudioCache;
using kantova::service::Language;

// 200 MiB expressed in KiB, the unit rss_kib() reports.
constexpr long memory_cap_kib = 200 * 1024;

int connect_to(int port) { return connect_loopback(port); }

// The remaining time is worked out again on every pass, so the whole read is bounded by `timeout`.
// It stops at the deadline, on a poll error, at end of stream or on a recv error, and returns
// whatever arrived, which may be partial.
std::string read_until_closed(int fd, std::chrono::milliseconds timeout) {
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply;
}

// `extra` must end in CRLF. Connection: close makes the server close after one reply, which is
// what ends a raw read.
std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "Connection: close\r\n\r\n";
}

// Content-Length is the byte count of `body`. `extra` headers go before it.
std::string post_speech(const std::string& body, const std::string& extra = "") {
  return "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Everything after the first blank line, chunk framing included for chunked replies. The result is
// empty if the head never ended.
std::string body_of(const std::string& reply) {
  const auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : reply.substr(at + 4);
}

// The search is limited to the head plus the last header's CRLF, so body bytes cannot match, and
// it ignores case. Without a blank line, npos + 2 wraps to 1, so the head is a single character
// and the result is empty.
std::string header_of(const std::string& reply, const std::string& name) {
  const std::regex re("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  std::smatch m;
  const auto head = reply.substr(0, reply.find("\r\n\r\n") + 2);
  return std::regex_search(head, m, re) ? m[1].str() : std::string();
}

// Speaks a text and returns "/tool/audio/<key>.mp3".
std::string speak(int port, const std::string& text, int language = 2) {
  // Language 2 by default. The reply arrives with the first audio, before synthesis has finished.
  const auto reply = raw_http(port, post_speech(speech_body(language, encode_like_client(text))), 60s);
  EXPECT_EQ(status_of(reply), 200) << reply;
  // The path comes with the first audio; reading the audio to its end waits for the whole file.
  const auto path = "/tool/" + body_of(reply);
  // Reading the audio to its end waits until the file is whole, so later range tests see the full
  // stored audio.
  raw_http(port, get(path), 60s);
  return path;
}

// A small fixed resource used as a normal client's request. It is served only with status 200 and
// the body "V1.0".
bool version_served(int port) {
  const auto reply = raw_http(port, get("/duvazode/pelto/jc.txt"), 5s);
  return status_of(reply) == 200 && body_of(reply) == "V1.0";
}

// One service is shared by every test in the suite. The 2-second request deadline and the public
// host name are what several tests rely on. After each test, TearDown checks that memory stayed
// under the cap and that the service still answers, so a test that wedges it fails.
class HostileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new TempDir;
    speechd_ =
        new Speechd(tmp_->path() / "data", {"--request-seconds", "2", "--public-host", "speech.example.org"});
  }
  // The service is deleted before its temporary folder, so the process has stopped before its data
  // goes.
  static void TearDownTestSuite() {
    delete speechd_;
    delete tmp_;
  }
  void TearDown() override {
    EXPECT_LT(speechd_->rss_kib(), memory_cap_kib);
    EXPECT_TRUE(version_served(port()));
  }
  static int port() { return speechd_->port(); }
  static fs::path audio_dir() { return tmp_->path() / "data" / "audio"; }

  static TempDir* tmp_;
  static Speechd* speechd_;
};

TempDir* HostileTest::tmp_ = nullptr;
Speechd* HostileTest::speechd_ = nullptr;

TEST_F(HostileTest, RangesAreMergedBoundedAndLabelledCorrectly) {
  const auto path = speak(port(), "多段範圍請求的測試文字，長一點比較好。");
  const auto whole = body_of(raw_http(port(), get(path)));
  // More than 2000 bytes, so every offset used below exists: single bytes up to 798 and the part
  // at 1000-1009.
  ASSERT_GT(whole.size(), 2000u);
  const auto n = whole.size();
  const auto size = std::to_string(n);

  // 2700 copies of "0-" all merge into one full range. The 400 single-byte ranges at 0, 2, …, 798
  // each leave a one-byte gap, so none can merge.
  std::string same_2700 = "bytes=0-";
  for (int i = 1; i < 2700; ++i) same_2700 += ",0-";
  std::string disjoint_400 = "bytes=0-0";
  for (int i = 1; i < 400; ++i) disjoint_400 += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);

  struct Case {
    std::string range;
    int status;
    std::string content_range;
    std::string body;
  };
  const std::vector<Case> cases{
      {"bytes=0-99", 206, "bytes 0-99/" + size, whole.substr(0, 100)},
      {"bytes=-50", 206, "bytes " + std::to_string(n - 50) + "-" + std::to_string(n - 1) + "/" + size,
       whole.substr(n - 50)},
      {"bytes=100-", 206, "bytes 100-" + std::to_string(n - 1) + "/" + size, whole.substr(100)},
      {"bytes=10-19,0-9", 206, "bytes 0-19/" + size, whole.substr(0, 20)},
      {"bytes=0-" + std::to_string(n * 5), 206, "bytes 0-" + std::to_string(n - 1) + "/" + size, whole},
      {same_2700, 206, "bytes 0-" + std::to_string(n - 1) + "/" + size, whole},
      {disjoint_400, 200, "", whole},
      {"bytes=" + size + "-", 416, "bytes */" + size, ""},
      {"bytes=-0", 416, "bytes */" + size, ""},
      {"bytes=oops", 200, "", whole},
  };
  for (const auto& c : cases) {
    const auto reply = raw_http(port(), get(path, "Range: " + c.range + "\r\n"));
    const auto label = c.range.substr(0, 40);
    EXPECT_EQ(status_of(reply), c.status) << label;
    EXPECT_EQ(header_of(reply, "Content-Range"), c.content_range) << label;
    // A 416 body is not compared, since only the status and Content-Range are promised.
    if (c.status != 416) {
      EXPECT_EQ(body_of(reply), c.body) << label;
    }
  }

  // Disjoint parts come back as multipart/byteranges with each part's own label.
  const auto multi = raw_http(port(), get(path, "Range: bytes=1000-1009,0-9\r\n"));
  EXPECT_EQ(status_of(multi), 206);
  const auto type = header_of(multi, "Content-Type");
  ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
  const auto boundary = type.substr(type.find('=') + 1);
  const auto body = body_of(multi);
  // The exact layout: a CRLF before the first delimiter, each part's own type and range, and the
  // closing delimiter with "--".
  EXPECT_EQ(body, "\r\n--" + boundary + "\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes 0-9/" + size +
                      "\r\n\r\n" + whole.substr(0, 10) + "\r\n--" + boundary +
                      "\r\nContent-Type: audio/mpeg\r\nContent-Range: bytes 1000-1009/" + size + "\r\n\r\n" +
                      whole.substr(1000, 10) + "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(header_of(multi, "Content-Length"), std::to_string(body.size()));

  // Many clients at once asking for the worst they can: replies stay about the file's size.
  std::atomic<std::size_t> largest{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&] {
      for (const auto& range : {same_2700, disjoint_400}) {
        const auto reply = raw_http(port(), get(path, "Range: " + range + "\r\n"));
        std::size_t seen = largest;
        while (reply.size() > seen && !largest.compare_exchange_weak(seen, reply.size())) {
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  // 1 KiB of slack covers the status line, headers and framing above the file's own bytes.
  EXPECT_LT(largest.load(), n + 1024);
  std::printf("file %zu bytes, largest reply to 2700 or 400 ranges %zu bytes, service %ld KiB\n", n,
              largest.load(), speechd_->rss_kib());
}

TEST_F(HostileTest, SlowHeaderSendersAreCutOffAndLockNobodyOut) {
  // 200 clients each trickling a request one byte at a time: half the head, half the body
  // after a whole head.
  std::vector<int> slow;
  const std::string post_head =
      "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 1000\r\n\r\n";
  // Odd-numbered connections first send a full POST head announcing 1000 body bytes. Even ones
  // start with nothing.
  for (int i = 0; i < 200; ++i) {
    const int fd = connect_to(port());
    ASSERT_GE(fd, 0);
    if (i % 2) {
      ASSERT_EQ(::send(fd, post_head.data(), post_head.size(), MSG_NOSIGNAL), ssize_t(post_head.size()));
    }
    slow.push_back(fd);
  }
  // The head never reaches its blank line. The body has only head.size() bytes sent, far short of
  // the 1000 announced, so no connection ever finishes a request.
  const std::string head =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string body = "language=2&text=" + std::string(head.size(), 'a');
  std::vector<bool> closed(slow.size(), false);
  int normal_ok = 0;
  const auto start = std::chrono::steady_clock::now();
  // One byte per connection per step, 200 ms apart, for at most 6 s, well past the 2-second
  // request deadline. About 30 steps fit in that time, so 25 successful probes means nearly every
  // one was served.
  for (std::size_t step = 0; step < head.size() && std::chrono::steady_clock::now() - start < 6s; ++step) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      const char next = i % 2 ? body[step] : head[step];
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE. A failed
      // send marks the connection as already dropped.
      if (!closed[i] && ::send(slow[i], &next, 1, MSG_NOSIGNAL) != 1) closed[i] = true;
    }
    if (version_served(port())) ++normal_ok;
    std::this_thread::sleep_for(200ms);
  }
  // The deadline is for the whole request: by now every trickling connection has been dropped.
  std::size_t dropped = 0;
  for (std::size_t i = 0; i < slow.size(); ++i) {
    pollfd pfd{slow[i], POLLIN, 0};
    char c;
    // Also counted as dropped: a socket that reads end of stream or an error within a second.
    if (closed[i] || (::poll(&pfd, 1, 1000) == 1 && ::recv(slow[i], &c, 1, 0) <= 0)) ++dropped;
    ::close(slow[i]);
  }
  EXPECT_EQ(dropped, slow.size());
  std::printf("%zu of %zu slow connections dropped; %d normal requests served meanwhile; service %ld KiB\n",
              dropped, slow.size(), normal_ok, speechd_->rss_kib());
  EXPECT_GE(normal_ok, 25) << "normal clients were not served while slow ones trickled";
}

TEST_F(HostileTest, HugeHeadsAreRefusedWith431AndMemoryStaysBounded) {
  // One large field, and many small ones.
  const auto big = raw_http(port(), get("/", "X-Big: " + std::string(100'000, 'a') + "\r\n"));
  EXPECT_EQ(status_of(big), 431) << big.substr(0, 200);
  std::string fields;
  // 150 short fields make a head of under 2 KB in all, and it must still be refused with 431.
  for (int i = 0; i < 150; ++i) fields += "X-F" + std::to_string(i) + ": 1\r\n";
  EXPECT_EQ(status_of(raw_http(port(), get("/", fields))), 431);

  // Eight clients each trying to send 50 MB of headers, while memory is watched.
  std::atomic<bool> done{false};
  // Written only by the watch thread and read after join, which orders the two.
  long peak = 0;
  std::thread watch([&] {
    while (!done) {
      peak = std::max(peak, speechd_->rss_kib());
      std::this_thread::sleep_for(20ms);
    }
  });
  std::atomic<std::size_t> most_sent{0};
  std::vector<std::thread> attackers;
  for (int i = 0; i < 8; ++i) {
    // Each sender sends without blocking and polls up to 3 s for room. It stops when the server
    // stops reading, when the connection fails or at 50 MB. Only the first chunk carries the
    // request line; the head never ends.
    attackers.emplace_back([&] {
      const int fd = connect_to(port());
      if (fd < 0) return;
      std::string chunk = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Huge: ";
      chunk += std::string(64 * 1024, 'a');
      std::size_t sent = 0;
      while (sent < 50u * 1024 * 1024) {
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, 3000) <= 0) break;
        const auto n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        // EAGAIN means the socket buffer is full, so the sender polls again. errno is consulted
        // only when send failed.
        if (n <= 0 && errno != EAGAIN) break;
        if (n > 0) sent += static_cast<std::size_t>(n);
        chunk.assign(64 * 1024, 'a');
      }
      std::size_t seen = most_sent;
      while (sent > seen && !most_sent.compare_exchange_weak(seen, sent)) {
      }
      ::close(fd);
    });
  }
  // Probed while the eight senders are still pushing.
  EXPECT_TRUE(version_served(port())) << "a normal client was locked out";
  for (auto& t : attackers) t.join();
  done = true;
  watch.join();
  EXPECT_LT(peak, memory_cap_kib);
  // `sent` counts bytes the kernel accepted, socket buffers included, so the bound leaves room
  // above the server's own limit.
  EXPECT_LT(most_sent.load(), 8u * 1024 * 1024) << "the server kept reading a head far past its limit";
  std::printf("8 clients sending 50 MB heads: at most %zu bytes sent by one before the cut; peak %ld KiB\n",
              most_sent.load(), peak);
}

TEST_F(HostileTest, LinksAndFifosInTheAudioFolderAreNotServed) {
  const auto real_path = speak(port(), "真的檔案");
  const auto secret = tmp_->path() / "secret.txt";
  std::ofstream(secret) << "not audio";

  // Names the cache would give these texts' audio. Plants a symlink to a file outside the folder,
  // a FIFO, and a symlink to real audio under them.
  const auto linked =
      AudioCache::key_for(Language::mandarin, "連結", {}, service_readings_version()) + ".mp3";
  const auto fifo = AudioCache::key_for(Language::mandarin, "管道", {}, service_readings_version()) + ".mp3";
  const auto hard_target =
      AudioCache::key_for(Language::mandarin, "被連", {}, service_readings_version()) + ".mp3";
  fs::create_symlink(secret, audio_dir() / linked);
  ASSERT_EQ(::mkfifo((audio_dir() / fifo).c_str(), 0600), 0);
  // substr(12) drops "/tool/audio/", leaving "<key>.mp3".
  fs::create_symlink(audio_dir() / real_path.substr(12), audio_dir() / hard_target);

  for (const auto& name : {linked, fifo, hard_target}) {
    const auto reply = raw_http(port(), get("/tool/audio/" + name), 5s);
    EXPECT_EQ(status_of(reply), 404) << name;
    EXPECT_EQ(reply.find("not audio"), std::string::npos);
  }
  // A link planted under a text's name does not stand in for its audio: it is made afresh.
  const auto made = speak(port(), "連結");
  const auto reply = raw_http(port(), get(made));
  EXPECT_EQ(status_of(reply), 200);
  EXPECT_EQ(reply.find("not audio"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(audio_dir() / linked)));
  EXPECT_EQ(read_file(secret), "not audio");
}

TEST_F(HostileTest, ForeignOriginsAndHostsAreRefused) {
  const auto path = speak(port(), "來源檢查");
  const auto p = std::to_string(port());
  const auto body = speech_body(2, encode_like_client("網頁"));
  // Builds a GET with any Host value, including ones get() cannot send.
  const auto with_host = [&](const std::string& host, const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Foreign pages, "null" and other local ports are refused with 403. A Host naming another site,
  // or loopback with a different port, gets 421. Loopback names on the service's port, the public
  // host given by --public-host and its https origin are accepted. HTTP/1.0 may leave Host out.
  const std::vector<Case> cases{
      {"form post from a web page", post_speech(body, "Origin: http://evil.example.com\r\n"), 403},
      {"form post from a sandboxed page", post_speech(body, "Origin: null\r\n"), 403},
      {"post from another local port", post_speech(body, "Origin: http://127.0.0.1:8080\r\n"), 403},
      {"audio fetched by a foreign page", get(path, "Origin: https://evil.example.com\r\n"), 403},
      {"our own page", post_speech(body, "Origin: http://127.0.0.1:" + p + "\r\n"), 200},
      {"no Origin", post_speech(body), 200},
      {"DNS rebinding", with_host("evil.example.com:" + p, path), 421},
      {"rebinding without port", with_host("evil.example.com", "/"), 421},
      {"loopback name, other port", with_host("127.0.0.1:1", "/"), 421},
      {"localhost", with_host("localhost:" + p, path), 200},
      {"IPv6 loopback", with_host("[::1]:" + p, "/"), 200},
      {"named public host", with_host("speech.example.org", path), 200},
      {"public host's origin", post_speech(body, "Origin: https://speech.example.org\r\n"), 200},
      {"HTTP/1.0 without Host", "GET /duvazode/pelto/jc.txt HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    const auto reply = raw_http(port(), c.request, 30s);
    EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply.substr(0, 300);
    // A refusal must carry a body giving its reason.
    if (c.status >= 400) {
      EXPECT_FALSE(body_of(reply).empty()) << c.name << ": no reason given";
    }
  }
}

TEST_F(HostileTest, AmbiguousFramingIsRefusedAndPipelinedRequestsAnsweredInOrder) {
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Each case frames the body in two conflicting ways, or names two hosts. Both 413 cases announce
  // 3 MB; the second sends it all at once.
  const std::vector<Case> cases{
      {"two Content-Lengths",
       "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: "
       "40\r\n\r\nabc",
       400},
      {"two equal Content-Lengths",
       "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\nContent-Length: "
       "3\r\n\r\nabc",
       400},
      {"Content-Length and chunked",
       "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example.com\r\n\r\n", 400},
      {"large body announced, waiting for 100 Continue",
       "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3000000\r\n"
       "Expect: 100-continue\r\n\r\n",
       413},
      // Sent whole without waiting, as the desktop program does: read and dropped, so the
      // client is not reset before it sees the refusal.
      {"3 MB body", post_speech(speech_body(2, std::string(3'000'000, 'a'))), 413},
  };
  for (const auto& c : cases) {
    const auto reply = raw_http(port(), c.request, 5s);
    EXPECT_EQ(status_of(reply), c.status) << c.name << "\n" << reply.substr(0, 300);
    // The search starts after the first status line. Another "HTTP/1.1" would mean leftover bytes
    // were read as a request of their own.
    EXPECT_EQ(reply.find("HTTP/1.1", 5), std::string::npos) << c.name << ": a second reply was smuggled";
  }

  const auto body = speech_body(1, encode_like_client("管線"));
  // Four requests on one connection. Only the last asks to close, so the server must answer each
  // in turn on the same socket.
  const std::string pipelined =
      "GET /duvazode/pelto/jc.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "POST /tool/tts_player.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body +
      "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
      "GET /duvazode/pelto/jc.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const auto reply = raw_http(port(), pipelined, 30s);
  std::vector<int> statuses;
  static const std::regex status_line(R"(HTTP/1\.1 (\d{3}) )");
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), status_line); it != std::sregex_iterator();
       ++it) {
    statuses.push_back(std::stoi((*it)[1].str()));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 404, 200})) << reply;
  // Positions in the reply prove order: the version body, then the speech reply's "audio/" path,
  // then "not found", then the last version.
  const auto audio_at = reply.find("audio/");
  const auto not_found_at = reply.find("not found");
  EXPECT_LT(reply.find("V1.0"), audio_at);
  EXPECT_LT(audio_at, not_found_at);
  EXPECT_LT(not_found_at, reply.rfind("V1.0"));
}

TEST(HostileSpeech, RequestsOverTheirBudgetAreRefusedAndNothingIsCached) {
  TempDir tmp;
  // A tight budget, so that ordinary text shows the refusal.
  Speechd speechd(tmp.path() / "data", {"--audio-per-char", "0.05"});
  std::string long_text;
  for (int i = 0; i < 10; ++i) long_text += "我們今天去公園散步，天氣很好。";
  const auto request = post_speech(speech_body(2, encode_like_client(long_text)));
  // A second attempt must meet the same refusal, and must not hit a partial result left in the
  // cache.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Refused outright, or cut off once past the budget: the audio, already on its way, then
    // ends in an error rather than a proper end.
    const auto reply = raw_http(speechd.port(), request, 60s);
    if (status_of(reply) == 200) {
      const auto streamed = raw_http(speechd.port(), get("/tool/" + body_of(reply)), 60s);
      EXPECT_EQ(status_of(streamed), 200);
      // A chunked body ends with the zero-length chunk "\r\n0\r\n\r\n". A stream cut off in an
      // error lacks it.
      EXPECT_FALSE(streamed.ends_with("\r\n0\r\n\r\n")) << "a cut-off text ended like a whole one";
    } else {
      EXPECT_EQ(status_of(reply), 422) << reply;
      EXPECT_NE(body_of(reply).find("audio"), std::string::npos) << reply;
    }
  }
  std::size_t files = 0;
  // Only finished .mp3 files are counted.
  for (const auto& f : fs::directory_iterator(tmp.path() / "data" / "audio"))
    files += f.path().extension() == ".mp3";
  EXPECT_EQ(files, 0u);
  // A short text is within the base allowance, and espeak-ng works after an interrupted run.
  const auto path = speak(speechd.port(), "你好");
  // decode_mp3 gives an empty optional for unreadable audio. More than 0.3 s shows real speech
  // came out.
  const auto audio = decode_mp3(body_of(raw_http(speechd.port(), get(path))));
  ASSERT_TRUE(audio);
  EXPECT_GT(audio->seconds(), 0.3);
  EXPECT_LT(speechd.rss_kib(), memory_cap_kib);
}

TEST(HostileSpeech, SynthesisDoesNotHoldUpOtherRequests) {
  TempDir tmp;
  // Fewer speech threads than requests waiting for synthesis.
  Speechd speechd(tmp.path() / "data", {"--threads", "2"});
  const auto cached = speak(speechd.port(), "已經有了");
  std::string text;
  for (int i = 0; i < 40; ++i) text += "我們今天去公園散步，天氣很好。";
  std::vector<std::thread> writers;
  std::atomic<int> spoken{0};
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&, i] {
      // Languages alternate 1 and 2, and the index is appended, so every text is distinct and none
      // is a cache hit.
      const auto body = speech_body(1 + i % 2, encode_like_client(text + std::to_string(i)));
      const auto reply = raw_http(speechd.port(), post_speech(body), 120s);
      spoken += status_of(reply) == 200;
    });
  }
  // Gives the writers time to start synthesis before probing.
  std::this_thread::sleep_for(100ms);
  int served = 0, tried = 0;
  while (spoken < 4 && tried < 200) {
    ++tried;
    // Counts a try only when both the cached audio and the version probe answered 200 within 2 s.
    served += status_of(raw_http(speechd.port(), get(cached), 2s)) == 200 && version_served(speechd.port());
    std::this_thread::sleep_for(20ms);
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(spoken.load(), 4);
  // Fewer than four tries means synthesis ended before the probes could overlap it.
  EXPECT_GT(tried, 3) << "synthesis was too quick to show anything";
  EXPECT_EQ(served, tried) << "cached requests waited behind synthesis";
}

TEST(HostileLifecycle, SigtermEndsWorkAfterTheGracePeriod) {
  TempDir tmp;
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "我們今天去公園散步，天氣很好。";
  {
    // Work shorter than the grace period finishes; the client gets its answer.
    Speechd speechd(tmp.path() / "a", {"--grace-seconds", "10"});
    const int fd = connect_to(speechd.port());
    const auto request = post_speech(speech_body(2, encode_like_client("稍等一下就好")));
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    // Gives the request time to reach the server before SIGTERM.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(speechd.stop(SIGTERM, 15s), 0);
    EXPECT_EQ(status_of(read_until_closed(fd, 5s)), 200);
    ::close(fd);
    EXPECT_NE(speechd.log().find("stopped"), std::string::npos);
  }
  {
    // Work longer than it is cut off: the process ends soon after, the audio being streamed
    // ends in an error, and no audio is left behind.
    Speechd speechd(tmp.path() / "b", {"--grace-seconds", "1"});
    const auto answer =
        raw_http(speechd.port(), post_speech(speech_body(2, encode_like_client(long_text))), 30s);
    ASSERT_EQ(status_of(answer), 200) << answer;
    const int fd = connect_to(speechd.port());
    const auto request = get("/tool/" + body_of(answer));
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(speechd.stop(SIGTERM, 8s), 0) << speechd.log();
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("stop with work in flight took %.2f s\n", std::chrono::duration<double>(took).count());
    const auto streamed = read_until_closed(fd, 5s);
    EXPECT_FALSE(streamed.ends_with("\r\n0\r\n\r\n")) << "cut-off audio ended like a whole file";
    ::close(fd);
    EXPECT_NE(speechd.log().find("cut off"), std::string::npos) << speechd.log();
    // Only .mp3 files are checked, so audio cut off must leave no finished file behind.
    for (const auto& f : fs::directory_iterator(tmp.path() / "b" / "audio")) {
      EXPECT_NE(f.path().extension(), ".mp3") << f.path();
    }
  }
}

TEST(HostileLifecycle, AnUnusableDataFolderIsExplained) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  struct Case {
    std::string name;
    fs::path data_dir;
    std::string says;
  };
  // The service must exit with status 1 and print both the system's reason and the folder's path.
  std::vector<Case> cases{{"a file, not a folder", tmp.path() / "file", "Not a directory"}};
  fs::create_directories(tmp.path() / "ro" / "audio");
  // The audio folder can be read and entered but not written.
  fs::permissions(tmp.path() / "ro" / "audio", fs::perms::owner_read | fs::perms::owner_exec);
  // Root writes through permission bits; the case only means something for other users.
  if (::geteuid() != 0) cases.push_back({"a read-only folder", tmp.path() / "ro", "Permission denied"});
  for (const auto& c : cases) {
    // Port 0 avoids any clash with a fixed port.
    const auto result = run_speechd_expecting_exit({"--port", "0", "--data-dir", c.data_dir.string()}, 20s);
    EXPECT_EQ(result.status, 1) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find(c.says), std::string::npos) << c.name << "\n" << result.output;
    EXPECT_NE(result.output.find(c.data_dir.string()), std::string::npos) << c.name << "\n" << result.output;
  }
  // Write permission is restored so the temporary folder can be removed.
  fs::permissions(tmp.path() / "ro" / "audio", fs::perms::owner_all);
}

}  // namespace
