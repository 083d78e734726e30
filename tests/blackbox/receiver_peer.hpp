// The receiver's side of the black-box cases: its wire spoken by hand,
// peers as processes of their own (the receiver looks at a peer's
// environment), and a fixture that runs the receiver in the sandbox.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "process_watch.hpp"
#include "sandbox.hpp"

namespace bb {

inline std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}
inline std::string sized(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }
inline std::string message(char type, const std::string& payload = "") { return sized(std::string(1, type) + payload); }
inline std::string push_request(const std::string& name, std::uint64_t size) {
    return message(27, sized("push@vellcopy") + sized(name) + u32(static_cast<std::uint32_t>(size >> 32)) +
                           u32(static_cast<std::uint32_t>(size)));
}
// The first request of a push spread over `pieces` connections, and the
// one that starts a further piece.
inline std::string spread_push(const std::string& name, std::uint64_t size, std::uint32_t pieces) {
    return message(27, sized("push-spread@vellcopy") + sized(name) + u32(static_cast<std::uint32_t>(size >> 32)) +
                           u32(static_cast<std::uint32_t>(size)) + u32(pieces));
}
inline std::string piece_start(const std::string& token, std::uint32_t index) {
    return message(27, sized("piece@vellcopy") + sized(token) + u32(index));
}
inline const std::string FAILURE = message(5);
inline const std::string SUCCESS = message(6);
inline const std::string IDENTITIES = message(11);
inline std::string stored_on_this_host() {
    struct utsname names {};
    ::uname(&names);
    return message(6, sized(names.nodename));
}

// The length a message announces at `at`.
inline std::uint32_t length_at(const std::string& bytes, std::size_t at) {
    std::uint32_t length = 0;
    for (std::size_t i = at; i < at + 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    return length;
}

inline void write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put <= 0) return;
        at += static_cast<std::size_t>(put);
    }
}

// What comes on `fd` until it ends, `quiet_ms` pass without a byte, or
// `total_ms` in all; `ended` tells whether the other end closed.
inline std::string read_for(int fd, int quiet_ms, int total_ms, bool* ended = nullptr) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(total_ms);
    char chunk[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(std::min<long>(quiet_ms, left.count()))) <= 0) break;
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count <= 0) {
            if (ended != nullptr) *ended = true;
            break;
        }
        got.append(chunk, static_cast<std::size_t>(count));
    }
    return got;
}

// One whole agent message, or what came of it before the end or 10 s.
inline std::string read_message(int fd) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (std::size_t want = 4; got.size() < want;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
        char chunk[4096];
        const ssize_t count = ::read(fd, chunk, std::min(sizeof chunk, want - got.size()));
        if (count <= 0) break;
        got.append(chunk, static_cast<std::size_t>(count));
        if (got.size() == 4) want += length_at(got, 0);
    }
    return got;
}

inline int listen_at(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

inline int connect_to(const std::string& path, bool nonblocking = false) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A connection to the receiver from a process of its own, as from an ssh
// client on this host; with `onward`, that ssh runs inside a session
// whose agent socket is `onward`.
class Peer {
public:
    Peer(const std::string& socket, const std::optional<std::string>& onward) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int ends[2][2];
        if (::pipe2(ends[0], O_CLOEXEC) != 0 || ::pipe2(ends[1], O_CLOEXEC) != 0) return;
        std::vector<std::string> env = {"VELL_TEST_PEER_CONNECT=" + socket};
        if (onward) {
            env.push_back("SSH_CONNECTION=127.0.0.1 40000 127.0.0.1 22");
            env.push_back("SSH_AUTH_SOCK=" + *onward);
        }
        std::vector<char*> envp = exec_vector(env);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(ends[0][0], 0);
            ::dup2(ends[1][1], 1);
            // The one descriptor it inherits.
            if (fd_ == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(fd_, 3);
            }
            char* argv[] = {const_cast<char*>("peer"), nullptr};
            ::execve("/proc/self/exe", argv, envp.data());
            ::_exit(127);
        }
        ::close(ends[0][0]);
        ::close(ends[1][1]);
        hold_ = ends[0][1];
        char done = 0;
        EXPECT_EQ(::read(ends[1][0], &done, 1), 1);
        EXPECT_EQ(done, 'c') << "the peer did not connect to " << socket;
        ::close(ends[1][0]);
    }
    ~Peer() {
        ::close(fd_);
        ::close(hold_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    void say(const std::string& bytes) const { write_all(fd_, bytes); }
    // Whatever comes until a second passes without a byte.
    std::string hear(bool* ended = nullptr) const { return read_for(fd_, 1000, 10000, ended); }
    std::string answer() const { return read_message(fd_); }
    int fd() const { return fd_; }

    // A push as vellterm makes it: the request, the bytes once the
    // receiver says yes, then its last answer. Both answers as they came.
    std::string push(const std::string& name, const std::string& bytes) const {
        say(push_request(name, bytes.size()));
        std::string answers = answer();
        if (answers != SUCCESS) return answers;
        say(bytes);
        return answers + answer();
    }

private:
    int fd_ = -1;
    int hold_ = -1;
    pid_t pid_ = -1;
};

// An agent socket of the suite's own: it takes what comes on each
// connection until a pause, then writes all it has to say in one go, as a
// quick agent may; `respond` gets everything so far and gives the bytes to
// write. What it took, from all connections, is the result.
class FakeAgent {
public:
    using Respond = std::function<std::string(const std::string& taken)>;
    FakeAgent(const std::string& path, Respond respond) : listener_(listen_at(path, 4)) {
        served_ = std::async(std::launch::async, [this, respond] {
            std::string taken;
            // The first connection may take a while to come; another one
            // comes at once or not at all.
            for (int wait = 5000;; wait = 300) {
                pollfd incoming{listener_, POLLIN, 0};
                if (::poll(&incoming, 1, wait) != 1) return taken;
                const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (peer < 0) return taken;
                ++connections_;
                for (;;) {
                    pollfd ready{peer, POLLIN, 0};
                    if (::poll(&ready, 1, 10000) != 1) break;
                    bool ended = false;
                    taken += read_for(peer, 300, 10000, &ended);
                    if (ended) break;
                    write_all(peer, respond(taken));
                }
                ::close(peer);
            }
        });
    }
    ~FakeAgent() { ::close(listener_); }
    std::string taken() { return served_.get(); }
    int connections() const { return connections_; }

    // As ssh-agent with one key: a listing names it, anything else fails.
    static std::string agent_with_a_key(const std::string& taken, std::size_t& answered) {
        std::string answers;
        while (taken.size() >= answered + 4) {
            const std::uint32_t length = length_at(taken, answered);
            if (taken.size() < answered + 4 + length || length == 0) break;
            answers += taken[answered + 4] == 11 ? message(12, u32(1) + sized("the user's key") + sized("fake"))
                                                  : FAILURE;
            answered += 4 + length;
        }
        return answers;
    }

private:
    int listener_;
    std::atomic<int> connections_{0};
    std::future<std::string> served_;
};

// Starts the receiver with `runtime` as its runtime folder and stderr
// into `log`; `setup` runs in the child before it starts the program.
pid_t spawn_receiver(const std::string& runtime, const std::string& log, const std::vector<std::string>& extra,
                     const std::function<void()>& setup = {});
// Whether all its sockets are there in the runtime folder `runtime`.
bool listens(const std::string& runtime);

class Receiver : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        start_receiver({});
    }
    void TearDown() override {
        stop_receiver();
        BlackBox::TearDown();
    }

    // `extra`: more of its environment.
    void start_receiver(const std::optional<std::string>& agent, std::vector<std::string> extra = {}) {
        stop_receiver();
        const std::string log = sb().scratch("receiver.log");
        ::unlink(log.c_str());
        if (agent) extra.push_back("SSH_AUTH_SOCK=" + *agent);
        pid_ = spawn_receiver(sb().runtime_dir(sb().uid()), log, extra);
        ASSERT_TRUE(wait_until([&] { return listens(sb().runtime_dir(sb().uid())); })) << read_file(log);
    }
    void stop_receiver() {
        if (pid_ <= 0) return;
        const int status = end_child(pid_);
        // A sanitizer's report ends it otherwise.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(sb().scratch("receiver.log"));
    }
    bool serves() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string socket(const std::string& name) {
        return sb().runtime_dir(sb().uid()) + "/vellcopy-receiver/" + name;
    }
    std::string slot(const std::string& name) {
        return exists(sb().slot_path(name)) ? read_file(sb().slot_path(name)) : "<none>";
    }
    // A folder of the user's own for an agent socket, as sshd makes one.
    std::string agent_folder(const std::string& name) {
        const std::string folder = sb().scratch(name);
        ::mkdir(folder.c_str(), 0700);
        return folder;
    }

    pid_t pid_ = -1;
};

}  // namespace bb
