// vellfetch on a remote host reads a slot of the machine the user sits at,
// between the two hosts of remote_fixture.hpp: only where the host's own
// section has the reading line, never through the push line every host
// gets, and never for another account.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>

#include "remote_fixture.hpp"

using namespace bb;
using namespace remote_hosts;

namespace {

// The line for a host the user trusts, in its own Host section; and the
// sockets that serve reads.
constexpr char READING_LINE[] = "ForwardAgent /run/user/%i/vellcopy-receiver/fetch";
const std::string READING = "/run/user/0/vellcopy-receiver/fetch";
const std::string READING_RELAY = "/run/user/0/vellcopy-receiver/fetch-agent";

constexpr char NO_CHANNEL[] = "fetch: Kein Lesekanal nach Hause: ";
constexpr char NOT_READABLE[] = ") lässt nicht lesen; für diesen Rechner ist zu Hause kein Lesekanal eingerichtet.\n";

std::string fetch_request(const std::string& name) { return message(27, sized("fetch@vellcopy") + sized(name)); }

bool one_line(const std::string& text) { return !text.empty() && text.find('\n') == text.size() - 1; }

class RemoteFetch : public Remote {
protected:
    void SetUp() override {
        Remote::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_file(dir_ + "/fetch_config", read_file(dir_ + "/plain_config") + "  " + READING_LINE + "\n", 0644);
    }
    void TearDown() override {
        receiver_.stop();
        if (store_mounted_) ::umount2(sb().store_dir().c_str(), MNT_DETACH);
        Remote::TearDown();
    }

    // `vellfetch` and its words (a redirection, say) on the remote host.
    Outcome fetch(const std::string& words, const std::string& config = "fetch_config",
                  const std::string& options = "-T") {
        return ssh(remote("vellfetch") + " " + words, options, KEYLESS, config);
    }

    // The local store on a tmpfs where every read of a file moves its
    // atime, whatever the machine's own mounts do; the receiver started
    // afresh on it.
    void store_on_strictatime(const std::vector<std::pair<std::string, std::string>>& env) {
        ::mkdir(sb().store_dir().c_str(), 0700);
        ASSERT_EQ(::mount("tmpfs", sb().store_dir().c_str(), "tmpfs", MS_STRICTATIME | MS_NOSUID | MS_NODEV,
                          "size=16m,mode=0700"),
                  0)
            << std::strerror(errno);
        store_mounted_ = true;
        start_receiver(env);
    }
    timespec atime(const std::string& name) {
        struct stat status {};
        EXPECT_EQ(::stat(sb().slot_path(name).c_str(), &status), 0) << name;
        return status.st_atim;
    }

    // Whether the receiver has the local slot open: a fetch of it is going.
    bool reading(const std::string& name) {
        namespace fs = std::filesystem;
        std::error_code ignored;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(receiver_.pid) + "/fd", ignored)) {
            if (fs::read_symlink(fd.path(), ignored) == sb().slot_path(name)) return true;
        }
        return false;
    }

    bool store_mounted_ = false;
};

bool same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The laptop's slot, byte for byte, on the remote side: 3 bytes with a
// NUL, 10 MiB of random bytes, an empty slot, to ssh's standard output
// without a terminal and to a file with one; the remote host's own slot
// of the same name is not what comes. A slot missing at home is
// vellpaste's line for it.
TEST_F(RemoteFetch, WritesTheLaptopsSlotWithAndWithoutTerminal) {
    const struct {
        const char* name;
        std::string bytes;
    } slots[] = {{"small", std::string("a\0b", 3)}, {"random", random_bytes(10 << 20, 40)}, {"empty", ""}};
    for (const auto& slot : slots) ASSERT_EQ(sb().copy(slot.name, slot.bytes).status, 0) << slot.name;
    remote_slot("small", "the remote host's own");
    const struct {
        const char* options;
        bool to_file;
    } ways[] = {{"-T", false}, {"-tt", true}};
    for (const auto& way : ways) {
        for (const auto& slot : slots) {
            const std::string file = sb().scratch(std::string("fetched-") + slot.name);
            ::unlink(file.c_str());
            const Outcome fetched = fetch(slot.name + (way.to_file ? " > " + shell_quote(file) : std::string()),
                                          "fetch_config", way.options);
            EXPECT_EQ(fetched.status, 0) << way.options << " " << slot.name << ": " << fetched.err;
            EXPECT_EQ(fetched.err, "") << way.options << " " << slot.name;
            const std::string got = !way.to_file ? fetched.out : exists(file) ? read_file(file) : "<none>";
            EXPECT_TRUE(got == slot.bytes) << way.options << " " << slot.name << ": " << dump(got);
            if (way.to_file) {
                EXPECT_EQ(fetched.out, "") << way.options << " " << slot.name;
            }
        }
    }
    const Outcome missing = fetch("nope");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    const Outcome pasted = sb().paste("nope");
    ASSERT_TRUE(pasted.err.starts_with("paste: ")) << pasted.err;
    EXPECT_EQ(missing.err, "fetch: " + pasted.err.substr(7));
}

// A host with only the push line, with the user's own agent relayed, or
// with no forward at all, gets one line and status 1, the same for a slot
// there and one not; at home no slot is read (its atime stays, in a store
// where any read would move it), as the reading line then shows it would.
TEST_F(RemoteFetch, WithoutTheReadingLineOneLineAndNoSlotRead) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0) GTEST_SKIP() << "ssh-agent is not installed";
    Background agent;
    const std::string own_agent = agent_with_user_key(agent);
    ASSERT_FALSE(own_agent.empty());
    store_on_strictatime({{"SSH_AUTH_SOCK", own_agent}});
    ASSERT_EQ(sb().copy("x", "the laptop's").status, 0);
    const timespec before = atime("x");
    const struct {
        const char* what;
        std::string options;
        std::string agent;
        std::string config;
        std::string ending;  // after the socket's path, where there is one
    } ways[] = {
        {"the push line", "-T", KEYLESS, "ssh_config", NOT_READABLE},
        {"the own agent relayed", "-T -o ForwardAgent=" + RELAYING, own_agent, "plain_config", NOT_READABLE},
        {"no forward", "-T", KEYLESS, "plain_config",
         "ssh hat dieser Sitzung keinen Agenten weitergeleitet (SSH_AUTH_SOCK ist nicht gesetzt).\n"},
    };
    for (const auto& way : ways) {
        std::string lines[2];
        for (const std::string name : {"x", "nope"}) {
            const Outcome fetched = ssh(remote("vellfetch") + " " + name, way.options, way.agent, way.config);
            EXPECT_EQ(fetched.status, 1) << way.what << " " << name;
            EXPECT_EQ(fetched.out, "") << way.what << " " << name;
            EXPECT_TRUE(one_line(fetched.err) && fetched.err.starts_with(NO_CHANNEL) && fetched.err.ends_with(way.ending))
                << way.what << " " << name << ": " << fetched.err;
            // The socket's path differs from session to session.
            const auto path = fetched.err.find(" (/");
            lines[name == "nope"] = path == std::string::npos ? fetched.err : fetched.err.substr(0, path) + way.ending;
        }
        EXPECT_EQ(lines[0], lines[1]) << way.what;
    }
    EXPECT_TRUE(same(atime("x"), before)) << "a slot was read";
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"x"});
    const Outcome read = fetch("x");
    EXPECT_EQ(read.out, "the laptop's") << read.err;
    EXPECT_FALSE(same(atime("x"), before)) << "the store does not show reads";
    agent.stop();
}

// A host the user forwards the own agent to reads through the relaying
// reading socket, and has the user's keys there as well.
TEST_F(RemoteFetch, TheRelayingReadingSocketKeepsTheOwnAgent) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0) GTEST_SKIP() << "ssh-agent is not installed";
    Background agent;
    const std::string own_agent = agent_with_user_key(agent);
    ASSERT_FALSE(own_agent.empty());
    start_receiver({{"SSH_AUTH_SOCK", own_agent}});
    ASSERT_EQ(sb().copy("x", "through the relay").status, 0);
    const std::string options = "-T -o ForwardAgent=" + READING_RELAY;
    const Outcome listed = ssh("ssh-add -L", options, own_agent, "plain_config");
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, read_file(dir_ + "/user_key.pub"));
    const Outcome fetched = ssh(remote("vellfetch") + " x", options, own_agent, "plain_config");
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "through the relay");
    agent.stop();
}

// A third account reaches nothing: at home it connects to no socket of the
// receiver's, on the remote host to no socket of the remote user's
// sessions, the reading channel among them; the two users themselves are
// served there.
TEST_F(RemoteFetch, NoOtherAccountReadsOnEitherHost) {
    ASSERT_EQ(sb().copy("x", "secret").status, 0);
    const std::string answer = message(6, u64(6) + u32(1) + sized("") + sized("secret"));
    for (const std::string& socket : {KEYLESS, RELAYING, READING, READING_RELAY}) {
        const std::string said = talk(socket, fetch_request("x"), STRANGER_UID);
        EXPECT_TRUE(said.starts_with("refused: ")) << socket << ": " << dump(said);
    }
    EXPECT_EQ(talk(READING, fetch_request("x"), 0), answer);

    std::future<Outcome> session;
    const std::string channel = open_session(session, "reading", "", "fetch_config");
    const std::set<std::string> sockets = remote_user_sockets();
    EXPECT_TRUE(sockets.count(channel)) << channel;
    for (const std::string& socket : sockets) {
        const std::string said = talk(socket, fetch_request("x"), STRANGER_UID);
        EXPECT_TRUE(said.starts_with("refused: ")) << socket << ": " << dump(said);
    }
    EXPECT_EQ(talk(channel, fetch_request("x"), REMOTE_UID), answer);
    close_session(session, "reading");
}

// Neovim's "+p on the remote host puts the laptop's slot where the host
// may read, and the host's own slot where it has only the push line.
TEST_F(RemoteFetch, NeovimPutsTheLaptopsSlotWhereTheHostMayRead) {
    if (!needs("nvim")) return;
    ASSERT_EQ(sb().copy("default", "from the laptop\n").status, 0);
    remote_slot("default", "the remote host's own\n");
    write_file(sb().scratch("vellcopy.lua"), read_file(std::string(VELL_SOURCE_DIR) + "/integrations/vellcopy.lua"), 0644);
    write_file(sb().scratch("init.lua"), "dofile('" + sb().scratch("vellcopy.lua") + "')\n", 0644);
    write_file(sb().scratch("text"), "first\n", 0644);
    const std::string bin = std::filesystem::path(sb().binary("vellfetch")).parent_path();
    const struct {
        const char* config;
        std::string put;
    } hosts[] = {{"fetch_config", "from the laptop\n"}, {"ssh_config", "the remote host's own\n"}};
    for (const auto& host : hosts) {
        const std::string out = sb().scratch(std::string("out-") + host.config);
        const Outcome edited = ssh("cd " + shell_quote(sb().scratch("")) + " && PATH=" + shell_quote(bin) +
                                       ":$PATH timeout 30 nvim --headless -u init.lua -i NONE -c 'normal! \"+p' -c " +
                                       shell_quote("w! " + out) + " -c 'qa!' text",
                                   "-T", KEYLESS, host.config);
        EXPECT_EQ(edited.status, 0) << host.config << ": " << edited.err;
        EXPECT_EQ(exists(out) ? read_file(out) : "<none>", "first\n" + host.put) << host.config << ": " << edited.err;
    }
}

// On local -> remote -> far, with reading allowed for both, vellfetch on
// the far host reads the laptop's slot, never the slot of the host in
// between; where that host itself may not read, the far host hears that
// there is no reading channel.
TEST_F(RemoteFetch, ASecondHopReadsTheLaptopsSlot) {
    second_hop("  " + std::string(READING_LINE) + "\n");
    Background receiver;
    receiver_between(receiver);
    ASSERT_TRUE(wait_until([&] { return exists(sb().runtime_dir(REMOTE_UID) + "/vellcopy-receiver/fetch"); }));
    const std::string bytes = random_bytes(1 << 20, 41);
    ASSERT_EQ(sb().copy("x", bytes).status, 0);
    remote_slot("x", "the host in between's own");
    const std::string on_far = "ssh far " + shell_quote(remote("vellfetch") + " x");

    const Outcome fetched = ssh(on_far, "-T", KEYLESS, "fetch_config");
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.err, "");
    EXPECT_TRUE(fetched.out == bytes) << dump(fetched.out);

    const Outcome refused = ssh(on_far, "-T", KEYLESS, "ssh_config");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(one_line(refused.err) && refused.err.starts_with(NO_CHANNEL) && refused.err.ends_with(NOT_READABLE))
        << refused.err;
}

// A reader that stops reading (a pipe nobody reads, halfway through 64
// MiB) holds the receiver no longer than its stall bound of 30 s; another
// fetch and a push are served meanwhile. Once the pipe is read again,
// vellfetch ends with one line and status 1, its output cut short.
TEST_F(RemoteFetch, AReaderThatStopsReadingEndsAndTheReceiverServesOn) {
    const std::string big = random_bytes(64 << 20, 42);
    ASSERT_EQ(sb().copy("big", big).status, 0);
    ASSERT_EQ(sb().copy("small", "abc").status, 0);
    const std::string go = sb().scratch("go"), status = sb().scratch("status"), counted = sb().scratch("counted");
    std::future<Outcome> stalled = std::async(std::launch::async, [&] {
        return ssh("{ " + remote("vellfetch") + " big; echo $? > " + shell_quote(status) + "; } | { while [ ! -e " +
                       shell_quote(go) + " ]; do sleep 0.1; done; wc -c > " + shell_quote(counted) + "; }",
                   "-T", KEYLESS, "fetch_config");
    });
    ASSERT_TRUE(wait_until([&] { return reading("big"); }, 20000)) << "the fetch did not begin";
    const auto since = std::chrono::steady_clock::now();

    const Outcome other = fetch("small");
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "abc");
    remote_slot("pushed", "pushed meanwhile");
    const Outcome pushed = ssh(remote("vellterm") + " pushed");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(local_slot("pushed"), "pushed meanwhile");

    EXPECT_TRUE(wait_until([&] { return !reading("big"); }, 45000)) << "the receiver still serves the stalled fetch";
    std::cout << "[ MEASURED ] the receiver let go of a stalled fetch after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() << " s\n";
    write_file(go, "", 0644);
    ASSERT_EQ(stalled.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "vellfetch did not end";
    const Outcome ended = stalled.get();
    EXPECT_EQ(exists(status) ? read_file(status) : "<none>", "1\n");
    EXPECT_TRUE(one_line(ended.err) && ended.err.starts_with("fetch: ") && !ended.err.starts_with(NO_CHANNEL))
        << ended.err;
    EXPECT_LT(exists(counted) ? std::stoull(read_file(counted)) : 0, big.size());
    EXPECT_TRUE(receiver_serves());
    const Outcome whole = fetch("big");
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_TRUE(whole.out == big) << dump(whole.out);
}
