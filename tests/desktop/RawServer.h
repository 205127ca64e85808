/*
 * Opens a TCP listener on an OS-chosen loopback port and runs serve on its own thread. serve
 * accepts one connection at a time, reads the request headers plus the body that Content-Length
 * announces, and hands the socket and the text read to the test's Behaviour. From then on the
 * Behaviour owns the fd and must close or reset it. A Behaviour that sleeps delays the next
 * accept. The destructor sets stopping_ and shuts the listener, so a blocked accept fails and
 * serve returns before the join.
 */
#pragma once

// A loopback TCP server that misbehaves on purpose: it reads one request and then does whatever
// the test's function does with the socket (half a reply, a reset, silence).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

class RawServer {
public:
    using Behaviour = std::function<void(int fd, const std::string &request)>;

    explicit RawServer(Behaviour behaviour) : behaviour_(std::move(behaviour))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listener_, 16);
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    ~RawServer()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Ends the connection with a reset instead of an orderly close.
    static void reset(int fd)
    {
        // Linger on with a zero timeout makes close drop any unsent data, and the peer sees a
        // reset.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
    }

    // Issues a single write and discards its result.
    static void send(int fd, const std::string &bytes)
    {
        (void)!::write(fd, bytes.data(), bytes.size());
    }

private:
    void serve()
    {
        while (!stopping_) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            // accept fails once the destructor has shut the listener, and that ends the thread.
            if (fd < 0)
                return;
            std::string request;
            char buf[4096];
            // Headers, then as much body as Content-Length says.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, size_t(n));
            }
            // The offset 16 is the length of "Content-Length: ", so stoul parses the number that
            // follows it.
            const auto cl = request.find("Content-Length: ");
            if (cl != std::string::npos) {
                const size_t want = std::stoul(request.substr(cl + 16));
                // The body still owed is Content-Length minus what came after the blank line. For
                // example, Content-Length 30 with 10 body bytes in the first read leaves 20 to
                // drain. Those bytes are read and dropped, not appended, so request holds only the
                // headers and the body bytes of the first reads.
                const size_t have = request.size() - (request.find("\r\n\r\n") + 4);
                for (size_t got = have; got < want;) {
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    got += size_t(n);
                }
            }
            behaviour_(fd, request);
        }
    }

    Behaviour behaviour_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};
