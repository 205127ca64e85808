#include "kantova/service/server.hpp"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "kantova/protocol.hpp"
#include "kantova/service/activity.hpp"
#include "kantova/service/audio_etag.hpp"
#include "kantova/service/byte_ranges.hpp"
#include "kantova/service/file_responses.hpp"
#include "kantova/service/form.hpp"
#include "kantova/service/head_deadlines.hpp"
#include "kantova/service/pages.hpp"
#include "kantova/service/readings_reply.hpp"
#include "kantova/service/request_guard.hpp"
#include "kantova/service/speech_service.hpp"
#include "kantova/service/work_pool.hpp"

namespace kantova::service {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view text_plain = "text/plain";
constexpr std::string_view speech_path = protocol::speech_path;
constexpr std::string_view readings_path = protocol::readings_path;
constexpr std::string_view body_too_large = "request body too large (texts up to 100000 characters)";
constexpr std::string_view audio_dir_path = protocol::audio_path;

// Bodies past the limit are still read and dropped up to this, so that the client, still
// sending, is not reset before it reads the refusal (the desktop program sends a long text
// whole); past it the connection is closed. Dropping costs no memory, and the receive deadline
// bounds the time.
constexpr std::size_t drain_limit_bytes = 64 * 1024 * 1024;
// Per connection, for the request head and the reply's headers: a head larger than about
// this is refused with 431 by the HTTP layer.
constexpr std::size_t connection_memory_bytes = 16 * 1024;
constexpr std::size_t max_header_fields = 100;
// Speech requests waiting for a thread; past this, 503.
constexpr std::size_t max_waiting_speech = 256;
constexpr unsigned idle_timeout_seconds = 10;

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

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A reply made on a worker thread, turned into an HTTP response on the connection's thread.
struct Reply {
  int status = 0;
  std::string body;
  std::string content_type = std::string(text_plain);
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply text_reply(int status, std::string_view text) {
  Reply r;
  r.status = status;
  r.body = std::string(text);
  return r;
}

Reply failure_reply(const SpeechFailure& failure) {
  switch (failure.kind) {
    case SpeechFailure::Kind::over_budget: return text_reply(422, failure.reason);
    case SpeechFailure::Kind::busy: {
      Reply r = text_reply(503, failure.reason);
      r.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "2");
      return r;
    }
    case SpeechFailure::Kind::failed: break;
  }
  // Logged where it happened.
  return text_reply(500, failure.reason);
}

struct HeaderCount {
  std::size_t fields = 0;
  std::size_t content_lengths = 0;
  std::size_t transfer_encodings = 0;
  std::size_t hosts = 0;
};

MHD_Result count_header(void* cls, MHD_ValueKind, const char* key, const char*) {
  auto& count = *static_cast<HeaderCount*>(cls);
  ++count.fields;
  const std::string_view name = key ? key : "";
  if (iequals(name, MHD_HTTP_HEADER_CONTENT_LENGTH)) ++count.content_lengths;
  if (iequals(name, MHD_HTTP_HEADER_TRANSFER_ENCODING)) ++count.transfer_encodings;
  if (iequals(name, MHD_HTTP_HEADER_HOST)) ++count.hosts;
  return MHD_YES;
}

}  // namespace

struct Server::Impl {
  Impl(ServerOptions opts, SpeechService& speech_service)
      : options(std::move(opts)), speech(speech_service), deadlines(options.head_deadline) {}

  // One HTTP request, from its head to the completion of its reply.
  struct Request {
    Clock::time_point start = Clock::now();
    std::string method;
    std::string target;
    std::string body;
    std::size_t received = 0;
    int early_status = 0;  // a refusal decided from the head, sent once the body is drained
    std::string early_reason;
    bool suspended = false;
    bool received_whole = false;
    bool reply_ready = false;  // set by the worker before it resumes the connection
    Reply reply;
    int status = 0;
    std::string cache_outcome;
  };
  // One connection: its slot in the head deadlines.
  struct Connection {
    HeadDeadlines::Handle deadline;
  };

  ServerOptions options;
  SpeechService& speech;
  HeadDeadlines deadlines;
  std::unique_ptr<WorkPool> pool;
  HostPolicy host_policy;

  MHD_Daemon* daemon = nullptr;
  UniqueFd listen_fd;
  std::atomic<int> in_flight{0};

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stop_requested = false;
  std::atomic<bool> stopping{false};  // stop_requested, readable without the lock

  // libmicrohttpd's callbacks: the life of a connection and of a request on it.
  static MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                               const char* version, const char* upload_data, std::size_t* upload_data_size,
                               void** req_cls);
  static void on_completed(void* cls, MHD_Connection* c, void** req_cls, MHD_RequestTerminationCode toe);
  static void on_connection(void* cls, MHD_Connection* c, void** socket_context,
                            MHD_ConnectionNotificationCode code);
  static std::size_t keep_target_raw(void*, MHD_Connection*, char* s) { return std::strlen(s); }

  // Checks of a request's head, then routing to the handler of its target.
  MHD_Result begin(MHD_Connection* c, Request& req);
  MHD_Result dispatch(MHD_Connection* c, Request& req);
  // Handlers of what is not answered in dispatch() itself.
  MHD_Result start_speech(MHD_Connection* c, Request& req);
  MHD_Result serve_audio(MHD_Connection* c, Request& req, std::string_view file_name);
  MHD_Result serve_timings(MHD_Connection* c, Request& req, std::string_view name);
  // Queuing a reply.
  MHD_Result send_final(MHD_Connection* c, Request& req, std::string_view name, std::string body,
                        std::string content_type);
  MHD_Result send(MHD_Connection* c, Request& req, const Reply& reply);
  MHD_Result send_response(MHD_Connection* c, Request& req, int status, MHD_Response* response);
  void log(const std::string& line);
};

void Server::Impl::log(const std::string& line) {
  if (options.log) options.log(line);
}

void Server::Impl::on_connection(void* cls, MHD_Connection* c, void** socket_context,
                                 MHD_ConnectionNotificationCode code) {
  auto& self = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    auto* conn = new Connection{self.deadlines.opened(info ? info->connect_fd : -1)};
    *socket_context = conn;
  } else if (auto* conn = static_cast<Connection*>(*socket_context)) {
    self.deadlines.closed(conn->deadline);
    delete conn;
    *socket_context = nullptr;
  }
}

void Server::Impl::on_completed(void* cls, MHD_Connection* c, void** req_cls,
                                MHD_RequestTerminationCode toe) {
  auto& self = *static_cast<Impl*>(cls);
  auto* req = static_cast<Request*>(*req_cls);
  if (!req) return;
  *req_cls = nullptr;
  if (self.options.activity) self.options.activity->touch();
  if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
    if (auto* conn = static_cast<Connection*>(info->socket_context))
      self.deadlines.request_done(conn->deadline);
  }
  char ms[32];
  std::snprintf(ms, sizeof ms, "%.1f",
                std::chrono::duration<double, std::milli>(Clock::now() - req->start).count());
  std::string line = printable(req->method) + " " + printable(req->target) + " " +
                     (req->status ? std::to_string(req->status) : std::string("-")) + " " + ms + " ms";
  if (!req->cache_outcome.empty()) line += " " + req->cache_outcome;
  if (toe != MHD_REQUEST_TERMINATED_COMPLETED_OK) line += " (connection lost)";
  self.log(line);
  delete req;
  // Only a stop waits for this; waking it on every request would cost a context switch each.
  if (self.in_flight.fetch_sub(1) == 1 && self.stopping.load()) {
    std::lock_guard lock(self.stop_mutex);
    self.stop_cv.notify_all();
  }
}

MHD_Result Server::Impl::on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                                    const char*, const char* upload_data, std::size_t* upload_data_size,
                                    void** req_cls) {
  auto& self = *static_cast<Impl*>(cls);
  auto* req = static_cast<Request*>(*req_cls);
  if (!req) {
    req = new Request;
    req->method = method ? method : "";
    req->target = url ? url : "";
    *req_cls = req;
    self.in_flight.fetch_add(1);
    if (self.options.activity) self.options.activity->touch();
    // Answered on the next call even without a body: a reply queued now would make the HTTP
    // layer close the connection after it.
    return self.begin(c, *req);
  }
  if (*upload_data_size > 0) {
    req->received += *upload_data_size;
    if (req->received <= max_body_bytes && req->early_status == 0)
      req->body.append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    if (req->received > drain_limit_bytes) {
      Reply r = text_reply(413, std::string(body_too_large));
      r.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
      return self.send(c, *req, r);
    }
    return MHD_YES;
  }
  if (!req->received_whole) {
    // Head and body are in; the deadline, which covered both, stops while we answer.
    req->received_whole = true;
    if (const auto* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT)) {
      if (auto* conn = static_cast<Connection*>(info->socket_context))
        self.deadlines.head_received(conn->deadline);
    }
  }
  if (req->reply_ready) return self.send(c, *req, req->reply);
  if (req->suspended) return MHD_YES;  // woken without a reply yet; keep waiting
  if (req->early_status) return self.send(c, *req, text_reply(req->early_status, req->early_reason));
  return self.dispatch(c, *req);
}

// Checks on the head alone. Refusals that leave the body's framing in doubt go out at once,
// with the connection closed; the others wait until the body has been read.
MHD_Result Server::Impl::begin(MHD_Connection* c, Request& req) {
  HeaderCount count;
  MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &count);
  const auto refuse_now = [&](int status, std::string_view reason) {
    Reply r = text_reply(status, reason);
    r.headers.emplace_back(MHD_HTTP_HEADER_CONNECTION, "close");
    return send(c, req, r);
  };
  if (count.content_lengths > 1) return refuse_now(400, "more than one Content-Length");
  if (count.content_lengths > 0 && count.transfer_encodings > 0) {
    return refuse_now(400, "both Content-Length and Transfer-Encoding");
  }
  if (count.hosts > 1) return refuse_now(400, "more than one Host");
  if (count.fields > max_header_fields) return refuse_now(431, "too many header fields");
  if (const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
    // A client waiting for "100 Continue" has sent nothing yet: refusing now costs it nothing.
    // One announcing more than we would ever drain is refused at once too.
    const char* expect = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_EXPECT);
    const auto announced = std::strtoull(length, nullptr, 10);
    if (announced > max_body_bytes && (expect || announced > drain_limit_bytes)) {
      return refuse_now(413, "request body too large (texts up to 100000 characters)");
    }
  }

  const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
  const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_ORIGIN);
  if (host && !host_allowed(host, host_policy)) {
    req.early_status = 421;
    req.early_reason = "this service does not answer to that host name";
  } else if (origin && !origin_allowed(origin, host_policy)) {
    req.early_status = 403;
    req.early_reason = "requests from other web sites are not accepted";
  }
  return MHD_YES;
}

MHD_Result Server::Impl::dispatch(MHD_Connection* c, Request& req) {
  const std::string_view path = req.target;
  const bool get = req.method == MHD_HTTP_METHOD_GET || req.method == MHD_HTTP_METHOD_HEAD;
  const auto not_allowed = [&](std::string_view allow) {
    Reply r = text_reply(405, "method not allowed");
    r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, std::string(allow));
    return send(c, req, r);
  };

  if (path == speech_path) {
    if (req.method == MHD_HTTP_METHOD_POST) return start_speech(c, req);
    Reply r = text_reply(405, "use POST");
    r.headers.emplace_back(MHD_HTTP_HEADER_ALLOW, "POST");
    return send(c, req, r);
  }
  if (path == readings_path) {
    if (req.method != MHD_HTTP_METHOD_POST) return not_allowed("POST");
    if (req.received > max_body_bytes)
      return send(c, req, text_reply(413, "request body too large (texts up to 100000 characters)"));
    // The front-end alone is quick (milliseconds per thousand characters): no need for the pool.
    auto readings = readings_reply(speech, req.body);
    Reply r;
    r.status = readings.status;
    r.body = std::move(readings.body);
    r.content_type = readings.content_type + "; charset=utf-8";
    return send(c, req, r);
  }
  if (path.starts_with(audio_dir_path) && path.ends_with(protocol::subtitles_extension)) {
    if (!get) return not_allowed("GET, HEAD");
    auto srt = speech.cache().read_subtitles(path.substr(audio_dir_path.size()));
    if (!srt) return send(c, req, text_reply(404, "no subtitles: the audio is not in the cache"));
    return send_final(c, req, path.substr(audio_dir_path.size()), std::move(*srt),
                      "application/x-subrip; charset=utf-8");
  }
  if (path.starts_with(audio_dir_path) && path.ends_with(protocol::timings_extension)) {
    if (!get) return not_allowed("GET, HEAD");
    return serve_timings(c, req, path.substr(audio_dir_path.size()));
  }
  if (path.starts_with(audio_dir_path)) {
    const auto name = path.substr(audio_dir_path.size());
    if (!AudioCache::is_audio_file_name(name)) return send(c, req, text_reply(404, "not found"));
    if (!get) return not_allowed("GET, HEAD");
    return serve_audio(c, req, name);
  }
  if (path == version_file_path) {
    if (!get) return not_allowed("GET, HEAD");
    return send(c, req, text_reply(200, current_version));
  }
  if (const auto page = page_for(std::string(path))) {
    if (!get) return not_allowed("GET, HEAD");
    Reply r;
    r.status = 200;
    r.body = std::string(*page);
    r.content_type = "text/html; charset=utf-8";
    return send(c, req, r);
  }
  return send(c, req, text_reply(404, "not found"));
}

MHD_Result Server::Impl::start_speech(MHD_Connection* c, Request& req) {
  const char* type = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_TYPE);
  if (type && std::string_view(type).starts_with("multipart/form-data")) {
    return send(c, req, text_reply(400, "expected a form body, not multipart"));
  }
  if (req.received > max_body_bytes) return send(c, req, text_reply(413, std::string(body_too_large)));

  auto parsed = parse_speech_form(req.body);
  if (const auto* error = std::get_if<FormError>(&parsed))
    return send(c, req, text_reply(error->status, error->reason));
  auto request = std::get<SpeechRequest>(std::move(parsed));

  // Synthesis takes from a tenth of a second to many; it runs on the pool while this thread
  // goes on moving other connections' bytes.
  req.suspended = true;
  MHD_suspend_connection(c);
  Request* r = &req;
  const bool queued = pool->try_submit([this, c, r, request = std::move(request)] {
    Reply reply;
    try {
      auto outcome = speech.speak(request.language, request.text, request.prosody);
      if (const auto* result = std::get_if<SpeechService::Result>(&outcome)) {
        reply = text_reply(200, result->path);
        reply.headers.emplace_back(std::string(protocol::cache_header),
                                   std::string(outcome_name(result->outcome)));
        r->cache_outcome = std::string(outcome_name(result->outcome));
      } else {
        reply = failure_reply(std::get<SpeechFailure>(outcome));
      }
    } catch (const std::exception& e) {
      log(std::string("speech failed: ") + e.what());
      reply = text_reply(500, "speech synthesis failed");
    }
    r->reply = std::move(reply);
    r->reply_ready = true;
    MHD_resume_connection(c);
  });
  if (!queued) {
    Reply busy = text_reply(503, "too many speech requests waiting; try again shortly");
    busy.headers.emplace_back(MHD_HTTP_HEADER_RETRY_AFTER, "2");
    req.reply = std::move(busy);
    req.reply_ready = true;
    MHD_resume_connection(c);
  }
  return MHD_YES;
}

MHD_Result Server::Impl::serve_audio(MHD_Connection* c, Request& req, std::string_view file_name) {
  std::uint64_t size = 0;
  UniqueFd fd = speech.cache().open_audio(file_name, size);
  if (!fd) {
    auto stream = speech.in_progress(file_name);
    if (!stream) return send(c, req, text_reply(404, "not found"));
    req.cache_outcome = "stream";
    MHD_Response* response = stream_response(std::move(stream), c);
    if (!response) return send(c, req, text_reply(500, "internal error"));
    // Not cacheable yet: a proxy must not keep a copy that may still end in an error.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "audio/mpeg");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    return send_response(c, req, 200, response);
  }

  // The name is the hash of the bytes: a client holding this tag holds this file.
  const std::string etag = audio_etag(file_name);
  const char* if_none_match = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
  if (if_none_match && if_none_match_hits(if_none_match, etag)) {
    MHD_Response* not_modified = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!not_modified) return MHD_NO;
    MHD_add_response_header(not_modified, MHD_HTTP_HEADER_ETAG, etag.c_str());
    MHD_add_response_header(not_modified, MHD_HTTP_HEADER_CACHE_CONTROL,
                            "public, max-age=31536000, immutable");
    return send_response(c, req, 304, not_modified);
  }

  const char* range_header = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  const auto decision = range_header ? decide_ranges(range_header, size) : RangeDecision{};
  if (decision.kind == RangeDecision::Kind::unsatisfiable) {
    Reply r = text_reply(416, "range not satisfiable");
    r.headers.emplace_back(MHD_HTTP_HEADER_CONTENT_RANGE, "bytes */" + std::to_string(size));
    return send(c, req, r);
  }

  MHD_Response* response = nullptr;
  int status = 206;
  if (decision.kind == RangeDecision::Kind::whole) {
    status = 200;
    response = size <= small_file_bytes ? small_file_response(std::move(fd), size)
                                        : whole_file_response(std::move(fd), size);
  } else if (decision.ranges.size() == 1) {
    response = range_response(std::move(fd), decision.ranges.front(), size);
  } else {
    // The key is unguessable to a client that does not have the file, so it cannot appear in
    // the bytes; a fixed prefix keeps it recognisable.
    const auto boundary = "kantova-" + std::string(file_name.substr(0, 32));
    response = multipart_response(std::move(fd), decision.ranges, size, boundary, "audio/mpeg");
  }
  if (!response) return send(c, req, text_reply(500, "internal error"));
  if (status == 200 || decision.ranges.size() == 1) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "audio/mpeg");
  }
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=31536000, immutable");
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
  return send_response(c, req, status, response);
}

MHD_Result Server::Impl::serve_timings(MHD_Connection* c, Request& req, std::string_view name) {
  const auto key = name.substr(0, name.size() - protocol::timings_extension.size());
  const auto audio_name = std::string(key) + std::string(protocol::audio_extension);
  if (!AudioCache::is_audio_file_name(audio_name)) return send(c, req, text_reply(404, "not found"));
  auto stored = speech.cache().read_timings(name);
  if (!stored) {
    if (auto stream = speech.in_progress(audio_name)) {
      // Made but not yet handed over would answer with less than is known; the cache has it all.
      const bool done = stream->state() == AudioStream::State::complete;
      if (!done || !(stored = speech.cache().read_timings(name))) {
        req.cache_outcome = "stream";
        Reply r;
        r.status = 200;
        r.body = stream->timings_json();
        r.content_type = "application/json";
        // Still growing: no cache may keep it.
        r.headers.emplace_back(MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        return send(c, req, r);
      }
    }
  }
  if (!stored)
    return send(c, req, text_reply(404, "no timings: the audio is neither in the cache nor being made"));

  return send_final(c, req, name, std::move(*stored), "application/json");
}

// Subtitles and timings are final once stored, like the audio: the name names them for good.
// Each has its own tag, not the audio's.
MHD_Result Server::Impl::send_final(MHD_Connection* c, Request& req, std::string_view name, std::string body,
                                    std::string content_type) {
  const std::string etag = "\"" + std::string(name) + "\"";
  const char* if_none_match = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
  Reply r;
  r.headers = {{MHD_HTTP_HEADER_CACHE_CONTROL, "public, max-age=31536000, immutable"},
               {MHD_HTTP_HEADER_ETAG, etag}};
  r.content_type = std::move(content_type);
  if (if_none_match && if_none_match_hits(if_none_match, etag)) {
    r.status = 304;
  } else {
    r.status = 200;
    r.body = std::move(body);
  }
  return send(c, req, r);
}

MHD_Result Server::Impl::send(MHD_Connection* c, Request& req, const Reply& reply) {
  MHD_Response* response = MHD_create_response_from_buffer(
      reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  for (const auto& [name, value] : reply.headers)
    MHD_add_response_header(response, name.c_str(), value.c_str());
  return send_response(c, req, reply.status, response);
}

MHD_Result Server::Impl::send_response(MHD_Connection* c, Request& req, int status, MHD_Response* response) {
  // While stopping, a kept-alive connection is not offered another request.
  if (stopping.load()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  req.status = status;
  const auto result = MHD_queue_response(c, static_cast<unsigned>(status), response);
  MHD_destroy_response(response);
  return result;
}

Server::Server(ServerOptions options, SpeechService& speech)
    : impl_(std::make_unique<Impl>(std::move(options), speech)) {
  impl_->pool = std::make_unique<WorkPool>(static_cast<std::size_t>(std::max(1, impl_->options.threads)),
                                           max_waiting_speech);
  impl_->host_policy.public_hosts = impl_->options.public_hosts;
}

Server::~Server() {
  // Speech still running resumes its connection when done: let it, before the daemon goes.
  impl_->pool.reset();
  if (impl_->daemon) MHD_stop_daemon(impl_->daemon);
}

int Server::bind(const std::string& address, int port) {
  if (port < 0 || port > 65535) throw std::runtime_error("port out of range");
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot listen on " + address + (port ? ":" + std::to_string(port) : "") +
                              " (" + why + ")");
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const auto service = std::to_string(port);
  if (::getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0 || !found) {
    throw fail("not a numeric address");
  }
  UniqueFd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    ::freeaddrinfo(found);
    throw fail(std::strerror(errno));
  }
  // SO_REUSEADDR only: SO_REUSEPORT would let a second service share the port and answer with
  // paths only the first one knows.
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const bool ok =
      ::bind(fd.get(), found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd.get(), SOMAXCONN) == 0;
  ::freeaddrinfo(found);
  if (!ok) {
    const int err = errno;
    throw fail(err == EADDRINUSE      ? "in use"
               : err == EADDRNOTAVAIL ? "not a local address"
                                      : std::strerror(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len);
  const int bound_port = bound.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->listen_fd = std::move(fd);
  impl_->host_policy.port = bound_port;
  return bound_port;
}

bool Server::run() {
  auto& impl = *impl_;
  if (!impl.listen_fd) throw std::runtime_error("run() before bind()");
  {
    std::lock_guard lock(impl.stop_mutex);
    if (impl.stop_requested) return true;
  }
  // Connections are bounded by the descriptors we may open (half, leaving room for files) and
  // by memory: 16 KiB of buffers each, 64 MB at the cap.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const auto fd_cap = files.rlim_cur == RLIM_INFINITY ? 65536u : static_cast<unsigned>(files.rlim_cur);
  const unsigned max_connections = std::clamp(fd_cap > 256 ? fd_cap / 2 : 64u, 64u, 4096u);
  const unsigned io_threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);

  impl.daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_TURBO, 0, nullptr, nullptr,
      &Impl::on_request, &impl, MHD_OPTION_LISTEN_SOCKET, impl.listen_fd.get(), MHD_OPTION_THREAD_POOL_SIZE,
      io_threads, MHD_OPTION_CONNECTION_MEMORY_LIMIT, connection_memory_bytes, MHD_OPTION_CONNECTION_LIMIT,
      max_connections, MHD_OPTION_CONNECTION_TIMEOUT, idle_timeout_seconds, MHD_OPTION_NOTIFY_COMPLETED,
      &Impl::on_completed, &impl, MHD_OPTION_NOTIFY_CONNECTION, &Impl::on_connection, &impl,
      MHD_OPTION_UNESCAPE_CALLBACK, &Impl::keep_target_raw, &impl, MHD_OPTION_END);
  if (!impl.daemon) return false;

  std::unique_lock lock(impl.stop_mutex);
  impl.stop_cv.wait(lock, [&] { return impl.stop_requested; });
  lock.unlock();

  // No new connections; those open finish what they are doing, within the grace period.
  const MHD_socket quiesced = MHD_quiesce_daemon(impl.daemon);
  if (quiesced != MHD_INVALID_SOCKET && quiesced == impl.listen_fd.get()) impl.listen_fd.reset();
  lock.lock();
  const auto deadline = Clock::now() + impl.options.grace;
  impl.stop_cv.wait_until(lock, deadline, [&] { return impl.in_flight.load() == 0; });
  // Audio still being made for clients that already have its path gets the same grace period.
  // Nothing signals its end here, so look now and then.
  while (impl.in_flight.load() == 0 && impl.speech.making() > 0 && Clock::now() < deadline) {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.lock();
  }
  if (impl.in_flight.load() == 0) {
    lock.unlock();
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
  }
  return true;
}

void Server::stop() {
  {
    std::lock_guard lock(impl_->stop_mutex);
    impl_->stop_requested = true;
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
}

int Server::unfinished() const { return impl_->in_flight.load() + impl_->speech.making(); }

}  // namespace kantova::service
