#include "kantova/service/server.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "kantova/service/form.hpp"
#include "kantova/service/pages.hpp"
#include "kantova/service/speech_service.hpp"

namespace kantova::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view text_plain = "text/plain";

// Bodies past this are cut off rather than read to the end.
constexpr std::size_t drain_limit_bytes = 1024 * 1024;

void reply_text(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), std::string(text_plain));
}

std::string_view reason_for(int status) {
  switch (status) {
    case 400: return "bad request";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "request body over 64 KiB";
    case 416: return "range not satisfiable";
    default: return status >= 500 ? "internal error" : "request refused";
  }
}

// Request targets are attacker-chosen; keep the log to one printable line.
std::string printable(std::string_view s) {
  std::string out;
  const std::size_t limit = 200;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

std::string_view outcome_name(SpeechService::Outcome outcome) {
  switch (outcome) {
    case SpeechService::Outcome::cached: return "hit";
    case SpeechService::Outcome::synthesized: return "miss";
    case SpeechService::Outcome::shared: return "shared";
  }
  return "";
}

}  // namespace

struct Server::Impl {
  explicit Impl(ServerOptions opts)
      : options(std::move(opts)), speech(options.data_dir, options.cache_max_bytes) {}

  ServerOptions options;
  SpeechService speech;
  httplib::Server http;

  std::mutex starts_mutex;
  std::unordered_map<std::thread::id, Clock::time_point> starts;  // per worker, request start
  std::mutex log_mutex;
  // The listening socket, caught while binding (the callback may also see accepted sockets).
  std::atomic<int> listen_fd{-1};
  std::atomic<bool> binding{false};

  void install();
  void handle_speech(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);
  void handle_audio(const httplib::Request& req, httplib::Response& res);
  void log_request(const httplib::Request& req, const httplib::Response& res);
};

void Server::Impl::install() {
  http.new_task_queue = [n = options.threads] { return new httplib::ThreadPool(static_cast<std::size_t>(n)); };
  // httplib's default also sets SO_REUSEPORT, which would let a second service share the port
  // and answer with paths only the first one knows.
  http.set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (binding) listen_fd = sock;
  });
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(drain_limit_bytes);
  // Each connection holds a worker while it lasts; past this many requests it makes way for
  // connections waiting in the queue.
  http.set_keep_alive_max_count(100);
  // Short, so that a stop is not held up by idle connections for long.
  http.set_keep_alive_timeout(2);
  http.set_read_timeout(10, 0);
  http.set_write_timeout(10, 0);

  http.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(starts_mutex);
    starts[std::this_thread::get_id()] = Clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  http.set_logger([this](const httplib::Request& req, const httplib::Response& res) { log_request(req, res); });
  http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) reply_text(res, res.status, reason_for(res.status));
  });
  http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply_text(res, 500, "internal error");
  });

  http.Post("/tool/tts_player.php",
            [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
              handle_speech(req, res, reader);
            });
  http.Get("/tool/tts_player.php",
           [](const httplib::Request&, httplib::Response& res) {
             res.set_header("Allow", "POST");
             reply_text(res, 405, "use POST");
           });
  http.Get(R"(/tool/audio/([0-9a-f]{64}\.mp3))",
           [this](const httplib::Request& req, httplib::Response& res) { handle_audio(req, res); });
  http.Get(R"(/tool/audio/([0-9a-f]{64}\.srt))", [this](const httplib::Request& req, httplib::Response& res) {
    auto srt = speech.read_subtitles(req.matches[1].str());
    if (!srt) return reply_text(res, 404, "no subtitles: the audio is not in the cache");
    res.set_content(std::move(*srt), "application/x-subrip; charset=utf-8");
  });
  http.Get(std::string(version_file_path), [](const httplib::Request&, httplib::Response& res) {
    reply_text(res, 200, current_version);
  });
  http.Get(R"(/|/home|/forum/?|/feedback|/resources|/lyntra)",
           [](const httplib::Request& req, httplib::Response& res) {
             const auto page = page_for(req.path);
             if (!page) return reply_text(res, 404, "not found");
             res.set_content(std::string(*page), "text/html; charset=utf-8");
           });
}

void Server::Impl::handle_speech(const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
  if (req.is_multipart_form_data()) return reply_text(res, 400, "expected a form body, not multipart");
  // A body over the limit is still read (and dropped) up to a hard cap: answering before the
  // client has finished sending would reset the connection and lose the answer.
  std::string body;
  std::size_t received = 0;
  const bool read_ok = reader([&](const char* data, std::size_t n) {
    received += n;
    if (received > drain_limit_bytes) return false;
    if (received <= max_body_bytes) body.append(data, n);
    return true;
  });
  if (received > max_body_bytes || res.status == 413) {
    if (!read_ok) res.set_header("Connection", "close");
    return reply_text(res, 413, reason_for(413));
  }
  if (!read_ok) return reply_text(res, 400, "could not read the request body");

  const auto parsed = parse_speech_form(body);
  if (const auto* error = std::get_if<FormError>(&parsed)) return reply_text(res, error->status, error->reason);
  const auto& request = std::get<SpeechRequest>(parsed);

  try {
    auto result = speech.speak(request.language, request.text, request.prosody);
    res.set_header("X-Cache", std::string(outcome_name(result.outcome)));
    reply_text(res, 200, result.path);
  } catch (const std::exception& e) {
    std::lock_guard lock(log_mutex);
    if (options.log) options.log(std::string("speech failed: ") + e.what());
    reply_text(res, 500, "speech synthesis failed");
  }
}

void Server::Impl::handle_audio(const httplib::Request& req, httplib::Response& res) {
  // The router matched the decoded path; anything escaped in the raw target (an encoded slash,
  // dot or letter) is not a name this service hands out.
  const std::string_view target = req.target;
  if (target.substr(0, target.find('?')) != req.path) return reply_text(res, 404, "not found");
  auto bytes = speech.read_audio(req.matches[1].str());
  if (!bytes) return reply_text(res, 404, "not found");
  res.set_header("Cache-Control", "public, max-age=31536000, immutable");
  res.set_header("Accept-Ranges", "bytes");
  res.set_content(std::move(*bytes), "audio/mpeg");
}

void Server::Impl::log_request(const httplib::Request& req, const httplib::Response& res) {
  Clock::time_point start{};
  {
    std::lock_guard lock(starts_mutex);
    if (const auto it = starts.find(std::this_thread::get_id()); it != starts.end()) {
      start = it->second;
      starts.erase(it);
    }
  }
  if (!options.log) return;
  char ms[32] = "-";
  if (start != Clock::time_point{}) {
    std::snprintf(ms, sizeof ms, "%.1f", std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::string line = printable(req.method) + " " + printable(req.target) + " " + std::to_string(res.status) +
                     " " + ms + " ms";
  if (const auto cache = res.get_header_value("X-Cache"); !cache.empty()) line += " " + cache;
  std::lock_guard lock(log_mutex);
  options.log(line);
}

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) { impl_->install(); }

Server::~Server() = default;

int Server::bind(const std::string& address, int port) {
  if (port < 0 || port > 65535) throw std::runtime_error("port out of range");
  int bound = port;
  impl_->binding = true;
  impl_->listen_fd = -1;
  bool ok;
  if (port == 0) {
    bound = impl_->http.bind_to_any_port(address);
    ok = bound >= 0;
  } else {
    ok = impl_->http.bind_to_port(address, port);
  }
  impl_->binding = false;
  if (!ok) {
    throw std::runtime_error("cannot listen on " + address + (port ? ":" + std::to_string(port) : "") +
                             " (in use, or not a local address)");
  }
  // httplib listens with a backlog of 5: a few clients connecting at once on a busy machine
  // overflow it, and their connections stall for a second or fail. Listening again on the same
  // socket only raises the backlog.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  return bound;
}

bool Server::run() { return impl_->http.listen_after_bind(); }

void Server::stop() { impl_->http.stop(); }

SpeechService& Server::speech() { return impl_->speech; }

}  // namespace kantova::service
