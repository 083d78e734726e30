// The receiver lets a slot be read on its reading sockets only: a reader
// of the suite's own speaks the wire by hand, striped over its
// connections as vellfetch reads, and hostile readers break it.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent_wire.hpp"
#include "receiver_peer.hpp"

using namespace bb;

namespace {

constexpr std::size_t CHUNK = agent::FETCH_CHUNK;

std::string fetch_request(const std::string& name) { return message(27, sized("fetch@vellcopy") + sized(name)); }
std::string fetch_piece(const std::string& token, std::uint32_t index) {
    return message(27, sized("fetch-piece@vellcopy") + sized(token) + u32(index));
}
std::string refusal(const std::string& why) { return message(28, sized(why)); }

std::uint64_t number_at(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = at; i < at + width && i < bytes.size(); ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

// The first answer of a read, taken apart; `answer` is the whole message.
struct TakenAnswer {
    std::string answer;
    std::uint64_t size = 0;
    std::uint32_t pieces = 0;
    std::string token;
    std::string first;
    bool ok = false;
};

TakenAnswer take_answer(int fd) {
    TakenAnswer got;
    got.answer = read_message(fd);
    if (got.answer.size() < 5 + 8 + 4 + 4 || got.answer[4] != 6) return got;
    got.size = number_at(got.answer, 5, 8);
    got.pieces = static_cast<std::uint32_t>(number_at(got.answer, 13, 4));
    const std::size_t token = number_at(got.answer, 17, 4);
    got.token = got.answer.substr(21, token);
    got.first = got.answer.substr(21 + token + 4);
    got.ok = number_at(got.answer, 21 + token, 4) == got.first.size();
    return got;
}

// A chunk's message: its bytes, or "<bad>" for anything else.
std::string take_chunk(int fd, std::size_t length) {
    const std::string got = read_message(fd);
    const std::string head = u32(static_cast<std::uint32_t>(1 + 4 + 14 + 4 + length)) + '\x1b' + sized("bytes@vellcopy") +
                             u32(static_cast<std::uint32_t>(length));
    if (got.size() != head.size() + length || got.compare(0, head.size(), head) != 0) return "<bad>";
    return got.substr(head.size());
}

// A whole read as vellfetch makes it, the further connections opened
// `pause_ms` after the answer; the slot's bytes, or the first answer as
// it came when that is no yes.
// `first` is its first connection, the others go to `socket`.
std::string fetch_from(int first, const std::string& socket, const std::string& name, int pause_ms = 0) {
    write_all(first, fetch_request(name));
    const TakenAnswer answer = take_answer(first);
    if (!answer.ok) return answer.answer;
    if (pause_ms > 0) ::usleep(pause_ms * 1000);
    std::vector<int> connections = {first};
    for (std::uint32_t i = 1; i < answer.pieces; ++i) {
        connections.push_back(connect_to(socket));
        write_all(connections.back(), fetch_piece(answer.token, i));
    }
    std::string slot = answer.first;
    for (std::uint64_t chunk = 1; chunk * CHUNK < answer.size; ++chunk) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK, answer.size - chunk * CHUNK));
        const std::string bytes = take_chunk(connections[chunk % answer.pieces], length);
        if (bytes == "<bad>") {
            slot = "<chunk " + std::to_string(chunk) + " broken>";
            break;
        }
        slot += bytes;
    }
    for (std::size_t i = 1; i < connections.size(); ++i) ::close(connections[i]);
    return slot;
}

std::string fetch(const std::string& socket, const std::string& name, int pause_ms = 0) {
    const int first = connect_to(socket);
    if (first < 0) return "<no connection>";
    std::string got = fetch_from(first, socket, name, pause_ms);
    ::close(first);
    return got;
}

// Whether `fd` ends, or gets more than `quiet_ms` of nothing.
bool ends_silently(int fd) {
    bool ended = false;
    const std::string heard = read_for(fd, 3000, 10000, &ended);
    return heard.empty() && ended;
}

class ReceiverFetch : public Receiver {
protected:
    std::string put(const std::string& name, const std::string& bytes) {
        const Outcome copied = sb().copy(name, bytes);
        EXPECT_EQ(copied.status, 0) << copied.err;
        return bytes;
    }
    // The line vellpaste prints for this name, without its label.
    std::string paste_refusal(const std::string& name) {
        std::string err = sb().paste(name).err;
        if (err.starts_with("paste: ")) err.erase(0, 7);
        if (err.ends_with('\n')) err.pop_back();
        return err;
    }
};

}  // namespace

// Slots of every kind come back byte for byte on both reading sockets:
// with a NUL, empty, one chunk, two pieces whose second connection comes
// only after the first is done, and 10 MiB over all 64.
TEST_F(ReceiverFetch, ServesSlotsByteExact) {
    const struct {
        const char* name;
        std::string bytes;
        int pause_ms;
    } cases[] = {
        {"nul", std::string("a\0b", 3), 0},
        {"empty", "", 0},
        {"two", random_bytes(CHUNK + 1, 7), 500},
        {"large", random_bytes(10 << 20, 8), 0},
    };
    for (const auto& c : cases) put(c.name, c.bytes);
    for (const char* socket_name : {"fetch", "fetch-agent"}) {
        for (const auto& c : cases) {
            const std::string got = fetch(socket(socket_name), c.name, c.pause_ms);
            EXPECT_EQ(got.size(), c.bytes.size()) << socket_name << " " << c.name;
            EXPECT_TRUE(got == c.bytes) << socket_name << " " << c.name;
        }
    }
    EXPECT_TRUE(serves());
}

// A missing slot and a refused name are refused with vellpaste's own
// line; a hidden slot, there or not, with one that names the variable.
TEST_F(ReceiverFetch, RefusesAsVellpasteAndHides) {
    start_receiver({}, {"VELLCOPY_RECEIVER_HIDE=secret, gone"});
    put("secret", "hunter2");
    put("open", "fine");
    const auto hidden = [](const std::string& name) {
        return "Die Ablage '" + name + "' gibt der Empfänger nicht heraus: VELLCOPY_RECEIVER_HIDE schließt sie aus.";
    };
    const struct {
        std::string name;
        std::string why;
    } cases[] = {
        {"missing", paste_refusal("missing")},
        {"../x", paste_refusal("../x")},
        {"secret", hidden("secret")},
        {"gone", hidden("gone")},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.why.empty()) << c.name;
        EXPECT_EQ(fetch(socket("fetch"), c.name), refusal(c.why)) << c.name;
    }
    EXPECT_EQ(fetch(socket("fetch"), "open"), "fine");
}

// The sockets every host gets answer a read as any agent answers a
// request it does not know, and the slot is not even looked at: its
// atime stays, in a store that records every read.
TEST_F(ReceiverFetch, PushSocketsReadNothing) {
    stop_receiver();
    const std::string runtime = sb().runtime_dir(sb().uid());
    ASSERT_EQ(::mount("tmpfs", runtime.c_str(), "tmpfs", MS_STRICTATIME, "size=64m,mode=0700"), 0) << std::strerror(errno);
    ASSERT_EQ(::chown(runtime.c_str(), sb().uid(), sb().uid()), 0);
    const std::string agent = agent_folder("agent") + "/agent.1";
    std::size_t answered = 0;
    FakeAgent own(agent, [&](const std::string& taken) { return FakeAgent::agent_with_a_key(taken, answered); });
    start_receiver(agent);
    put("s", random_bytes(3 * CHUNK, 9));
    const timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sb().slot_path("s").c_str(), long_ago, 0), 0);
    for (const char* name : {"push", "agent"}) {
        for (const std::string& request : {fetch_request("s"), fetch_piece(std::string(16, 't'), 1)}) {
            const int fd = connect_to(socket(name));
            write_all(fd, request);
            EXPECT_EQ(read_message(fd), FAILURE) << name;
            ::close(fd);
        }
    }
    struct stat status {};
    ASSERT_EQ(::stat(sb().slot_path("s").c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, 1000000000);
    // The agent got them as it gets any request.
    stop_receiver();
    EXPECT_EQ(own.taken(), fetch_request("s") + fetch_piece(std::string(16, 't'), 1));
    // And a read on a reading socket is seen there.
    start_receiver({});
    EXPECT_EQ(fetch(socket("fetch"), "s").size(), 3 * CHUNK);
    ASSERT_EQ(::stat(sb().slot_path("s").c_str(), &status), 0);
    EXPECT_NE(status.st_atim.tv_sec, 1000000000);
}

// A further connection that names no read of this receiver's, a piece
// past the read's, or one taken already, ends without a byte; the read
// itself goes on.
TEST_F(ReceiverFetch, HostilePiecesEnd) {
    const std::string bytes = put("s", random_bytes(4 * CHUNK, 10));
    const int first = connect_to(socket("fetch"));
    write_all(first, fetch_request("s"));
    const TakenAnswer answer = take_answer(first);
    ASSERT_TRUE(answer.ok);
    ASSERT_EQ(answer.pieces, 4u);
    const struct {
        const char* what;
        std::string request;
    } cases[] = {
        {"an unknown token", fetch_piece(std::string(16, 'x'), 1)},
        {"a piece past the read's", fetch_piece(answer.token, 4)},
        {"piece 0", fetch_piece(answer.token, 0)},
    };
    for (const auto& c : cases) {
        const int fd = connect_to(socket("fetch"));
        write_all(fd, c.request);
        EXPECT_TRUE(ends_silently(fd)) << c.what;
        ::close(fd);
    }
    std::vector<int> pieces;
    for (std::uint32_t i = 1; i < 4; ++i) {
        pieces.push_back(connect_to(socket("fetch")));
        write_all(pieces.back(), fetch_piece(answer.token, i));
    }
    const int twice = connect_to(socket("fetch"));
    write_all(twice, fetch_piece(answer.token, 2));
    EXPECT_TRUE(ends_silently(twice)) << "the same piece twice";
    ::close(twice);
    std::string slot = answer.first;
    for (std::uint32_t i = 1; i < 4; ++i) slot += take_chunk(pieces[i - 1], CHUNK);
    EXPECT_TRUE(slot == bytes);
    for (const int fd : pieces) ::close(fd);
    EXPECT_TRUE(serves());
}

// Readers that stop reading, four of them on all 64 connections each,
// cost no CPU and hold nothing here; another read is served meanwhile,
// and their connections end at the stall bound (30 s).
TEST_F(ReceiverFetch, StalledReadersEndAndCostNothing) {
    put("big", random_bytes(64 << 20, 11));
    const std::string small = put("small", random_bytes(3 * CHUNK + 5, 12));
    std::vector<int> stalled;
    for (int reader = 0; reader < 4; ++reader) {
        const int first = connect_to(socket("fetch"));
        write_all(first, fetch_request("big"));
        const TakenAnswer answer = take_answer(first);
        ASSERT_TRUE(answer.ok);
        ASSERT_EQ(answer.pieces, 64u);
        stalled.push_back(first);
        for (std::uint32_t i = 1; i < 64; ++i) {
            stalled.push_back(connect_to(socket("fetch")));
            write_all(stalled.back(), fetch_piece(answer.token, i));
        }
    }
    const auto stalled_at = std::chrono::steady_clock::now();
    ::usleep(500000);
    EXPECT_LT(cpu_ticks_over(pid_, 3), 30);
    EXPECT_TRUE(fetch(socket("fetch"), "small") == small);
    // Gone for them all by the bound, with slack, not one byte taken.
    const auto all_ended = [&] {
        for (const int fd : stalled) {
            pollfd gone{fd, 0, 0};
            if (::poll(&gone, 1, 0) != 1 || !(gone.revents & POLLHUP)) return false;
        }
        return true;
    };
    EXPECT_FALSE(all_ended());
    EXPECT_TRUE(wait_until(all_ended, 40000));
    EXPECT_LT(std::chrono::steady_clock::now() - stalled_at, std::chrono::seconds(40));
    std::string status = read_file("/proc/" + std::to_string(pid_) + "/status");
    const std::size_t peak = status.find("VmHWM:");
    if (peak != std::string::npos) std::cout << "receiver " << status.substr(peak, status.find('\n', peak) - peak) << '\n';
    for (const int fd : stalled) ::close(fd);
    EXPECT_TRUE(serves());
}

// Socket activation hands all four sockets over, in any order: which of
// them reads follows from the name each is bound to.
TEST_F(ReceiverFetch, StartedByItsFourSockets) {
    if (!on_path("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
    stop_receiver();
    const std::string folder = sb().runtime_dir(sb().uid()) + "/vellcopy-receiver";
    const std::string log = sb().scratch("activated.log");
    pid_ = spawn_receiver(sb().runtime_dir(sb().uid()), log, {}, [&] {
        const std::string program = program_file(VELLCOPY_RECEIVER_BIN);
        std::vector<std::string> words = {"systemd-socket-activate"};
        for (const char* name : {"fetch-agent", "push", "fetch", "agent"}) {
            words.insert(words.end(), {"-l", folder + "/" + name});
        }
        words.push_back(program);
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + sb().runtime_dir(sb().uid())};
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(err, 2);
        std::vector<char*> argv = exec_vector(words);
        std::vector<char*> envp = exec_vector(env);
        ::execve("/usr/bin/systemd-socket-activate", argv.data(), envp.data());
        ::_exit(127);
    });
    ASSERT_TRUE(wait_until([&] { return listens(sb().runtime_dir(sb().uid())); })) << read_file(log);
    const std::string bytes = put("s", random_bytes(2 * CHUNK, 13));
    for (const char* name : {"fetch", "fetch-agent"}) EXPECT_TRUE(fetch(socket(name), "s") == bytes) << name;
    for (const char* name : {"push", "agent"}) EXPECT_EQ(fetch(socket(name), "s"), FAILURE) << name;
    EXPECT_NE(read_file(log).find("receiver: lässt Ablagen lesen über "), std::string::npos) << read_file(log);
}

// On a hop, a read from a peer whose session has a channel home goes on
// home: home's slot comes back, never the hop's of the same name, and
// home's refusal too. Where home does not let read, leads nowhere or
// stays silent for 5 s, the peer is told there is no reading channel.
TEST_F(ReceiverFetch, HopReadsHome) {
    // Home: a receiver of its own, with its runtime folder bound over
    // the sandbox's in a namespace of its own, its sockets reached here.
    const std::string home = sb().scratch("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((home + "/vellcopy").c_str(), 0700), 0);
    const std::string runtime = sb().runtime_dir(sb().uid());
    const pid_t home_pid = spawn_receiver(runtime, sb().scratch("home.log"), {}, [&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(home.c_str(), runtime.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            ::_exit(126);
        }
    });
    ASSERT_TRUE(wait_until([&] { return listens(home); })) << read_file(sb().scratch("home.log"));
    const std::string small = random_bytes(3, 20);
    const std::string large = random_bytes(10 << 20, 21);
    write_file(home + "/vellcopy/small", small);
    write_file(home + "/vellcopy/large", large);
    for (const char* name : {"small", "large", "not-at-home"}) put(name, "the hop's own");
    const std::string missing = "Die Ablage 'not-at-home' ist nicht vorhanden (Verzeichnis: " + sb().store_dir() + ").";
    const std::string silent = agent_folder("silent") + "/agent";
    FakeAgent quiet(silent, [](const std::string&) { return std::string(); });
    const struct {
        std::string channel;
        const char* name;
        std::string heard;
    } cases[] = {
        {silent, "small", FAILURE},
        {home + "/vellcopy-receiver/fetch", "small", small},
        {home + "/vellcopy-receiver/fetch-agent", "large", large},
        {home + "/vellcopy-receiver/fetch", "not-at-home", refusal(missing)},
        {home + "/vellcopy-receiver/push", "small", FAILURE},
        {home + "/vellcopy-receiver/nowhere", "small", FAILURE},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        Peer peer(socket("fetch"), c.channel);
        const std::string heard = fetch_from(peer.fd(), socket("fetch"), c.name);
        EXPECT_TRUE(heard == c.heard) << c.channel << " " << c.name << ": " << heard.size() << " bytes"
                                      << (heard.size() < 200 ? ": " + heard : "");
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8)) << c.channel;
    }
    EXPECT_EQ(quiet.taken(), fetch_request("small"));
    EXPECT_TRUE(serves());
    ::kill(home_pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(ends_within(home_pid, status, 5000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(sb().scratch("home.log"));
}

// SIGTERM finds the receiver between two turns of its loop while readers
// stall on every connection: it ends at once, status 0, and theirs end.
TEST_F(ReceiverFetch, StopsAtOnceWhileReadersStall) {
    put("big", random_bytes(32 << 20, 14));
    const int first = connect_to(socket("fetch"));
    write_all(first, fetch_request("big"));
    const TakenAnswer answer = take_answer(first);
    ASSERT_TRUE(answer.ok);
    std::vector<int> stalled = {first};
    for (std::uint32_t i = 1; i < answer.pieces; ++i) {
        stalled.push_back(connect_to(socket("fetch")));
        write_all(stalled.back(), fetch_piece(answer.token, i));
    }
    ::usleep(300000);
    ::kill(pid_, SIGTERM);
    int status = 0;
    const bool ended = ends_within(pid_, status, 1000);
    EXPECT_TRUE(ended);
    if (ended) {
        pid_ = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    for (const int fd : stalled) {
        pollfd gone{fd, 0, 0};
        EXPECT_EQ(::poll(&gone, 1, 1000), 1);
        EXPECT_TRUE(gone.revents & POLLHUP);
        ::close(fd);
    }
}
