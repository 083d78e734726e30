// A far link on one machine: a TCP proxy on 127.0.0.1 in front of a
// local server that holds every piece it reads for a fixed time before it
// passes it on, in each direction, with no bound on the bandwidth. With
// 25 ms each way a connection through it has a 50 ms round trip, as a
// link across a continent has. Nothing here reaches any other address.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class DelayProxy {
public:
    // Listens at once; `port()` is where to connect.
    DelayProxy(int target_port, int delay_ms) : target_(target_port), delay_(std::chrono::milliseconds(delay_ms)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 64);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~DelayProxy() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mutex_);
        for (const int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
        for (std::thread& pass : passes_) pass.join();
        for (const int fd : sockets_) ::close(fd);
        ::close(listener_);
    }
    DelayProxy(const DelayProxy&) = delete;
    DelayProxy& operator=(const DelayProxy&) = delete;

    int port() const { return port_; }

private:
    using Clock = std::chrono::steady_clock;

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        return address;
    }

    void accept_all() {
        while (!stop_) {
            pollfd incoming{listener_, POLLIN, 0};
            if (::poll(&incoming, 1, 100) != 1) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const sockaddr_in address = loopback(target_);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            for (const int fd : {client, server}) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            }
            std::lock_guard lock(mutex_);
            sockets_.push_back(client);
            sockets_.push_back(server);
            passes_.emplace_back([this, client, server] { pass(client, server); });
            passes_.emplace_back([this, client, server] { pass(server, client); });
        }
    }

    // One direction: each piece read goes out `delay_` after it came, in
    // order; the end of the stream, too.
    void pass(int from, int to) {
        std::deque<std::pair<Clock::time_point, std::string>> held;
        bool ended = false;
        std::vector<char> chunk(1 << 20);
        for (;;) {
            const auto now = Clock::now();
            while (!held.empty() && held.front().first <= now) {
                const std::string& bytes = held.front().second;
                for (std::size_t at = 0; at < bytes.size();) {
                    const ssize_t put = ::send(to, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
                    if (put <= 0) return;
                    at += static_cast<std::size_t>(put);
                }
                held.pop_front();
            }
            if (ended && held.empty()) {
                ::shutdown(to, SHUT_WR);
                return;
            }
            int wait = -1;
            if (!held.empty()) {
                wait = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(held.front().first - Clock::now()).count());
                if (wait < 0) wait = 0;
            }
            if (ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                continue;
            }
            pollfd ready{from, POLLIN, 0};
            if (::poll(&ready, 1, wait) != 1) continue;
            const ssize_t got = ::read(from, chunk.data(), chunk.size());
            if (got <= 0) {
                ended = true;
                held.emplace_back(Clock::now() + delay_, std::string());
                continue;
            }
            held.emplace_back(Clock::now() + delay_, std::string(chunk.data(), static_cast<std::size_t>(got)));
        }
    }

    int target_;
    Clock::duration delay_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> sockets_;
    std::vector<std::thread> passes_;
};
