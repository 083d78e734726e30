// vellfetch end to end, against a home of the test's own: a thread that
// serves a Unix socket with the wire of common/agent_wire.hpp, named in
// SSH_AUTH_SOCK as sshd names a session's agent socket.
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "agent_wire.hpp"
#include "receiver_peer.hpp"
#include "sandbox.hpp"

using namespace bb;

namespace {

const std::string TOKEN = "0123456789abcdef";
const std::string NO_CHANNEL = "fetch: Kein Lesekanal nach Hause: ";

// One whole message from a peer, length included; empty when it ends or
// says nothing for 10 s.
std::string take_message(int fd) {
    std::string got;
    std::size_t wanted = agent::LENGTH_BYTES;
    char chunk[4096];
    while (got.size() < wanted) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) return {};
        const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, wanted - got.size()));
        if (n <= 0) return {};
        got.append(chunk, static_cast<std::size_t>(n));
        if (got.size() == agent::LENGTH_BYTES) wanted += announced_length(got);
    }
    return got;
}

bool say(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Until the peer goes, so that nothing it reads later is cut short.
void wait_gone(int fd) {
    pollfd gone{fd, POLLIN, 0};
    static_cast<void>(::poll(&gone, 1, 20000));
}

// What home sends as message k of the fetch (0: the answer, k > 0: chunk
// k), or nothing to end that connection in its place. A hostile home
// changes it.
using Tamper = std::function<std::optional<std::string>(std::uint64_t k, std::string message)>;

// Serves one slot as the receiver does: the answer and chunks 0, pieces,
// 2 * pieces, ... on the first connection, chunks i, i + pieces, ... on
// the one that asks for piece i.
class FakeHome {
public:
    using Serve = std::function<void(FakeHome& home, int fd)>;

    FakeHome(const std::string& path, Serve serve) : serve_(std::move(serve)) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
            throw std::runtime_error("fake home: cannot listen at " + path);
        }
        // Another uid may connect: whether it may use the socket is for
        // vellfetch to judge.
        ::chmod(path.c_str(), 0777);
        acceptor_ = std::thread([this] { accept_all(); });
    }
    ~FakeHome() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : served_) t.join();
        ::close(listener_);
    }

    int connections() const { return connections_; }
    std::string names() {
        std::lock_guard lock(mutex_);
        return names_;
    }
    void note_name(const std::string& name) {
        std::lock_guard lock(mutex_);
        names_ += name + ";";
    }

    static Serve slot(const std::string& bytes, Tamper tamper = {});

private:
    void accept_all() {
        while (!stop_) {
            pollfd incoming{listener_, POLLIN, 0};
            if (::poll(&incoming, 1, 50) != 1) continue;
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            served_.emplace_back([this, fd] {
                serve_(*this, fd);
                ::close(fd);
            });
        }
    }

    Serve serve_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread acceptor_;
    std::vector<std::thread> served_;
    std::mutex mutex_;
    std::string names_;
};

FakeHome::Serve FakeHome::slot(const std::string& bytes, Tamper tamper) {
    return [bytes, tamper](FakeHome& home, int fd) {
        const std::string request = take_message(fd);
        if (request.empty()) return;
        const std::string_view body = std::string_view(request).substr(agent::LENGTH_BYTES);
        const std::uint32_t pieces = fetch_pieces(bytes.size());
        const std::string token = pieces > 1 ? TOKEN : "";
        const auto chunk = [&](std::uint64_t k) {
            const PieceRange range = fetch_chunk(bytes.size(), k);
            return std::string_view(bytes).substr(range.offset, range.length);
        };
        std::uint64_t k = 0;
        if (const auto name = parse_fetch_request(body)) {
            home.note_name(*name);
            k = 0;
        } else if (const auto piece = parse_fetch_piece(body); piece && piece->token == token) {
            k = piece->index;
        } else {
            return;
        }
        for (const std::uint64_t count = std::max<std::uint64_t>(1, fetch_chunk_count(bytes.size())); k < count;
             k += pieces) {
            std::string message = k == 0 ? fetch_answer_message(bytes.size(), pieces, token, chunk(0))
                                         : piece_bytes_message(chunk(k));
            std::optional<std::string> sent = tamper ? tamper(k, std::move(message)) : std::move(message);
            if (!sent || !say(fd, *sent)) return;
        }
        wait_gone(fd);
    };
}

// A home that answers the request with `answer` and then says nothing.
FakeHome::Serve answering(const std::string& answer) {
    return [answer](FakeHome&, int fd) {
        if (take_message(fd).empty()) return;
        say(fd, answer);
        wait_gone(fd);
    };
}

// What of an ssh session the program sees.
struct Session {
    bool connection = true;
    bool agent = true;
};

class Fetch : public BlackBox {
protected:
    std::string socket() { return sb().scratch("home.sock"); }

    Outcome vellfetch(const std::vector<std::string>& args, Session session = {}, Invocation extra = {},
                      const std::string& program = "vellfetch") {
        extra.program = program;
        extra.args = args;
        extra.child_setup = [socket = socket(), session, setup = extra.child_setup] {
            if (session.connection) ::setenv("SSH_CONNECTION", "127.0.0.1 40000 127.0.0.1 22", 1);
            else ::unsetenv("SSH_CONNECTION");
            if (session.agent) ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
            else ::unsetenv("SSH_AUTH_SOCK");
            if (setup) setup();
        };
        return sb().run(extra);
    }
};

// What a pty shows of the program's standard output, raw, read while it runs.
struct PtyOutput {
    int master = -1, slave = -1;
    std::string seen;
    std::thread reader;

    PtyOutput() {
        if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios raw{};
        ::tcgetattr(slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave, TCSANOW, &raw);
        reader = std::thread([this] {
            char chunk[65536];
            for (ssize_t got; (got = ::read(master, chunk, sizeof chunk)) > 0;) seen.append(chunk, static_cast<std::size_t>(got));
        });
    }
    // Once the program has ended: the reader ends when no slave is left open.
    std::string finish() {
        ::close(slave);
        reader.join();
        ::close(master);
        return seen;
    }
};

}  // namespace

// Any bytes and any size, as they are at home: a NUL inside, 10 MiB of
// random bytes over 64 connections, an empty slot; into a pipe and onto a
// terminal.
TEST_F(Fetch, WritesTheHomeSlotByteForByte) {
    const struct {
        const char* what;
        std::string bytes;
        int connections;
    } cases[] = {
        {"3 bytes with a NUL", std::string("a\0b", 3), 1},
        {"10 MiB of random bytes", random_bytes(10 << 20, 39), 64},
        {"an empty slot", "", 1},
    };
    for (const auto& c : cases) {
        for (const bool tty : {false, true}) {
            FakeHome fake(socket(), FakeHome::slot(c.bytes));
            std::optional<PtyOutput> pty;
            Invocation on;
            if (tty) {
                pty.emplace();
                on.child_setup = [slave = pty->slave] { ::dup2(slave, 1); };
            }
            const Outcome fetched = vellfetch({"x"}, {}, on);
            const std::string out = tty ? pty->finish() : fetched.out;
            EXPECT_EQ(fetched.status, 0) << c.what << (tty ? " on a tty" : "") << ": " << fetched.err;
            EXPECT_EQ(fetched.err, "") << c.what;
            EXPECT_TRUE(out == c.bytes) << c.what << (tty ? " on a tty" : "") << ": " << out.size() << " bytes";
            EXPECT_EQ(fake.connections(), c.connections) << c.what;
            EXPECT_EQ(fake.names(), "x;") << c.what;
        }
    }
}

// Each way of having no reading channel home is one line with the prefix
// the recipes look for, status 1, and nothing on standard output.
TEST_F(Fetch, NoReadingChannelIsOneLineWithItsPrefix) {
    FakeHome agent(socket(), answering(agent_message(agent::FAILURE)));
    const struct {
        const char* what;
        Session session;
        std::string socket;
        std::string err;
    } cases[] = {
        {"an agent that does not serve reads", {}, socket(),
         NO_CHANNEL + "der Agent hinter SSH_AUTH_SOCK (" + socket() +
             ") lässt nicht lesen; für diesen Rechner ist zu Hause kein Lesekanal eingerichtet.\n"},
        {"no SSH_CONNECTION", {.connection = false}, socket(),
         NO_CHANNEL + "diese Sitzung kam nicht über ssh (SSH_CONNECTION ist nicht gesetzt).\n"},
        {"no SSH_AUTH_SOCK", {.agent = false}, socket(),
         NO_CHANNEL + "ssh hat dieser Sitzung keinen Agenten weitergeleitet (SSH_AUTH_SOCK ist nicht gesetzt).\n"},
        {"a socket that is gone", {}, sb().scratch("gone.sock"),
         NO_CHANNEL + "der Socket aus SSH_AUTH_SOCK (" + sb().scratch("gone.sock") +
             ") ist nicht erreichbar: No such file or directory (os error 2)\n"},
    };
    for (const auto& c : cases) {
        Invocation on;
        on.child_setup = [path = c.socket] { ::setenv("SSH_AUTH_SOCK", path.c_str(), 1); };
        if (!c.session.agent) on.child_setup = {};
        const Outcome fetched = vellfetch({"x"}, c.session, on);
        EXPECT_EQ(fetched.status, 1) << c.what;
        EXPECT_EQ(fetched.err, c.err) << c.what;
        EXPECT_EQ(fetched.out, "") << c.what;
    }
    EXPECT_EQ(agent.connections(), 1);
}

// A refused name is refused before any connection, with status 2; home's
// refusal is home's reason, controls in caret form, status 1.
TEST_F(Fetch, RefusalsHereAndAtHome) {
    const std::string missing = "Die Ablage 'x' ist nicht vorhanden (Verzeichnis: /run/user/1000/vellcopy).\x1b[2J";
    FakeHome home(socket(), answering(push_refusal_message(missing)));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"../x"}, {"x", "y"}, {""}}) {
        const Outcome refused = vellfetch(args);
        EXPECT_EQ(refused.status, 2) << args[0];
        EXPECT_TRUE(refused.err.starts_with("fetch: ")) << refused.err;
    }
    EXPECT_EQ(home.connections(), 0);
    const Outcome fetched = vellfetch({"x"});
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.err, "fetch: Die Ablage 'x' ist nicht vorhanden (Verzeichnis: /run/user/1000/vellcopy).^[[2J\n");
    EXPECT_EQ(fetched.out, "");
}

// A home that breaks the wire anywhere gets one line and status 1, and the
// output is never passed off as the whole slot.
TEST_F(Fetch, HostileAnswersAreOneLineAndNeverComplete) {
    const std::string bytes = random_bytes(300000, 41);  // chunks 0, 1, 2 on connections 0, 1, 2
    constexpr std::size_t C = agent::FETCH_CHUNK;
    const std::string garbled_before = "fetch: Die Antwort über SSH_AUTH_SOCK ist unverständlich; die Ablage 'x' wurde "
                                       "nicht geholt.\n";
    const std::string garbled_after = "fetch: Die Antwort über SSH_AUTH_SOCK ist unverständlich; von der Ablage 'x' "
                                      "wurden nur " + std::to_string(C) + " von 300000 Bytes ausgegeben.\n";
    const auto at = [](std::uint64_t which, std::function<std::optional<std::string>(std::string)> change) -> Tamper {
        return [which, change](std::uint64_t k, std::string message) -> std::optional<std::string> {
            return k == which ? change(std::move(message)) : message;
        };
    };
    const struct {
        const char* what;
        std::string slot;
        Tamper tamper;
        std::string err;
    } cases[] = {
        {"an inconsistent answer", bytes,
         at(0, [&](std::string) { return fetch_answer_message(300000, 2, TOKEN, bytes.substr(0, C)); }),
         garbled_before},
        {"a length past the largest message", bytes, at(0, [](std::string) { return std::string("\x7f\xff\xff\xff", 4); }),
         garbled_before},
        {"a chunk too long", bytes, at(1, [&](std::string) { return piece_bytes_message(bytes.substr(C, C + 1)); }),
         garbled_after},
        {"a chunk too short", bytes, at(1, [&](std::string) { return piece_bytes_message(bytes.substr(C, 100)); }),
         garbled_after},
        {"a message that is no bytes", bytes, at(1, [](std::string) { return agent_message(agent::SUCCESS); }),
         garbled_after},
        {"a connection that ends early", bytes, at(2, [](std::string) { return std::nullopt; }),
         "fetch: Die Verbindung über SSH_AUTH_SOCK endete vorzeitig; von der Ablage 'x' wurden nur " +
             std::to_string(2 * C) + " von 300000 Bytes ausgegeben.\n"},
        {"a further connection refused", bytes,
         at(1, [](std::string) { return push_refusal_message("Der Empfänger bedient schon 128 Verbindungen."); }),
         "fetch: Zu Hause wurde der Rest der Ablage 'x' verweigert (" + std::to_string(C) +
             " von 300000 Bytes ausgegeben): Der Empfänger bedient schon 128 Verbindungen.\n"},
        {"bytes after the last chunk", "abc", at(0, [](std::string message) { return message + "more"; }),
         "fetch: Nach der Ablage 'x' kam über SSH_AUTH_SOCK noch mehr; die Antwort ist unverständlich.\n"},
    };
    for (const auto& c : cases) {
        FakeHome fake(socket(), FakeHome::slot(c.slot, c.tamper));
        const Outcome fetched = vellfetch({"x"});
        EXPECT_EQ(fetched.status, 1) << c.what;
        EXPECT_EQ(fetched.err, c.err) << c.what;
        EXPECT_TRUE(c.slot.starts_with(fetched.out)) << c.what;
    }
}

// A socket of another uid is none of this session's: refused after the
// connect, before a request is sent.
TEST_F(Fetch, ASocketOfAnotherUidIsRefused) {
    if (!can_switch_uid()) return;
    FakeHome fake(socket(), FakeHome::slot("secret"));
    const Outcome fetched = vellfetch({"x"}, {}, {.uid = OTHER_UID});
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.err, "fetch: Der Socket aus SSH_AUTH_SOCK (" + socket() + ") wird von Benutzer-ID " +
                               std::to_string(::geteuid()) + " bedient, nicht von der aktuellen Benutzer-ID " +
                               std::to_string(OTHER_UID) + "; die Ablage 'x' wurde nicht geholt.\n");
    EXPECT_EQ(fetched.out, "");
    EXPECT_EQ(fake.names(), "");
}

// A home that takes the request and never answers holds vellfetch for
// the 10 s of its first answer, no longer.
TEST_F(Fetch, AHomeThatNeverAnswersEndsAtTheBound) {
    FakeHome home(socket(), answering(""));
    const auto start = std::chrono::steady_clock::now();
    const Outcome fetched = vellfetch({"x"});
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.err, "fetch: Der Empfänger hinter SSH_AUTH_SOCK hat nicht innerhalb von 10 s geantwortet; die "
                           "Ablage 'x' wurde nicht geholt.\n");
    EXPECT_GT(took, 9.5);
    EXPECT_LT(took, 14.0);
}

// A reader that went away is said as vellpaste says it, status 1.
TEST_F(Fetch, AGoneReaderIsVellpastesWriteFailure) {
    FakeHome fake(socket(), FakeHome::slot(random_bytes(1 << 20, 43)));
    ASSERT_EQ(sb().copy("x", random_bytes(1 << 20, 43)).status, 0);
    const auto no_reader = [] {
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(126);
        ::dup2(ends[1], 1);
        ::close(ends[0]);
        ::close(ends[1]);
    };
    const Outcome fetched = vellfetch({"x"}, {}, {.child_setup = no_reader});
    const Outcome pasted = sb().run({.program = "vellpaste", .args = {"x"}, .child_setup = no_reader});
    EXPECT_EQ(fetched.status, 1);
    EXPECT_EQ(fetched.err, "fetch: Daten konnten nicht geschrieben werden: Broken pipe (os error 32)\n");
    EXPECT_EQ(pasted.err, "paste: Daten konnten nicht geschrieben werden: Broken pipe (os error 32)\n");
}

// Under valgrind's memcheck, a whole fetch over three connections, one cut
// off by a hostile home, and one with no channel: no invalid access, no
// uninitialised use, no leak.
TEST_F(Fetch, MemcheckFindsNothing) {
#ifndef VELLFETCH_DYNAMIC_BIN
    GTEST_SKIP() << "no dynamically linked build (sanitized tree)";
#endif
    if (::access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    if (!native("valgrind runs programs of its own architecture only")) return;
    const std::string bytes = random_bytes(300000, 47);
    const struct {
        const char* what;
        Tamper tamper;
        Session session;
        int status;
    } cases[] = {
        {"a whole fetch", {}, {}, 0},
        {"a chunk too short", [](std::uint64_t k, std::string message) -> std::optional<std::string> {
             return k == 2 ? piece_bytes_message("short") : message;
         }, {}, 1},
        {"no channel", {}, {.agent = false}, 1},
    };
    for (const auto& c : cases) {
        FakeHome fake(socket(), FakeHome::slot(bytes, c.tamper));
        const std::string log = sb().scratch("memcheck.log");
        Invocation inv{.wrapper = {"valgrind", "-q", "--tool=memcheck", "--leak-check=full",
                                   "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                                   "--log-file=" + log}};
        const Outcome fetched = vellfetch({"x"}, c.session, inv, "vellfetch-dynamic");
        EXPECT_EQ(fetched.status, c.status) << c.what << ": " << fetched.err;
        EXPECT_EQ(read_file(log), "") << c.what;
        EXPECT_TRUE(c.status != 0 || fetched.out == bytes) << c.what;
    }
}

namespace {

// The real receiver, run by hand in the sandbox: vellfetch reads through
// its reading sockets only.
class FetchFromReceiver : public Receiver {
protected:
    Outcome vellfetch(const std::string& name, const std::string& through) {
        return sb().run({.program = "vellfetch", .args = {name}, .child_setup = [socket = socket(through)] {
                             ::setenv("SSH_CONNECTION", "127.0.0.1 40000 127.0.0.1 22", 1);
                             ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
                         }});
    }
};

}  // namespace

TEST_F(FetchFromReceiver, ReadsThroughTheReadingSocketsOnly) {
    const std::string big = random_bytes(10 << 20, 45);
    ASSERT_EQ(sb().copy("small", std::string("a\0b", 3)).status, 0);
    ASSERT_EQ(sb().copy("big", big).status, 0);
    ASSERT_EQ(sb().copy("empty", "").status, 0);
    for (const std::string through : {"fetch", "fetch-agent"}) {
        for (const auto& [name, bytes] : {std::pair<std::string, std::string>{"small", std::string("a\0b", 3)},
                                          {"big", big}, {"empty", ""}}) {
            const Outcome fetched = vellfetch(name, through);
            EXPECT_EQ(fetched.status, 0) << through << " " << name << ": " << fetched.err;
            EXPECT_TRUE(fetched.out == bytes) << through << " " << name << ": " << fetched.out.size() << " bytes";
        }
        // vellpaste's own line for a slot that is not there.
        const Outcome missing = vellfetch("missing", through);
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, "fetch: " + sb().paste("missing").err.substr(std::string("paste: ").size()));
    }
    for (const std::string through : {"push", "agent"}) {
        const Outcome fetched = vellfetch("small", through);
        EXPECT_EQ(fetched.status, 1) << through;
        EXPECT_EQ(fetched.err, NO_CHANNEL + "der Agent hinter SSH_AUTH_SOCK (" + socket(through) +
                                   ") lässt nicht lesen; für diesen Rechner ist zu Hause kein Lesekanal eingerichtet.\n");
        EXPECT_EQ(fetched.out, "");
    }
}
