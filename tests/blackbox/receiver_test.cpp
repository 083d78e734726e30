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

#include "receiver_peer.hpp"

using namespace bb;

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
