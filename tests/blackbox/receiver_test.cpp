// The receiver against hostile peers of the suite's own, on its sockets
// in the sandbox, without sshd: peers that send more than the push, agent
// sockets that take nothing or never answer, and crowds that only hold
// places. A peer whose session leads further home is a process of its
// own, since the receiver reads that from the peer's environment.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_watch.hpp"
#include "sandbox.hpp"

using namespace bb;

namespace {

// Run as the peer process: the test binary again, with only this in its
// environment, connects the socket it inherited and lives until its
// standard input ends, so that the receiver finds it when it looks.
const bool PEER_PROCESS = [] {
    const char* path = std::getenv("VELL_TEST_PEER_CONNECT");
    if (path == nullptr) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const char done = ::connect(3, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 'c' : 'x';
    static_cast<void>(::write(1, &done, 1));
    char ignored;
    while (::read(0, &ignored, 1) > 0) {
    }
    ::_exit(0);
}();

std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}
std::string sized(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }
std::string message(char type, const std::string& payload = "") { return sized(std::string(1, type) + payload); }
std::string push_request(const std::string& name, std::uint64_t size) {
    return message(27, sized("push@vellcopy") + sized(name) + u32(static_cast<std::uint32_t>(size >> 32)) +
                           u32(static_cast<std::uint32_t>(size)));
}
// The first request of a push spread over `pieces` connections, and the
// one that starts a further piece.
std::string spread_push(const std::string& name, std::uint64_t size, std::uint32_t pieces) {
    return message(27, sized("push-spread@vellcopy") + sized(name) + u32(static_cast<std::uint32_t>(size >> 32)) +
                           u32(static_cast<std::uint32_t>(size)) + u32(pieces));
}
std::string piece_start(const std::string& token, std::uint32_t index) {
    return message(27, sized("piece@vellcopy") + sized(token) + u32(index));
}
const std::string FAILURE = message(5);
const std::string SUCCESS = message(6);
const std::string IDENTITIES = message(11);
std::string stored_on_this_host() {
    struct utsname names {};
    ::uname(&names);
    return message(6, sized(names.nodename));
}

// The length a message announces at `at`.
std::uint32_t length_at(const std::string& bytes, std::size_t at) {
    std::uint32_t length = 0;
    for (std::size_t i = at; i < at + 4; ++i) length = length << 8 | static_cast<unsigned char>(bytes[i]);
    return length;
}

void write_all(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (put <= 0) return;
        at += static_cast<std::size_t>(put);
    }
}

// What comes on `fd` until it ends, `quiet_ms` pass without a byte, or
// `total_ms` in all; `ended` tells whether the other end closed.
std::string read_for(int fd, int quiet_ms, int total_ms, bool* ended = nullptr) {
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
std::string read_message(int fd) {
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

int listen_at(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, backlog) != 0) {
        ADD_FAILURE() << "cannot listen at " << path << ": " << std::strerror(errno);
    }
    return fd;
}

int connect_to(const std::string& path, bool nonblocking = false) {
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

    void start_receiver(const std::optional<std::string>& agent) {
        stop_receiver();
        const std::string log = sb().scratch("receiver.log");
        ::unlink(log.c_str());
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + sb().runtime_dir(sb().uid())};
        if (agent) env.push_back("SSH_AUTH_SOCK=" + *agent);
        std::vector<char*> envp = exec_vector(env);
        const std::string program = program_file(VELLCOPY_RECEIVER_BIN);
        pid_ = ::fork();
        if (pid_ == 0) {
            const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ::dup2(err, 2);
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        ASSERT_TRUE(wait_until([&] { return exists(socket("push")) && exists(socket("agent")); })) << read_file(log);
    }
    void stop_receiver() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!ends_within(pid_, status, 5000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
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

}  // namespace

// A peer that writes a listing request right behind its push, in one
// write, at a hop whose channel onward is the user's own agent: the agent
// sees the push request and nothing else, no listing ever comes back, and
// the push, with those bytes as its slot, stays on this host.
TEST_F(Receiver, HopSendsOnOnlyThePush) {
    const std::string agent = agent_folder("agent") + "/agent.1";
    std::size_t answered = 0;
    FakeAgent own(agent, [&](const std::string& taken) { return FakeAgent::agent_with_a_key(taken, answered); });
    {
        Peer peer(socket("push"), agent);
        peer.say(push_request("s", IDENTITIES.size()) + IDENTITIES);
        const std::string heard = peer.answer() + peer.answer() + peer.hear();
        EXPECT_EQ(heard.find("the user's key"), std::string::npos) << "the agent's listing came back";
        EXPECT_EQ(heard, SUCCESS + stored_on_this_host());
    }
    EXPECT_EQ(own.taken(), push_request("s", IDENTITIES.size()));
    EXPECT_EQ(slot("s"), IDENTITIES);
}

// At a hop, a spread push's first request with a listing request right
// behind it, and a piece of a push nobody announced with one behind it,
// end their connections: the user's own agent onward is not even asked.
TEST_F(Receiver, HopSendsOnNothingOfABrokenSpreadPush) {
    const std::string agent = agent_folder("agent") + "/agent.1";
    std::size_t answered = 0;
    FakeAgent own(agent, [&](const std::string& taken) { return FakeAgent::agent_with_a_key(taken, answered); });
    for (const std::string& said : {spread_push("s", 1 << 20, 2) + IDENTITIES,
                                    piece_start(std::string(16, 't'), 1) + IDENTITIES}) {
        Peer peer(socket("push"), agent);
        peer.say(said);
        bool ended = false;
        EXPECT_EQ(peer.hear(&ended), "");
        EXPECT_TRUE(ended);
    }
    EXPECT_EQ(own.taken(), "");
    EXPECT_EQ(own.connections(), 0);
    EXPECT_EQ(slot("s"), "<none>");
}

// What the channel onward answers decides what the peer gets, and only a
// yes lets exactly the slot's bytes through; a channel that stays silent
// for 5 s is no way home.
TEST_F(Receiver, HopPassesOnWhatTheChannelAnswers) {
    const std::string refusal = message(28, sized("nein"));
    const struct {
        const char* what;
        std::string first;   // the channel's first answer
        std::string last;    // and the one after the bytes
        std::string during;  // what the peer sends while the hop waits
        std::string extra;   // and past its slot
        std::string heard;   // at the peer
        std::string here;    // the slot on this host
    } cases[] = {
        {"an ordinary agent", FAILURE, "", "", "", SUCCESS + stored_on_this_host(), "abc"},
        {"a channel that never answers", "", "", "", "", SUCCESS + stored_on_this_host(), "abc"},
        {"a refusal", refusal, "", "", "", refusal, "<none>"},
        {"a receiver further on", SUCCESS, SUCCESS, "", "", SUCCESS + SUCCESS, "<none>"},
        {"one that stored it on the way", SUCCESS, message(6, sized("far")), "", "", SUCCESS + message(6, sized("far")), "<none>"},
        {"a peer that speaks before the answer", SUCCESS, SUCCESS, "abc", "", "", "<none>"},
        {"a byte too many from the peer", SUCCESS, SUCCESS, "", "!", SUCCESS, "<none>"},
        {"an answer no receiver gives", message(12, u32(0)), "", "", "", "", "<none>"},
    };
    int round = 0;
    for (const auto& c : cases) {
        ::unlink(sb().slot_path("s").c_str());
        const std::string channel = agent_folder("onward-" + std::to_string(round++)) + "/agent";
        const std::string request = push_request("s", 3);
        FakeAgent onward(channel, [&](const std::string& taken) {
            if (taken == request) return c.first;
            return taken == request + "abc" ? c.last : std::string();
        });
        {
            Peer peer(socket("push"), channel);
            peer.say(request);
            if (!c.during.empty()) {
                ::usleep(100000);
                peer.say(c.during);
            }
            std::string heard = peer.answer();
            if (heard == SUCCESS) {
                peer.say("abc" + c.extra);
                heard += peer.answer();
            }
            heard += peer.hear();
            EXPECT_EQ(heard, c.heard) << c.what;
        }
        const std::string taken = onward.taken();
        EXPECT_TRUE(taken == request || taken == request + "abc") << c.what << ": " << taken.size() << " bytes";
        EXPECT_EQ(slot("s"), c.here) << c.what;
    }
    EXPECT_TRUE(serves());
}

// A channel onward whose backlog is full, or whose folder is not the
// user's own alone, is no way home: the push is stored here at once, never
// waiting, and another push is answered meanwhile; SIGTERM still ends the
// receiver at once.
TEST_F(Receiver, ChannelThatTakesNothingIsNoWayHome) {
    const std::string full = agent_folder("full") + "/agent";
    const int backlog = listen_at(full, 0);
    std::vector<int> waiting;
    for (int fd; (fd = connect_to(full, true)) >= 0;) waiting.push_back(fd);
    ASSERT_EQ(errno, EAGAIN);
    // Folders where another account could have put the socket.
    const std::string open_folder = agent_folder("open");
    ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
    const std::string foreign_folder = agent_folder("foreign");
    std::vector<std::string> channels = {full, open_folder + "/agent"};
    std::vector<int> listeners = {listen_at(channels.back(), 4)};
    if (::geteuid() == 0) {
        channels.push_back(foreign_folder + "/agent");
        listeners.push_back(listen_at(channels.back(), 4));
        ASSERT_EQ(::chown(foreign_folder.c_str(), OTHER_UID, OTHER_UID), 0);
    } else {
        std::cout << "[  SKIPPED ] a folder of another user's needs root to make\n";
    }
    for (const std::string& channel : channels) {
        ::unlink(sb().slot_path("s").c_str());
        const auto started = std::chrono::steady_clock::now();
        auto stuck = std::async(std::launch::async, [&] { return Peer(socket("push"), channel).push("s", "abc"); });
        const std::string other = Peer(socket("push"), std::nullopt).push("t", "xyz");
        EXPECT_EQ(other, SUCCESS + SUCCESS) << channel;
        EXPECT_EQ(stuck.get(), SUCCESS + stored_on_this_host()) << channel;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << channel;
        EXPECT_EQ(slot("s"), "abc") << channel;
    }
    for (const int listener : listeners) {
        pollfd none{listener, POLLIN, 0};
        EXPECT_EQ(::poll(&none, 1, 0), 0) << "the receiver connected to a socket in a folder others may write to";
        ::close(listener);
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = ends_within(pid_, status, 1000);
    EXPECT_TRUE(ended);
    if (ended) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        pid_ = -1;
    }
    for (const int fd : waiting) ::close(fd);
    ::close(backlog);
}

// A relayed request whose peer hangs up while the user's agent thinks
// ends that session; the receiver waits without using the CPU.
TEST_F(Receiver, PeerThatHangsUpOnARelayedRequestCostsNothing) {
    const std::string agent = agent_folder("thinking") + "/agent";
    FakeAgent thinking(agent, [](const std::string&) { return std::string(); });
    start_receiver(agent);
    const int peer = connect_to(socket("agent"));
    ASSERT_GE(peer, 0);
    write_all(peer, IDENTITIES);
    ASSERT_TRUE(wait_until([&] { return thinking.connections() == 1; }));
    ::usleep(200000);
    ::close(peer);
    EXPECT_LT(cpu_ticks_over(pid_, 3), 30);
    EXPECT_TRUE(serves());
    stop_receiver();
    EXPECT_EQ(thinking.taken(), IDENTITIES);
}

// Connections that trickle a byte now and then hold no place: each is
// closed within a few seconds, and a push gets in meanwhile. Where every
// place carries a push, a newcomer is told so in one line.
TEST_F(Receiver, CrowdHoldsNoPlace) {
    // The receiver's places, and more tricklers than that.
    constexpr int PLACES = 128;
    constexpr int TRICKLING = PLACES + 8;
    std::vector<int> trickling;
    for (int i = 0; i < TRICKLING; ++i) trickling.push_back(connect_to(socket("push")));
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    // The start of a request of 256 bytes, a byte every 2 s.
    auto trickle = std::async(std::launch::async, [&] {
        const char bytes[] = {0, 0, 1, 0, 11, 'x'};
        for (const char byte : bytes) {
            for (const int fd : trickling) static_cast<void>(::send(fd, &byte, 1, MSG_NOSIGNAL));
            for (int wait = 0; wait < 20 && !stop; ++wait) ::usleep(100000);
            if (stop) break;
        }
    });
    ::usleep(300000);
    EXPECT_EQ(Peer(socket("push"), std::nullopt).push("s", "through the crowd"), SUCCESS + SUCCESS);
    EXPECT_EQ(slot("s"), "through the crowd");
    // Each has given its place up by then.
    const auto by = started + std::chrono::seconds(8);
    int ended_count = 0;
    for (const int fd : trickling) {
        bool ended = false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(by - std::chrono::steady_clock::now());
        const int wait = static_cast<int>(std::max<long>(left.count(), 1));
        read_for(fd, wait, wait, &ended);
        ended_count += ended ? 1 : 0;
        ::close(fd);
    }
    EXPECT_EQ(ended_count, TRICKLING);
    stop = true;
    trickle.get();

    std::vector<std::unique_ptr<Peer>> pushing;
    for (int i = 0; i < PLACES; ++i) {
        pushing.push_back(std::make_unique<Peer>(socket("push"), std::nullopt));
        pushing.back()->say(push_request(std::to_string(100 + i), 10));
        EXPECT_EQ(pushing.back()->answer(), SUCCESS);
    }
    const std::string crowded = "Der Empfänger bedient schon 128 Verbindungen; versuchen Sie es gleich noch einmal.";
    EXPECT_EQ(Peer(socket("push"), std::nullopt).push("late", "x"), message(28, sized(crowded)));
    Peer asking(socket("push"), std::nullopt);
    asking.say(IDENTITIES);
    EXPECT_EQ(asking.answer(), FAILURE);
}
