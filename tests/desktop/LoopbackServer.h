#pragma once

// A real HTTP server on a loopback port, run on its own thread, that records every request and
// answers as the test tells it.

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RecordedRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::string body;
};

class LoopbackServer {
public:
    using Handler = std::function<void(const httplib::Request &, httplib::Response &)>;

    explicit LoopbackServer(Handler handler = {}) : handler_(std::move(handler))
    {
        auto route = [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(
                    {req.method, req.path, req.get_header_value("Content-Type"), req.body});
            }
            // The handler is copied under the lock and called after the lock is released, so a
            // slow handler does not hold up setHandler or requests, and a swap made meanwhile does
            // not touch a call already running.
            Handler h;
            {
                std::lock_guard lock(mutex_);
                h = handler_;
            }
            if (h)
                h(req, res);
            else
                res.status = 404;
        };
        server_.Get(".*", route);
        server_.Post(".*", route);
        server_.set_keep_alive_max_count(100);
        // port_ is set before the thread starts, so port and host read it without the lock.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Spins until listening, so a request made right after construction cannot arrive before
        // the server accepts.
        while (!server_.is_running())
            std::this_thread::yield();
    }

    ~LoopbackServer() { stop(); }

    void stop()
    {
        server_.stop();
        if (thread_.joinable())
            thread_.join();
    }

    void setHandler(Handler handler)
    {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }

    int port() const { return port_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

    std::vector<RecordedRequest> requestsTo(const std::string &path) const
    {
        std::vector<RecordedRequest> out;
        for (auto &r : requests())
            if (r.path == path)
                out.push_back(r);
        return out;
    }

    void clearRequests()
    {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<RecordedRequest> requests_;
};
