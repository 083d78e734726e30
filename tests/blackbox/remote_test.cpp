// vellterm on a remote host pushes a slot home through ssh: a real sshd on
// 127.0.0.1 with keys of its own and its defaults, a local user (this
// test, root) and a remote user of another uid, each with a store of its
// own, and the receiver run by hand as the local user.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <set>
#include <sstream>

#include "process_watch.hpp"
#include "sandbox.hpp"
#include "terminal.hpp"
#include "../support/delay_proxy.hpp"
#include "../support/local_port.hpp"
#include "../support/spawn.hpp"

using namespace bb;

namespace {

constexpr uid_t REMOTE_UID = OTHER_UID;
constexpr uid_t STRANGER_UID = OTHER_UID + 1;
constexpr uid_t FAR_UID = OTHER_UID + 2;
constexpr char REMOTE_USER[] = "vellcopy-remote";
constexpr char FAR_USER[] = "vellcopy-far";
// The bare forward, as an earlier install printed it for ~/.ssh/config:
// the cases about the push itself use it, with the keyless socket as the
// local user's agent; the cases about the printed lines take those from
// the install (printed_ssh_lines). And the sockets the receiver serves.
constexpr char FORWARD_LINE[] = "ForwardAgent /run/user/%i/vellcopy-receiver/push";
const std::string KEYLESS = "/run/user/0/vellcopy-receiver/push";
const std::string RELAYING = "/run/user/0/vellcopy-receiver/agent";

// Connects as `uid`, says `bytes`, and returns what came back until the
// other end closed or two seconds passed; "refused: ..." when the connect
// itself failed. The message is built before the fork.
std::string talk(const std::string& path, const std::string& bytes, uid_t uid, bool half_close = false) {
    int result[2];
    if (::pipe2(result, O_CLOEXEC) != 0) return "pipe failed";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(result[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const char* why = std::strerror(errno);
            static_cast<void>(::write(result[1], "refused: ", 9));
            static_cast<void>(::write(result[1], why, std::strlen(why)));
            ::_exit(0);
        }
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
        if (half_close) ::shutdown(fd, SHUT_WR);
        char chunk[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 2000) <= 0) break;
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            static_cast<void>(::write(result[1], chunk, static_cast<std::size_t>(got)));
        }
        ::_exit(0);
    }
    ::close(result[1]);
    std::string said;
    char chunk[4096];
    for (ssize_t got; (got = ::read(result[0], chunk, sizeof chunk)) > 0;) said.append(chunk, static_cast<std::size_t>(got));
    ::close(result[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return said;
}

std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}
std::string sized(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }
std::string message(char type, const std::string& payload) { return sized(std::string(1, type) + payload); }
// A push request, as vellterm sends it.
std::string push_request(const std::string& name, std::uint64_t size) {
    return message(27, sized("push@vellcopy") + sized(name) + u32(static_cast<std::uint32_t>(size >> 32)) +
                           u32(static_cast<std::uint32_t>(size)));
}

// A slot inside its request, as vellterm sends a small one.
std::string small_push(const std::string& name, const std::string& bytes) {
    return message(27, sized("push-small@vellcopy") + sized(name) + sized(bytes));
}

// The messages of a push spread over several connections.
std::string u64(std::uint64_t value) { return u32(static_cast<std::uint32_t>(value >> 32)) + u32(static_cast<std::uint32_t>(value)); }
std::string spread_push(const std::string& name, std::uint64_t size, std::uint32_t pieces) {
    return message(27, sized("push-spread@vellcopy") + sized(name) + u64(size) + u32(pieces));
}
std::string piece_start(const std::string& token, std::uint32_t index) {
    return message(27, sized("piece@vellcopy") + sized(token) + u32(index));
}
// `bytes` as the messages of a piece, 128 KiB each.
std::string piece_bytes(const std::string& bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size(); at += 128 << 10) {
        out += message(27, sized("bytes@vellcopy") + sized(bytes.substr(at, 128 << 10)));
    }
    return out;
}

// Started in the background with its standard error in a file; ended
// with SIGTERM, and reaped, at the end of the case.
struct Background {
    pid_t pid = -1;
    void stop() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!ends_within(pid, status, 5000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }
};

// Never with the test's own ssh agent or session: a case sets those itself.
pid_t start(const std::vector<std::string>& words, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& err_file, std::optional<uid_t> uid = std::nullopt) {
    return spawn({.words = words, .err = err_file, .unset = {"SSH_AUTH_SOCK", "SSH_CONNECTION"}, .env = env, .uid = uid});
}

std::string dump(const std::string& bytes) {
    std::ostringstream out;
    out << bytes.size() << " bytes";
    return out.str();
}

class Remote : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: sshd logs in another user only as root";
        for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
            if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        }
        if (!native("sshd runs the programs as the host does")) GTEST_SKIP();
        name_users();
        sb().make_runtime_dir(REMOTE_UID);
        home_ = sb().scratch("remote-home");
        ::mkdir(home_.c_str(), 0700);
        ASSERT_EQ(::chown(home_.c_str(), REMOTE_UID, REMOTE_UID), 0);
        dir_ = sb().scratch("sshd");
        ::mkdir(dir_.c_str(), 0755);
        for (const char* key : {"host_key", "user_key"}) {
            std::system(("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(dir_ + "/" + key) + " >/dev/null").c_str());
        }
        write_file(dir_ + "/authorized_keys", read_file(dir_ + "/user_key.pub"), 0644);
        port_ = free_local_port();
        // Only what a test sshd needs; the rest, StreamLocalBindUnlink and
        // agent forwarding among it, as sshd has it by default.
        write_file(dir_ + "/sshd_config",
                   "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + dir_ +
                       "/host_key\nAuthorizedKeysFile " + dir_ + "/authorized_keys\nPidFile " + dir_ +
                       "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                       "KbdInteractiveAuthentication no\n",
                   0644);
        ::mkdir("/run/sshd", 0755);
        sshd_.pid = start({"/usr/sbin/sshd", "-D", "-e", "-f", dir_ + "/sshd_config"}, {}, sb().scratch("sshd.log"));
        ASSERT_TRUE(wait_until([&] { return accepts_connections(port_); }, 10000)) << read_file(sb().scratch("sshd.log"));
        write_file(dir_ + "/ssh_config",
                   "Host remote\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " + REMOTE_USER +
                       "\n  IdentityFile " + dir_ + "/user_key\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                       "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n",
                   0644);
        // Without the printed line, as before the set-up.
        write_file(dir_ + "/plain_config", read_file(dir_ + "/ssh_config"), 0644);
        write_file(dir_ + "/ssh_config", read_file(dir_ + "/ssh_config") + "  " + FORWARD_LINE + "\n", 0644);
        start_receiver({});
    }

    void TearDown() override {
        receiver_.stop();
        sshd_.stop();
        if (bound_passwd_) ::umount2("/etc/passwd", MNT_DETACH);
        BlackBox::TearDown();
    }

    // sshd logs in users it finds in the password file, with a shell and
    // a home; the copy bound over it names them for this case only.
    void name_users() {
        std::string users = read_file("/etc/passwd");
        users += std::string(REMOTE_USER) + ":x:" + std::to_string(REMOTE_UID) + ":" + std::to_string(REMOTE_UID) +
                 "::" + sb().scratch("remote-home") + ":/bin/sh\n";
        users += std::string(FAR_USER) + ":x:" + std::to_string(FAR_UID) + ":" + std::to_string(FAR_UID) + "::" +
                 sb().scratch("far-home") + ":/bin/sh\n";
        users += "vellcopy-stranger:x:" + std::to_string(STRANGER_UID) + ":" + std::to_string(STRANGER_UID) +
                 "::/nonexistent:/usr/sbin/nologin\n";
        write_file(sb().scratch("passwd"), users, 0644);
        ASSERT_EQ(::mount(sb().scratch("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        bound_passwd_ = true;
    }

    void start_receiver(const std::vector<std::pair<std::string, std::string>>& env) {
        receiver_.stop();
        ::unlink(sb().scratch("receiver.log").c_str());
        receiver_.pid = start({program_file(VELLCOPY_RECEIVER_BIN)}, env, sb().scratch("receiver.log"));
        // It says where it listens once it does.
        ASSERT_TRUE(wait_until([&] { return exists(sb().scratch("receiver.log")) && read_file(sb().scratch("receiver.log")).find('\n') != std::string::npos; }))
            << "the receiver did not start";
    }

    // ssh to the remote user as the local user does, with the printed
    // lines in its configuration and, by default, the keyless agent as its
    // own; `options` come before the host.
    Outcome ssh(const std::string& remote_command, const std::string& options = "-T",
                const std::string& agent = KEYLESS, const std::string& config = "ssh_config") {
        const std::string line = "exec ssh -F " + shell_quote(dir_ + "/" + config) + " " + options + " remote " +
                                 shell_quote(remote_command);
        return sb().run({.program = "vellterm", .wrapper = {"/bin/sh", "-c", line}, .child_setup = [agent] {
                             ::unsetenv("SSH_CONNECTION");
                             ::unsetenv("TMUX");
                             ::unsetenv("STY");
                             if (agent.empty()) {
                                 ::unsetenv("SSH_AUTH_SOCK");
                             } else {
                                 ::setenv("SSH_AUTH_SOCK", agent.c_str(), 1);
                             }
                         },
                         .timeout_seconds = 60});
    }

    // What `make install` prints under its ~/.ssh/config heading, as the
    // user pastes it: the lines below the label, without their indent. The
    // install's own notes script prints them, so this is what it says.
    std::string printed_ssh_lines(const std::string& heading = "  Slots pushed home from ssh sessions") {
        const std::string notes = sb().scratch("install-notes.txt");
        const std::string command =
            "env -u DESTDIR cmake -DCMAKE_INSTALL_PREFIX=" + shell_quote(sb().scratch("prefix")) +
            " -DVELL_BINDIR=bin -DVELL_DATADIR=share -DVELL_ZSH_COMPLETION_DIR=share/zsh/site-functions"
            " -DVELL_DESKTOP_BRIDGE=OFF -P " + shell_quote(std::string(VELL_SOURCE_DIR) + "/cmake/install_notes.cmake") +
            " > " + shell_quote(notes) + " 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(notes);
        std::istringstream text(read_file(notes));
        std::string line, block;
        bool under = false;
        while (std::getline(text, line)) {
            if (line.starts_with("  ") && !line.starts_with("   ")) {
                under = line.starts_with(heading);
            } else if (under && line.starts_with("    ")) {
                block += line.substr(4) + "\n";
            }
        }
        return block;
    }
    // An ssh-agent of the case's own that holds the user's key: its socket,
    // or nothing when it could not be set up.
    std::string agent_with_user_key(Background& agent) {
        const std::string socket = sb().scratch("own-agent");
        agent.pid = start({"ssh-agent", "-D", "-a", socket}, {}, sb().scratch("agent.log"));
        if (!wait_until([&] { return exists(socket); })) return {};
        const std::string add = "SSH_AUTH_SOCK=" + shell_quote(socket) + " ssh-add -q " +
                                shell_quote(dir_ + "/user_key") + " 2>/dev/null";
        return std::system(add.c_str()) == 0 ? socket : std::string();
    }
    // The case's host, then the printed lines at the end, as the install
    // says to put them; `head` replaces the host's own lines.
    std::string with_printed_lines(const std::string& name, const std::string& head = "") {
        const std::string block = printed_ssh_lines();
        EXPECT_NE(block.find("IdentityAgent"), std::string::npos) << block;
        write_file(dir_ + "/" + name, (head.empty() ? read_file(dir_ + "/plain_config") : head) + block, 0644);
        return name;
    }

    // The far host for a second hop: the remote user's ~/.ssh/config names
    // it, then `forward` (lines for ~/.ssh/config of the remote user's own).
    void second_hop(const std::string& forward) {
        sb().make_runtime_dir(FAR_UID);
        const std::string far_home = sb().scratch("far-home");
        ::mkdir(far_home.c_str(), 0700);
        ASSERT_EQ(::chown(far_home.c_str(), FAR_UID, FAR_UID), 0);
        const std::string own_ssh = home_ + "/.ssh";
        ::mkdir(own_ssh.c_str(), 0700);
        write_file(own_ssh + "/key", read_file(dir_ + "/user_key"), 0600);
        write_file(own_ssh + "/config",
                   "Host far\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " + FAR_USER +
                       "\n  IdentityFile " + own_ssh + "/key\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                       "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n" + forward,
                   0600);
        for (const std::string& file : {own_ssh, own_ssh + "/key", own_ssh + "/config"}) {
            ASSERT_EQ(::chown(file.c_str(), REMOTE_UID, REMOTE_UID), 0);
        }
    }
    // The remote user's own install of the receiver, run by hand as that user.
    void receiver_between(Background& receiver) {
        const std::string between = sb().runtime_dir(REMOTE_UID) + "/vellcopy-receiver/push";
        if (!exists(sb().scratch("remote-receiver"))) {
            std::filesystem::copy_file(program_file(VELLCOPY_RECEIVER_BIN), sb().scratch("remote-receiver"));
            ::chmod(sb().scratch("remote-receiver").c_str(), 0755);
        }
        receiver.pid = start({sb().scratch("remote-receiver")}, {}, sb().scratch("remote-receiver.log"), REMOTE_UID);
        ASSERT_TRUE(wait_until([&] { return exists(between); })) << read_file(sb().scratch("remote-receiver.log"));
    }

    // A program of the remote user's own install.
    std::string remote(const std::string& program) { return shell_quote(sb().binary(program)); }

    // Stores a slot on the remote side, from a file the remote user reads.
    void remote_slot(const std::string& name, const std::string& bytes) {
        const std::string file = sb().scratch("remote-" + name);
        write_file(file, bytes, 0644);
        const Outcome stored = ssh(remote("vellcopy") + " " + name + " < " + shell_quote(file));
        ASSERT_EQ(stored.status, 0) << stored.err;
    }

    std::string local_slot(const std::string& name) {
        return exists(sb().slot_path(name)) ? read_file(sb().slot_path(name)) : "<none>";
    }

    bool receiver_serves() const { return receiver_.pid > 0 && ::waitpid(receiver_.pid, nullptr, WNOHANG) == 0; }

    // Every socket path that a process of the remote user's sessions
    // listens on: the descendants of this case's sshd, as that user.
    std::set<std::string> remote_user_sockets() const {
        namespace fs = std::filesystem;
        std::set<std::string> inodes;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string pid = entry.path().filename();
            if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
            struct stat status {};
            if (::stat(entry.path().c_str(), &status) != 0 || status.st_uid != REMOTE_UID) continue;
            if (!descends_from_sshd(std::stoi(pid))) continue;
            std::error_code ignored;
            for (const auto& fd : fs::directory_iterator(entry.path() / "fd", ignored)) {
                const std::string target = fs::read_symlink(fd.path(), ignored);
                if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
            }
        }
        std::set<std::string> paths;
        std::istringstream table(read_file("/proc/net/unix"));
        std::string line;
        std::getline(table, line);
        while (std::getline(table, line)) {
            std::istringstream fields(line);
            std::string slot, refs, protocol, flags, type, state, inode, path;
            fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
            if (!path.empty() && path[0] == '/' && inodes.count(inode)) paths.insert(path);
        }
        return paths;
    }

    bool descends_from_sshd(int pid) const {
        for (int depth = 0; pid > 1 && depth < 32; ++depth) {
            if (pid == sshd_.pid) return true;
            // A process may end while it is looked at.
            const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
            if (stat.rfind(')') == std::string::npos || stat.rfind(')') + 2 > stat.size()) return false;
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::string state;
            fields >> state >> pid;
        }
        return false;
    }

    // The agent socket of a remote session that stays open until its end
    // file exists, once that session is up. With `inside`, the session
    // runs that command as soon as its go file exists, and keeps its
    // status and standard error.
    std::string open_session(std::future<Outcome>& session, const std::string& tag, const std::string& inside = "") {
        const std::string where = sb().scratch("sock-" + tag);
        const auto wait_for = [](const std::string& file) {
            return "while [ ! -e " + shell_quote(file) + " ]; do sleep 0.02; done; ";
        };
        std::string script = "echo \"$SSH_AUTH_SOCK\" > " + shell_quote(where) + "; ";
        if (!inside.empty()) {
            script += wait_for(sb().scratch("go-" + tag)) + inside + " 2> " + shell_quote(sb().scratch("err-" + tag)) +
                      "; echo $? > " + shell_quote(sb().scratch("status-" + tag)) + "; ";
        }
        script += wait_for(sb().scratch("end-" + tag));
        session = std::async(std::launch::async, [this, script] { return ssh(script); });
        EXPECT_TRUE(wait_until([&] { return exists(where) && read_file(where).size() > 1; }, 20000));
        std::string path = exists(where) ? read_file(where) : "";
        if (!path.empty()) path.pop_back();
        return path;
    }
    void close_session(std::future<Outcome>& session, const std::string& tag) {
        write_file(sb().scratch("end-" + tag), "", 0644);
        const Outcome ended = session.get();
        EXPECT_EQ(ended.status, 0) << ended.err;
    }

    std::string home_;
    std::string dir_;
    int port_ = 0;
    bool bound_passwd_ = false;
    Background sshd_;
    Background receiver_;
};

}  // namespace

// Case 1: what the remote slot holds is what the local slot holds then,
// text or binary, with and without a remote terminal; nothing on the
// remote terminal and nothing on standard error.
TEST_F(Remote, PushesAnySizeAndAnyBytesWithAndWithoutTerminal) {
    const struct {
        const char* name;
        std::string bytes;
    } slots[] = {{"small", std::string("a\0b", 3)}, {"random", random_bytes(10 << 20, 30)}, {"empty", ""}};
    for (const auto& slot : slots) remote_slot(slot.name, slot.bytes);
    for (const char* options : {"-T", "-tt"}) {
        for (const auto& slot : slots) {
            ::unlink(sb().slot_path(slot.name).c_str());
            const Outcome pushed = ssh(remote("vellterm") + " " + slot.name, options);
            EXPECT_EQ(pushed.status, 0) << options << " " << slot.name << ": " << pushed.err << pushed.out;
            EXPECT_EQ(pushed.err, "") << options << " " << slot.name;
            // A terminal would see the sequence only if it went that way.
            EXPECT_EQ(pushed.out.find("\x1b]52"), std::string::npos) << options << " " << slot.name;
            EXPECT_TRUE(local_slot(slot.name) == slot.bytes)
                << options << " " << slot.name << ": " << dump(local_slot(slot.name));
        }
    }
    EXPECT_EQ(mode_of(sb().slot_path("random")) & 0777, 0600u);
}

// Cases 2 and 3: each session has a channel of its own, made and removed
// by sshd, so neither an ended session nor one still running is in the
// way of the next; sshd's StreamLocalBindUnlink stays as it is.
TEST_F(Remote, EverySessionPushesWhatEverOthersDid) {
    remote_slot("s", "first");
    Outcome first = ssh(remote("vellterm") + " s");
    ASSERT_EQ(first.status, 0) << first.err;
    remote_slot("s", "after the first ended");
    Outcome later = ssh(remote("vellterm") + " s");
    EXPECT_EQ(later.status, 0) << later.err;
    EXPECT_EQ(local_slot("s"), "after the first ended");

    remote_slot("one", "of session one");
    remote_slot("two", "of session two");
    remote_slot("three", "of session three");
    std::future<Outcome> one, two;
    const std::string socket_one = open_session(one, "one", remote("vellterm") + " one");
    const std::string socket_two = open_session(two, "two", remote("vellterm") + " two");
    EXPECT_NE(socket_one, socket_two);
    // Both sessions are open, and push at once, each through its own channel.
    for (const char* tag : {"one", "two"}) write_file(sb().scratch(std::string("go-") + tag), "", 0644);
    for (const char* tag : {"one", "two"}) {
        const std::string status = sb().scratch(std::string("status-") + tag);
        EXPECT_TRUE(wait_until([&] { return exists(status) && read_file(status).size() > 1; }, 20000)) << tag;
        EXPECT_EQ(read_file(status), "0\n") << tag << ": " << read_file(sb().scratch(std::string("err-") + tag));
    }
    EXPECT_EQ(local_slot("one"), "of session one");
    EXPECT_EQ(local_slot("two"), "of session two");
    close_session(one, "one");
    // The first session's socket goes with it.
    EXPECT_TRUE(wait_until([&] { return !exists(socket_one); }));
    const Outcome third = ssh(remote("vellterm") + " three");
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(local_slot("three"), "of session three");
    close_session(two, "two");
}

// Case 4: a third account on the remote host reaches no socket that the
// remote user's sessions listen on, the agent channel among them.
TEST_F(Remote, NoOtherAccountReachesTheChannel) {
    std::future<Outcome> session;
    const std::string channel = open_session(session, "open");
    const std::set<std::string> sockets = remote_user_sockets();
    EXPECT_TRUE(sockets.count(channel)) << channel;
    for (const std::string& socket : sockets) {
        const std::string said = talk(socket, push_request("stolen", 3) + "abc", STRANGER_UID);
        EXPECT_TRUE(said.starts_with("refused: ")) << socket << ": " << said;
    }
    // The remote user itself does get through, so the refusals are not
    // those of a channel that is not there.
    const std::string own = talk(channel, message(11, ""), REMOTE_UID);
    EXPECT_EQ(own, message(12, u32(0)));
    close_session(session, "open");
    EXPECT_EQ(local_slot("stolen"), "<none>");
}

// Case 5: what no vellterm sends changes no local slot, and the receiver
// goes on serving the next push.
TEST_F(Remote, GarbageChangesNothing) {
    ASSERT_EQ(sb().copy("kept", "local content").status, 0);
    std::future<Outcome> session;
    const std::string channel = open_session(session, "garbage");
    const std::string refusal_type(1, 28);
    const struct {
        const char* what;
        std::string bytes;
        bool refused;  // answered with a reason rather than cut off
    } cases[] = {
        {"random bytes", random_bytes(4096, 5), false},
        {"a stream cut off halfway", push_request("kept", 1000) + std::string(500, 'x'), false},
        {"a name the slot rules refuse", push_request("../kept", 3) + "abc", true},
        {"a name with a slash", push_request("a/b", 3) + "abc", true},
        {"an empty name", push_request("", 3) + "abc", true},
        {"an oversized header", u32(0xFFFFFFFFu) + std::string(1000, 'h'), false},
        {"a header longer than an agent takes", message(27, std::string(300 * 1024, 'h')), false},
        {"a push larger than the receiver holds", push_request("kept", std::uint64_t{1} << 40) + "abc", true},
        {"a push request with bytes missing", message(27, sized("push@vellcopy") + sized("kept")), false},
    };
    for (const auto& c : cases) {
        const std::string said = talk(channel, c.bytes, REMOTE_UID);
        if (c.refused) {
            EXPECT_GE(said.size(), 5u) << c.what;
            EXPECT_EQ(said.substr(0, 5).substr(std::min<std::size_t>(said.size(), 4)), refusal_type) << c.what;
        }
        EXPECT_EQ(local_slot("kept"), "local content") << c.what;
        EXPECT_TRUE(receiver_serves()) << c.what;
    }
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"kept"});
    close_session(session, "garbage");
    remote_slot("after", "still served");
    const Outcome pushed = ssh(remote("vellterm") + " after");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(local_slot("after"), "still served");
}

// A refusal at home is one line on the remote side, with status 1.
TEST_F(Remote, RefusalAtHomeIsOneLine) {
    remote_slot("full", "bytes that find no room");
    // The local store cannot take a slot: its folder is a file.
    ::rmdir(sb().store_dir().c_str());
    write_file(sb().store_dir(), "", 0600);
    const Outcome pushed = ssh(remote("vellterm") + " full");
    EXPECT_EQ(pushed.status, 1);
    EXPECT_EQ(pushed.err, "term: Der Empfänger auf dem lokalen Rechner hat die Ablage 'full' nicht gespeichert: " +
                              sb().store_dir() +
                              " existiert bereits, ist aber kein Verzeichnis. Aus Sicherheitsgründen wird es nicht "
                              "verwendet.\n");
    EXPECT_TRUE(receiver_serves());
}

// Case 6: without the forward, and with an agent of the user's own
// forwarded instead, vellterm does what it did before the push existed.
TEST_F(Remote, WithoutTheForwardAsBefore) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0) GTEST_SKIP() << "ssh-agent is not installed";
    remote_slot("s", "text for the terminal");
    const std::string agent_socket = sb().scratch("real-agent");
    Background agent;
    agent.pid = start({"ssh-agent", "-D", "-a", agent_socket}, {}, sb().scratch("agent.log"));
    ASSERT_TRUE(wait_until([&] { return exists(agent_socket); }));
    const struct {
        const char* what;
        std::string options;
        std::string agent;
        std::string config;
    } ways[] = {
        {"no forward", "", KEYLESS, "plain_config"},
        {"the forward turned off", "-o ForwardAgent=no", KEYLESS, "ssh_config"},
        {"no agent at all", "", "", "ssh_config"},
        {"the user's own agent", "-o ForwardAgent=yes", agent_socket, "plain_config"},
    };
    for (const auto& way : ways) {
        const Outcome plain = ssh(remote("vellterm") + " s", "-T " + way.options, way.agent, way.config);
        EXPECT_EQ(plain.status, 1) << way.what;
        EXPECT_EQ(plain.err, "term: Es gibt kein steuerndes Terminal (/dev/tty); nichts wurde gesendet.\n") << way.what;
        const Outcome terminal = ssh(remote("vellterm") + " s", "-tt " + way.options, way.agent, way.config);
        EXPECT_EQ(terminal.status, 0) << way.what << ": " << terminal.err;
        EXPECT_NE(terminal.out.find("\x1b]52;c;dGV4dCBmb3IgdGhlIHRlcm1pbmFs\x1b\\"), std::string::npos) << way.what;
        EXPECT_EQ(local_slot("s"), "<none>") << way.what;
    }
    agent.stop();
}

// The user's own agent reaches the remote side only through the socket
// that relays, and is then there as with ForwardAgent yes.
TEST_F(Remote, OwnAgentOnlyThroughTheRelayingSocket) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0) GTEST_SKIP() << "ssh-agent is not installed";
    Background agent;
    const std::string agent_socket = agent_with_user_key(agent);
    ASSERT_FALSE(agent_socket.empty());
    start_receiver({{"SSH_AUTH_SOCK", agent_socket}});
    const std::string key = read_file(dir_ + "/user_key.pub");
    const std::string listed = "ssh-add -L";

    const Outcome relayed = ssh(listed, "-T -o ForwardAgent=" + RELAYING, agent_socket);
    EXPECT_EQ(relayed.status, 0) << relayed.err;
    EXPECT_EQ(relayed.out, key);
    const Outcome keyless = ssh(listed, "-T", agent_socket);
    EXPECT_EQ(keyless.status, 1);
    EXPECT_EQ(keyless.out, "The agent has no identities.\n");

    remote_slot("r", "through the relay");
    const Outcome pushed = ssh(remote("vellterm") + " r", "-T -o ForwardAgent=" + RELAYING, agent_socket);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(local_slot("r"), "through the relay");
    agent.stop();
}

// Every line printed under the ~/.ssh/config heading is ssh config: ssh
// takes the block whole, says nothing about it, and the notes in it are
// comments (a bare note made ssh refuse the whole file, for every host).
TEST_F(Remote, PrintedSshLinesParse) {
    const std::string config = dir_ + "/" + with_printed_lines("printed_config");
    for (const char* agent : {"", "/nonexistent/agent"}) {
        const Outcome parsed = sb().run({.program = "vellterm",
                                         .wrapper = {"/bin/sh", "-c", "exec ssh -F " + shell_quote(config) + " -G remote true"},
                                         .child_setup = [agent] {
                                             if (*agent == '\0') ::unsetenv("SSH_AUTH_SOCK");
                                             else ::setenv("SSH_AUTH_SOCK", agent, 1);
                                         },
                                         .timeout_seconds = 30});
        EXPECT_EQ(parsed.status, 0) << agent << ": " << parsed.err;
        EXPECT_EQ(parsed.err, "") << agent;
        EXPECT_NE(parsed.out.find("forwardagent " + KEYLESS + "\n"), std::string::npos) << agent << ": " << parsed.out;
        // ssh's agent is the push socket only for a user without one.
        EXPECT_EQ(parsed.out.find("identityagent " + KEYLESS + "\n") != std::string::npos, *agent == '\0')
            << agent << ": " << parsed.out;
    }
    // The reading lines in the trusted host's own section, above the block:
    // that host alone gets the reading socket.
    const std::string reading = dir_ + "/reading_config";
    write_file(reading, read_file(dir_ + "/plain_config") + printed_ssh_lines("  Reading your local slots") +
                            printed_ssh_lines(), 0644);
    const std::string fetching = KEYLESS.substr(0, KEYLESS.rfind('/')) + "/fetch";
    for (const auto& [host, forwarded] : {std::pair{"remote", fetching}, std::pair{"elsewhere", KEYLESS}}) {
        const Outcome parsed = sb().run({.program = "vellterm",
                                         .wrapper = {"/bin/sh", "-c", "exec ssh -T -F " + shell_quote(reading) + " -G " + host + " true"},
                                         .timeout_seconds = 30});
        EXPECT_EQ(parsed.err, "") << host;
        EXPECT_NE(parsed.out.find("forwardagent " + forwarded + "\n"), std::string::npos) << host << ": " << parsed.out;
    }
}

// A user without an agent of their own (no SSH_AUTH_SOCK at all, as a
// console login, sway started from a tty or su - has it) pushes with the
// printed lines alone; with the receiver stopped, its socket gone, ssh
// says nothing, exits 0, and the session is as without the lines.
TEST_F(Remote, WithoutAnAgentThePrintedLinesPushAndAreSilentWithoutReceiver) {
    const std::string config = with_printed_lines("printed_config");
    remote_slot("s", "pushed without an agent");
    const Outcome pushed = ssh(remote("vellterm") + " s", "-T", "", config);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err, "");
    EXPECT_EQ(local_slot("s"), "pushed without an agent");

    receiver_.stop();
    ASSERT_FALSE(exists(KEYLESS));
    const std::string seen = "echo \"agent: ${SSH_AUTH_SOCK-none}\"";
    const Outcome plain = ssh(seen, "-T", "", "plain_config");
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, "agent: none\n");
    const Outcome quiet = ssh("true", "-T", "", config);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");
    const Outcome session = ssh(seen, "-T", "", config);
    EXPECT_EQ(session.out, plain.out);
    EXPECT_EQ(session.err, "");
    // The push finds no channel there and goes to the terminal, as before.
    const Outcome terminal = ssh(remote("vellterm") + " s", "-tt", "", config);
    EXPECT_EQ(terminal.status, 0) << terminal.err;
    EXPECT_NE(terminal.out.find("\x1b]52;c;"), std::string::npos);
}

// A user with an agent logs in with it, the printed lines in place: the
// only key there is is in that agent (the configuration names its public
// half, ssh finds no private one), with the receiver running and stopped.
// The remote side sees the keyless push socket, never that agent.
TEST_F(Remote, WithAnAgentThePrintedLinesKeepIt) {
    if (::access("/usr/bin/ssh-agent", X_OK) != 0) GTEST_SKIP() << "ssh-agent is not installed";
    Background agent;
    const std::string agent_socket = agent_with_user_key(agent);
    ASSERT_FALSE(agent_socket.empty());
    write_file(dir_ + "/agent_key.pub", read_file(dir_ + "/user_key.pub"), 0644);
    const std::string config = with_printed_lines(
        "agent_config", "Host remote\n  HostName 127.0.0.1\n  Port " + std::to_string(port_) + "\n  User " + REMOTE_USER +
                            "\n  IdentityFile " + dir_ + "/agent_key.pub\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                            "  UserKnownHostsFile /dev/null\n  BatchMode yes\n  LogLevel ERROR\n");
    // Without the agent, that configuration has no key to log in with.
    const Outcome keyless = ssh("true", "-T", "", config);
    EXPECT_EQ(keyless.status, 255) << keyless.err;

    remote_slot("a", "pushed beside the agent");
    const Outcome pushed = ssh(remote("vellterm") + " a", "-T", agent_socket, config);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err, "");
    EXPECT_EQ(local_slot("a"), "pushed beside the agent");
    const Outcome listed = ssh("ssh-add -L", "-T", agent_socket, config);
    EXPECT_EQ(listed.status, 1) << listed.err;
    EXPECT_EQ(listed.out, "The agent has no identities.\n");

    receiver_.stop();
    ASSERT_FALSE(exists(KEYLESS));
    const Outcome quiet = ssh("echo \"agent: ${SSH_AUTH_SOCK-none}\"", "-T", agent_socket, config);
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "agent: none\n");
    agent.stop();
}

// Case 7: SIGTERM in the middle of a push ends the receiver at once with
// status 0; the slot is as it was, no temporary file is left, nor its
// sockets.
TEST_F(Remote, ReceiverEndsOnSigtermAndLeavesNothing) {
    ASSERT_EQ(sb().copy("big", "old").status, 0);
    std::future<std::string> stalled = std::async(std::launch::async, [] {
        return talk(KEYLESS, push_request("big", 10 << 20) + std::string(1 << 20, 'p'), 0);
    });
    ::usleep(300000);
    ::kill(receiver_.pid, SIGTERM);
    int status = 0;
    const bool ended = ends_within(receiver_.pid, status, 1000);
    EXPECT_TRUE(ended);
    if (ended) receiver_.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    stalled.get();
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"big"});
    EXPECT_EQ(local_slot("big"), "old");
    EXPECT_FALSE(exists(KEYLESS));
    EXPECT_FALSE(exists(RELAYING));
}

// Run by hand, it takes over the sockets of one that was killed, and
// leaves those of one that runs alone.
TEST_F(Remote, ReceiverByHandOnceOnly) {
    const Outcome second = sb().run({.program = "vellterm",
                                     .wrapper = {"/bin/sh", "-c", "exec " + shell_quote(program_file(VELLCOPY_RECEIVER_BIN))},
                                     .timeout_seconds = 10});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "receiver: Unter " + KEYLESS + " nimmt bereits ein Empfänger Ablagen an.\n");
    EXPECT_TRUE(receiver_serves());

    ::kill(receiver_.pid, SIGKILL);
    ::waitpid(receiver_.pid, nullptr, 0);
    receiver_.pid = -1;
    ASSERT_TRUE(exists(KEYLESS));
    start_receiver({});
    EXPECT_NE(read_file(sb().scratch("receiver.log")).find("receiver: nimmt Ablagen an über " + KEYLESS), std::string::npos);
    remote_slot("s", "after a restart");
    const Outcome pushed = ssh(remote("vellterm") + " s");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(local_slot("s"), "after a restart");
}

// A push from a second hop (local -> remote -> far, each with the bare forward
// line and its own receiver) reaches the machine the user sits at; the
// receiver in between only passes it on.
TEST_F(Remote, PushFromASecondHopReachesHome) {
    second_hop("  " + std::string(FORWARD_LINE) + "\n");
    const std::string between = sb().runtime_dir(REMOTE_UID) + "/vellcopy-receiver/push";
    Background receiver;
    receiver_between(receiver);

    const std::string bytes = random_bytes(1 << 20, 7);
    write_file(sb().scratch("far-slot"), bytes, 0644);
    const auto on_far = [&](const std::string& command) { return "ssh far " + shell_quote(command); };
    const Outcome stored = ssh(on_far(remote("vellcopy") + " x < " + shell_quote(sb().scratch("far-slot"))));
    ASSERT_EQ(stored.status, 0) << stored.err;
    const Outcome pushed = ssh(on_far(remote("vellterm") + " x"));
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err, "");
    EXPECT_TRUE(local_slot("x") == bytes) << dump(local_slot("x"));
    EXPECT_FALSE(exists(sb().store_dir(REMOTE_UID) + "/x"));

    // Across a far link between the two hosts (a 50 ms round trip), a
    // large slot passes the host between in its pieces and arrives whole.
    {
        DelayProxy far_link(port_, 25);
        const std::string own_ssh = home_ + "/.ssh";
        std::string config = read_file(own_ssh + "/config");
        const std::string direct = "Port " + std::to_string(port_) + "\n";
        std::string farther = config;
        farther.replace(farther.find(direct), direct.size(), "Port " + std::to_string(far_link.port()) + "\n");
        farther.replace(farther.find("Host far\n"), 9, "Host farther\n");
        write_file(own_ssh + "/config", config + farther, 0600);
        const std::string large = random_bytes(10 << 20, 34);
        write_file(sb().scratch("far-large"), large, 0644);
        ASSERT_EQ(ssh(on_far(remote("vellcopy") + " y < " + shell_quote(sb().scratch("far-large")))).status, 0);
        const auto start = std::chrono::steady_clock::now();
        const Outcome relayed = ssh("ssh farther " + shell_quote(remote("vellterm") + " y"));
        std::cout << "[ MEASURED ] 10 MiB through a hop, 50 ms between the hosts: "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
        EXPECT_EQ(relayed.status, 0) << relayed.err;
        EXPECT_EQ(relayed.err, "");
        EXPECT_TRUE(local_slot("y") == large) << dump(local_slot("y"));
        EXPECT_FALSE(exists(sb().store_dir(REMOTE_UID) + "/y"));
        write_file(own_ssh + "/config", config, 0600);
    }

    // Where the session in between carries an ordinary agent instead, the
    // push gets as far home as that host.
    if (::access("/usr/bin/ssh-agent", X_OK) == 0) {
        const std::string agent_socket = sb().scratch("home-agent");
        Background agent;
        agent.pid = start({"ssh-agent", "-D", "-a", agent_socket}, {}, sb().scratch("agent.log"));
        ASSERT_TRUE(wait_until([&] { return exists(agent_socket); }));
        ::unlink(sb().slot_path("x").c_str());
        const Outcome halfway = ssh(on_far(remote("vellterm") + " x"), "-T -o ForwardAgent=yes", agent_socket, "plain_config");
        EXPECT_EQ(halfway.status, 0) << halfway.err;
        // Never silently elsewhere: the line names the host it landed on.
        EXPECT_TRUE(halfway.err.starts_with("term: Die Ablage 'x' liegt nun auf ") &&
                    halfway.err.ends_with(", nicht auf dem lokalen Rechner: von dort führt kein Weg weiter nach Hause.\n"))
            << halfway.err;
        EXPECT_TRUE(exists(sb().store_dir(REMOTE_UID) + "/x") && read_file(sb().store_dir(REMOTE_UID) + "/x") == bytes);
        EXPECT_EQ(local_slot("x"), "<none>");
        agent.stop();
    }

    // Without a receiver in between, ssh there says it has nothing to
    // forward, and the channel at the far end leads nowhere: never
    // silently elsewhere.
    receiver.stop();
    ::unlink(sb().slot_path("x").c_str());
    const Outcome unforwarded = ssh(on_far(remote("vellterm") + " x"));
    EXPECT_EQ(unforwarded.status, 1);
    EXPECT_EQ(unforwarded.err, "Cannot forward agent socket path \"" + between +
                                   "\": No such file or directory\r\n"
                                   "term: Die Verbindung über SSH_AUTH_SOCK endete ohne Antwort (die Weiterleitung "
                                   "nach Hause führt ins Leere); die Ablage 'x' wurde nicht gesendet.\n");
    EXPECT_EQ(local_slot("x"), "<none>");
}

// The printed lines on both ends of the hop in between, the local user
// without an agent: with a receiver there the push goes on home; without
// one, ssh there forwards nothing and says nothing, and vellterm on the
// far host does what it does without any forward.
TEST_F(Remote, PrintedLinesOnTheHopInBetween) {
    const std::string config = with_printed_lines("printed_config");
    second_hop(printed_ssh_lines());
    Background receiver;
    receiver_between(receiver);
    write_file(sb().scratch("far-slot"), "from the far host", 0644);
    const auto on_far = [&](const std::string& command) { return "ssh far " + shell_quote(command); };
    const Outcome stored = ssh(on_far(remote("vellcopy") + " x < " + shell_quote(sb().scratch("far-slot"))), "-T", "", config);
    ASSERT_EQ(stored.status, 0) << stored.err;
    const Outcome pushed = ssh(on_far(remote("vellterm") + " x"), "-T", "", config);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err, "");
    EXPECT_EQ(local_slot("x"), "from the far host");

    receiver.stop();
    ::unlink(sb().slot_path("x").c_str());
    const Outcome unforwarded = ssh(on_far(remote("vellterm") + " x"), "-T", "", config);
    EXPECT_EQ(unforwarded.status, 1);
    EXPECT_EQ(unforwarded.err, "term: Es gibt kein steuerndes Terminal (/dev/tty); nichts wurde gesendet.\n");
    EXPECT_EQ(local_slot("x"), "<none>");
}

// Across a far link, a 50 ms round trip through a proxy of the suite's
// own, a slot of 10 MiB (spread over several channels) and one of 3 bytes
// (inside its request) arrive byte for byte; with the user's own agent
// forwarded instead, a large slot still goes to the terminal, which
// says it is too large for it.
TEST_F(Remote, PushesArriveWholeAcrossAFarLink) {
    DelayProxy far(port_, 25);
    std::string config = read_file(dir_ + "/ssh_config");
    const std::string direct = "Port " + std::to_string(port_) + "\n";
    config.replace(config.find(direct), direct.size(), "Port " + std::to_string(far.port()) + "\n");
    write_file(dir_ + "/far_config", config, 0644);
    std::string plain = read_file(dir_ + "/plain_config");
    plain.replace(plain.find(direct), direct.size(), "Port " + std::to_string(far.port()) + "\n");
    write_file(dir_ + "/far_plain_config", plain, 0644);
    const struct {
        const char* name;
        std::string bytes;
    } slots[] = {{"tiny", "abc"}, {"large", random_bytes(10 << 20, 31)}};
    for (const auto& slot : slots) {
        remote_slot(slot.name, slot.bytes);
        const Outcome pushed = ssh(remote("vellterm") + " " + slot.name, "-T", KEYLESS, "far_config");
        EXPECT_EQ(pushed.status, 0) << slot.name << ": " << pushed.err;
        EXPECT_EQ(pushed.err, "") << slot.name;
        EXPECT_TRUE(local_slot(slot.name) == slot.bytes) << slot.name << ": " << dump(local_slot(slot.name));
    }
    if (::access("/usr/bin/ssh-agent", X_OK) != 0) return;
    const std::string agent_socket = sb().scratch("real-agent");
    Background agent;
    agent.pid = start({"ssh-agent", "-D", "-a", agent_socket}, {}, sb().scratch("agent.log"));
    ASSERT_TRUE(wait_until([&] { return exists(agent_socket); }));
    remote_slot("own", random_bytes(1 << 20, 32));
    const Outcome own = ssh(remote("vellterm") + " own", "-T -o ForwardAgent=yes", agent_socket, "far_plain_config");
    EXPECT_EQ(own.status, 1);
    EXPECT_EQ(own.err, "term: Die Ablage 'own' ist mit 1048576 Bytes zu groß für die Zwischenablage des Terminals "
                       "(höchstens 74991 Bytes); nichts wurde gesendet.\n");
    EXPECT_EQ(local_slot("own"), "<none>");
    agent.stop();
}

// Socket activation: the sockets the service manager holds start the
// receiver at the first connection, and stay the manager's.
TEST_F(Remote, StartedByItsSockets) {
    if (!on_path("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
    receiver_.stop();
    ASSERT_FALSE(exists(KEYLESS));
    ::mkdir((sb().runtime_dir(0) + "/vellcopy-receiver").c_str(), 0700);
    receiver_.pid = start({"systemd-socket-activate", "-l", KEYLESS, "-l", RELAYING, program_file(VELLCOPY_RECEIVER_BIN)},
                          {}, sb().scratch("activated.log"));
    ASSERT_TRUE(wait_until([&] { return exists(KEYLESS) && exists(RELAYING); }));
    remote_slot("s", "started by its sockets");
    for (const std::string& way : {std::string("-T"), "-T -o ForwardAgent=" + RELAYING}) {
        ::unlink(sb().slot_path("s").c_str());
        const Outcome pushed = ssh(remote("vellterm") + " s", way);
        EXPECT_EQ(pushed.status, 0) << way << ": " << pushed.err;
        EXPECT_EQ(local_slot("s"), "started by its sockets") << way;
    }
    EXPECT_NE(read_file(sb().scratch("activated.log")).find("receiver: nimmt Ablagen an über " + KEYLESS), std::string::npos)
        << read_file(sb().scratch("activated.log"));
    ::kill(receiver_.pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(ends_within(receiver_.pid, status, 1000));
    receiver_.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(exists(KEYLESS));
}

namespace {

// A listening socket of the test's own at `path`.
int listen_at(const std::string& path, int backlog) {
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(listener, backlog), 0);
    return listener;
}

// Reads `count` bytes, or what comes before the peer stops for 10 s.
std::string take(int peer, std::size_t count) {
    std::string taken;
    char chunk[4096];
    while (taken.size() < count) {
        pollfd ready{peer, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) break;
        const ssize_t got = ::read(peer, chunk, std::min(sizeof chunk, count - taken.size()));
        if (got <= 0) break;
        taken.append(chunk, static_cast<std::size_t>(got));
    }
    return taken;
}

// A receiver of the test's own at the end of SSH_AUTH_SOCK, whose one
// connection `serve` speaks on; it returns what it took from vellterm.
class PushAnswers : public BlackBox {
protected:
    using Serve = std::function<std::string(int peer)>;

    std::string socket() { return sb().scratch("agent.sock"); }
    std::string request_of(const std::string& name) {
        return push_request(name, read_file(sb().slot_path(name)).size());
    }

    // `serve` has the plain push: the slot inside its request is answered
    // first as a receiver that knows only the plain push answers it, as
    // an ordinary agent does; unless `small` serves the whole connection.
    Outcome push_with(const std::string& name, const Serve& serve, std::string& taken, bool small = false) {
        const int listener = listen_at(socket(), 1);
        const std::string small_request = small_push(name, read_file(sb().slot_path(name)));
        auto served = std::async(std::launch::async, [&] {
            pollfd incoming{listener, POLLIN, 0};
            if (::poll(&incoming, 1, 10000) != 1) return std::string("nobody connected");
            const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (!small) {
                if (take(peer, small_request.size()) != small_request) return std::string("no small push first");
                const std::string unknown = message(5, "");
                static_cast<void>(::send(peer, unknown.data(), unknown.size(), MSG_NOSIGNAL));
            }
            std::string got = serve(peer);
            ::close(peer);
            return got;
        });
        const Outcome pushed = vellterm(name);
        taken = served.get();
        ::close(listener);
        return pushed;
    }

    Outcome vellterm(const std::string& name) {
        return sb().run({.program = "vellterm", .args = {name}, .child_setup = [socket = socket()] {
                             ::setenv("SSH_CONNECTION", "127.0.0.1 1 127.0.0.1 22", 1);
                             ::setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
                             ::unsetenv("TMUX");
                             ::unsetenv("STY");
                         }});
    }

    // In turn for each step, takes its count of bytes, then says its
    // answers in one write, so that vellterm finds them all in one read;
    // then waits for vellterm to go.
    static Serve exchange(const std::vector<std::pair<std::size_t, std::string>>& steps) {
        return [steps](int peer) {
            std::string taken;
            for (const auto& [count, answers] : steps) {
                taken += take(peer, count);
                static_cast<void>(::send(peer, answers.data(), answers.size(), MSG_NOSIGNAL));
            }
            pollfd gone{peer, POLLIN, 0};
            static_cast<void>(::poll(&gone, 1, 10000));
            return taken;
        };
    }

    // The push request and the slot's bytes are taken, then `answers` said.
    Outcome push(const std::string& name, const std::string& answers) {
        const std::string expected = request_of(name) + read_file(sb().slot_path(name));
        std::string taken;
        const Outcome pushed = push_with(name, exchange({{expected.size(), answers}}), taken);
        EXPECT_EQ(taken, expected);
        return pushed;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// With nothing to wait for, the receiver's "go on" and its "stored" can
// come together; that is no garbled answer, but bytes after the last
// answer are.
TEST_F(PushAnswers, BothAnswersInOneReadAreTakenInTurn) {
    const std::string success = message(6, "");
    ASSERT_EQ(sb().copy("empty", "").status, 0);
    Outcome pushed = push("empty", success + success);
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(pushed.err, "");
    pushed = push("empty", success + success + success);
    EXPECT_EQ(pushed.status, 1);
    EXPECT_EQ(pushed.err, "term: Die Antwort über SSH_AUTH_SOCK ist unverständlich; die Ablage 'empty' wurde nicht "
                          "gesendet.\n");
}

// The last answer may name a host on the way that stored the push, as it
// has no channel further home: one line says where the slot is, status 0.
// A receiver that goes at once, or refuses, keeps its own line.
TEST_F(PushAnswers, EachEndOfAPushHasItsLine) {
    const std::string success = message(6, "");
    const std::string busy = "Der Empfänger nimmt gerade 32 Verbindungen an.";
    ASSERT_EQ(sb().copy("x", "far away").status, 0);
    const std::size_t request = request_of("x").size();
    const std::string whole = request_of("x") + "far away";
    const struct {
        const char* what;
        Serve serve;
        std::string taken;
        int status;
        std::string err;
    } cases[] = {
        {"stored on the way", exchange({{request, success}, {8, message(6, sized("hop-a\x1b[2J"))}}), whole, 0,
         "term: Die Ablage 'x' liegt nun auf hop-a^[[2J, nicht auf dem lokalen Rechner: von dort führt kein Weg "
         "weiter nach Hause.\n"},
        {"a host without its length", exchange({{request, success}, {8, message(6, "hop-a")}}), whole, 1,
         "term: Die Antwort über SSH_AUTH_SOCK ist unverständlich; die Ablage 'x' wurde nicht gesendet.\n"},
        {"a full receiver", exchange({{request, message(28, sized(busy))}}), request_of("x"), 1,
         "term: Der Empfänger auf dem lokalen Rechner hat die Ablage 'x' nicht gespeichert: " + busy + "\n"},
        {"closed at once", [](int) { return std::string(); }, "", 1,
         "term: Die Verbindung über SSH_AUTH_SOCK endete ohne Antwort (die Weiterleitung nach Hause führt ins "
         "Leere); die Ablage 'x' wurde nicht gesendet.\n"},
    };
    for (const auto& c : cases) {
        std::string taken;
        const Outcome pushed = push_with("x", c.serve, taken);
        EXPECT_EQ(pushed.status, c.status) << c.what;
        EXPECT_EQ(pushed.err, c.err) << c.what;
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

// A small slot goes inside its request, and the one answer to it is the
// last: stored, stored on the way, refused. An ordinary agent's failure
// to it, and then to the plain push, leaves it to the terminal.
TEST_F(PushAnswers, ASmallSlotIsOneRequestAndOneAnswer) {
    ASSERT_EQ(sb().copy("x", "far away").status, 0);
    const std::string request = small_push("x", "far away");
    const std::string failure = message(5, "");
    const struct {
        const char* what;
        std::vector<std::pair<std::size_t, std::string>> steps;
        std::string taken;
        int status;
        std::string err;
    } cases[] = {
        {"stored", {{request.size(), message(6, "")}}, request, 0, ""},
        {"stored on the way", {{request.size(), message(6, sized("hop-a"))}}, request, 0,
         "term: Die Ablage 'x' liegt nun auf hop-a, nicht auf dem lokalen Rechner: von dort führt kein Weg "
         "weiter nach Hause.\n"},
        {"refused", {{request.size(), message(28, sized("voll"))}}, request, 1,
         "term: Der Empfänger auf dem lokalen Rechner hat die Ablage 'x' nicht gespeichert: voll\n"},
        // On to the terminal, which this case has not.
        {"an ordinary agent", {{request.size(), failure}, {request_of("x").size(), failure}}, request + request_of("x"),
         1, "term: Es gibt kein steuerndes Terminal (/dev/tty); nichts wurde gesendet.\n"},
    };
    for (const auto& c : cases) {
        std::string taken;
        const Outcome pushed = push_with("x", exchange(c.steps), taken, true);
        EXPECT_EQ(pushed.status, c.status) << c.what;
        EXPECT_EQ(pushed.err, c.err) << c.what;
        EXPECT_EQ(taken, c.taken) << c.what;
    }
}

// A large slot goes over several connections. A receiver that knows only
// the plain push (or an ordinary agent) fails the spread push: the plain
// push follows on the first connection, and the others carry nothing. A
// receiver that drops a piece's connection says why on the first, and
// that is the line; one that refuses a piece on its own connection (every
// place taken) ends the push with that.
TEST_F(PushAnswers, ASpreadPushFallsBackOrFailsWhole) {
    const std::string bytes = random_bytes(1 << 20, 35);
    ASSERT_EQ(sb().copy("big", bytes).status, 0);
    const std::string spread = spread_push("big", bytes.size(), 8);
    const std::string plain = push_request("big", bytes.size());
    const std::string failure = message(5, "");
    const std::string crowded = "Der Empfänger bedient schon 128 Verbindungen; versuchen Sie es gleich noch einmal.";
    const struct {
        const char* what;
        bool older;
        bool piece_refused;
        std::string err;
    } cases[] = {
        {"an older receiver", true, false,
         "term: Die Ablage 'big' ist mit 1048576 Bytes zu groß für die Zwischenablage des Terminals (höchstens 74991 "
         "Bytes); nichts wurde gesendet.\n"},
        {"a piece dropped", false, false,
         "term: Der Empfänger auf dem lokalen Rechner hat die Ablage 'big' nicht gespeichert: Nicht alle Teile der "
         "Ablage 'big' kamen an; nichts wurde gespeichert.\n"},
        {"a piece refused", false, true,
         "term: Der Empfänger auf dem lokalen Rechner hat die Ablage 'big' nicht gespeichert: " + crowded + "\n"},
    };
    for (const auto& c : cases) {
        const int listener = listen_at(socket(), 64);
        std::string first, further;
        auto served = std::async(std::launch::async, [&] {
            std::vector<int> peers;
            for (pollfd incoming{listener, POLLIN, 0}; peers.size() < 8 && ::poll(&incoming, 1, 5000) == 1;) {
                peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
            }
            const auto say = [](int peer, const std::string& what) {
                static_cast<void>(::send(peer, what.data(), what.size(), MSG_NOSIGNAL));
            };
            if (peers.size() == 8) {
                first = take(peers[0], spread.size());
                if (c.older) {
                    say(peers[0], failure);
                    first += take(peers[0], plain.size());
                    say(peers[0], failure);
                    // Until vellterm closes them.
                    for (std::size_t i = 1; i < peers.size(); ++i) further += take(peers[i], 1);
                } else {
                    say(peers[0], message(6, sized(std::string(16, 't'))));
                    if (c.piece_refused) say(peers[1], message(28, sized(crowded)));
                    ::close(std::exchange(peers[1], -1));
                    ::usleep(300000);
                    if (!c.piece_refused) {
                        say(peers[0], message(28, sized("Nicht alle Teile der Ablage 'big' kamen an; nichts wurde "
                                                          "gespeichert.")));
                    }
                    pollfd gone{peers[0], POLLRDHUP, 0};
                    static_cast<void>(::poll(&gone, 1, 10000));
                }
            }
            for (const int peer : peers) {
                if (peer >= 0) ::close(peer);
            }
            return peers.size();
        });
        const Outcome pushed = vellterm("big");
        EXPECT_EQ(served.get(), 8u) << c.what;
        ::close(listener);
        ::unlink(socket().c_str());
        EXPECT_EQ(pushed.status, 1) << c.what;
        EXPECT_EQ(pushed.err, c.err) << c.what;
        EXPECT_EQ(first, c.older ? spread + plain : spread) << c.what;
        EXPECT_EQ(further, "") << c.what;
    }
}

// An answer that trickles in a byte a second, 69 bytes long, holds
// vellterm no longer than the 10 s it waits for the first answer in all.
TEST_F(PushAnswers, ATricklingAnswerEndsAtTheBound) {
    ASSERT_EQ(sb().copy("slow", "bytes").status, 0);
    const std::string answer = message(28, sized(std::string(60, 'r')));
    const auto trickle = [&](int peer) {
        std::string taken = take(peer, request_of("slow").size());
        for (const char byte : answer) {
            if (::send(peer, &byte, 1, MSG_NOSIGNAL) != 1) break;
            ::sleep(1);
        }
        return taken;
    };
    std::string taken;
    const auto start = std::chrono::steady_clock::now();
    const Outcome pushed = push_with("slow", trickle, taken);
    const double took = seconds_since(start);
    EXPECT_EQ(pushed.status, 1);
    EXPECT_EQ(pushed.err, "term: Der Empfänger hinter SSH_AUTH_SOCK hat nicht innerhalb von 10 s geantwortet; die "
                          "Ablage 'slow' wurde nicht gesendet.\n");
    EXPECT_LT(took, 14.0);
    EXPECT_EQ(taken, request_of("slow"));
}

// A socket whose listen backlog is full accepts nothing: vellterm says so
// once its 10 s are up, rather than waiting until it is killed or taking
// it for no receiver at all.
TEST_F(PushAnswers, ASocketThatAcceptsNothingEndsAtTheBound) {
    ASSERT_EQ(sb().copy("x", "bytes").status, 0);
    const int listener = listen_at(socket(), 0);
    std::vector<int> waiting;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket().copy(address.sun_path, sizeof address.sun_path - 1);
    bool full = false;
    while (!full && waiting.size() < 16) {
        waiting.push_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        full = ::connect(waiting.back(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EAGAIN;
    }
    EXPECT_TRUE(full) << "the backlog did not fill";
    const auto start = std::chrono::steady_clock::now();
    const Outcome pushed = vellterm("x");
    const double took = seconds_since(start);
    EXPECT_EQ(pushed.status, 1);
    EXPECT_EQ(pushed.err, "term: Der Socket aus SSH_AUTH_SOCK (" + socket() +
                              ") hat innerhalb von 10 s keine Verbindung angenommen; die Ablage 'x' wurde nicht "
                              "gesendet.\n");
    EXPECT_LT(took, 14.0);
    for (const int fd : waiting) ::close(fd);
    ::close(listener);
}

namespace {

// The receiver alone, run by hand as root, and peers of the test's own on
// its keyless socket: what a hostile remote host can make it store, hold
// and leave behind. A case mounts a tmpfs of its size on the runtime
// folder (as /run/user is) before it starts the receiver.
class ReceiverStore : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the receiver's sockets are looked for under /run/user/0";
        if (!native("the receiver's memory is read from /proc")) GTEST_SKIP();
    }
    void TearDown() override {
        receiver_.stop();
        if (mounted_) ::umount2(runtime().c_str(), MNT_DETACH);
        BlackBox::TearDown();
    }

    std::string runtime() { return sb().runtime_dir(0); }
    void runtime_on_tmpfs(const std::string& size) {
        ASSERT_EQ(::mount("tmpfs", runtime().c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()), 0)
            << std::strerror(errno);
        mounted_ = true;
    }
    // Under `wrapper` (strace, say) when asked; ready once it says where
    // it listens.
    void start_receiver(const std::vector<std::pair<std::string, std::string>>& env = {},
                        std::vector<std::string> wrapper = {}) {
        receiver_.stop();
        const std::string log = sb().scratch("receiver.log");
        ::unlink(log.c_str());
        wrapper.push_back(program_file(VELLCOPY_RECEIVER_BIN));
        receiver_.pid = start(wrapper, env, log);
        ASSERT_TRUE(wait_until([&] { return exists(log) && read_file(log).find('\n') != std::string::npos; }))
            << "the receiver did not start";
    }
    std::uint64_t available() {
        struct statvfs room {};
        ::statvfs(runtime().c_str(), &room);
        return std::uint64_t{room.f_bavail} * room.f_frsize;
    }

    // A connection that stays open: the push request and the first bytes,
    // written whole.
    int open_push(const std::string& bytes) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        KEYLESS.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        send_all(fd, bytes);
        return fd;
    }
    static void send_all(int fd, const std::string& bytes) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t put = ::write(fd, bytes.data() + at, bytes.size() - at);
            if (put <= 0) break;
            at += static_cast<std::size_t>(put);
        }
    }
    // What came back until the receiver closed, or two seconds passed.
    static std::string answers(int fd) {
        std::string said;
        char chunk[4096];
        for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 2000) == 1;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            said.append(chunk, static_cast<std::size_t>(got));
        }
        return said;
    }

    // The sizes of the files in the store the receiver has open: its
    // drafts, which the store's listing does not show.
    std::vector<std::uint64_t> drafts() {
        namespace fs = std::filesystem;
        std::vector<std::uint64_t> sizes;
        std::error_code ignored;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(receiver_.pid) + "/fd", ignored)) {
            const std::string target = fs::read_symlink(fd.path(), ignored);
            struct stat status {};
            if (!target.starts_with(sb().store_dir() + "/") || ::stat(fd.path().c_str(), &status) != 0) continue;
            if (S_ISREG(status.st_mode)) sizes.push_back(static_cast<std::uint64_t>(status.st_size));
        }
        return sizes;
    }
    long resident_kib() {
        const std::string status = read_file("/proc/" + std::to_string(receiver_.pid) + "/status");
        const auto at = status.find("VmRSS:");
        return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
    }

    Background receiver_;
    bool mounted_ = false;
};

const std::string STORED = message(6, "") + message(6, "");

std::string refused_with(const std::string& why) { return message(28, sized(why)); }
// GCC 12 misreads "p" + std::to_string(n) as an overlapping copy.
std::string slot_p(int n) {
    std::string name = std::to_string(n);
    name.insert(name.begin(), 'p');
    return name;
}

}  // namespace

// A push spread over two connections is stored once both pieces are in,
// whichever comes last. A piece cut off, or one that stalls past the
// bound, fails the whole push: the first connection says so, the slot
// stays as it was, and no draft is left. Both go at once, as the stall
// takes its 30 s.
TEST_F(ReceiverStore, APieceCutOffOrStalledFailsTheWholePush) {
    start_receiver();
    const std::uint64_t size = 4 << 20;
    const std::string bytes = random_bytes(size, 33);
    const std::string first_half = bytes.substr(0, size / 2), second_half = bytes.substr(size / 2);
    // One whole message from the receiver, or nothing within 40 s.
    const auto one_answer = [](int fd) {
        std::string said;
        char chunk[4096];
        for (pollfd ready{fd, POLLIN, 0}; ::poll(&ready, 1, 40000) == 1;) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got <= 0) break;
            said.append(chunk, static_cast<std::size_t>(got));
            if (said.size() < 4) continue;
            std::uint32_t length = 0;
            for (int i = 0; i < 4; ++i) length = length << 8 | static_cast<unsigned char>(said[i]);
            if (said.size() >= 4 + length) break;
        }
        return said;
    };
    const auto token_of = [](const std::string& answer) { return answer.size() == 25 ? answer.substr(9) : std::string(); };

    for (const char* name : {"whole", "cut", "stalled"}) ASSERT_EQ(sb().copy(name, "old").status, 0);
    const int whole = open_push(spread_push("whole", size, 2));
    const std::string whole_token = token_of(one_answer(whole));
    ASSERT_EQ(whole_token.size(), 16u);
    const int whole_second = open_push(piece_start(whole_token, 1) + piece_bytes(second_half));
    EXPECT_EQ(one_answer(whole_second), message(6, ""));
    send_all(whole, piece_bytes(first_half));
    EXPECT_EQ(one_answer(whole), message(6, ""));
    EXPECT_TRUE(read_file(sb().slot_path("whole")) == bytes);

    std::vector<int> firsts, seconds;
    for (const char* name : {"cut", "stalled"}) {
        firsts.push_back(open_push(spread_push(name, size, 2)));
        const std::string token = token_of(one_answer(firsts.back()));
        ASSERT_EQ(token.size(), 16u) << name;
        send_all(firsts.back(), piece_bytes(first_half));
        seconds.push_back(open_push(piece_start(token, 1) + piece_bytes(second_half.substr(0, size / 4))));
    }
    EXPECT_TRUE(wait_until([&] { return drafts().size() == 2; }));
    ::close(seconds[0]);
    for (std::size_t i = 0; i < 2; ++i) {
        const std::string name = i == 0 ? "cut" : "stalled";
        EXPECT_EQ(one_answer(firsts[i]),
                  refused_with("Nicht alle Teile der Ablage '" + name + "' kamen an; nichts wurde gespeichert."))
            << name;
        EXPECT_EQ(read_file(sb().slot_path(name)), "old") << name;
    }
    EXPECT_TRUE(wait_until([&] { return drafts().empty(); }));
    EXPECT_EQ(list_dir(sb().store_dir()), (std::vector<std::string>{"cut", "stalled", "whole"}));
    for (const int fd : firsts) ::close(fd);
    ::close(seconds[1]);
    ::close(whole);
    ::close(whole_second);
    // A further piece cut off while the first connection's own piece is
    // still coming in: the first hears why at once, not at its stall bound.
    ASSERT_EQ(sb().copy("early", "old").status, 0);
    const int early = open_push(spread_push("early", size, 2));
    const std::string early_token = token_of(one_answer(early));
    ASSERT_EQ(early_token.size(), 16u);
    send_all(early, piece_bytes(first_half.substr(0, size / 4)));
    const int early_second = open_push(piece_start(early_token, 1) + piece_bytes(second_half.substr(0, size / 4)));
    EXPECT_TRUE(wait_until([&] { return drafts().size() == 1; }));
    const auto cut_at = std::chrono::steady_clock::now();
    ::close(early_second);
    EXPECT_EQ(one_answer(early), refused_with("Nicht alle Teile der Ablage 'early' kamen an; nichts wurde gespeichert."));
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, std::chrono::seconds(10));
    EXPECT_EQ(read_file(sb().slot_path("early")), "old");
    EXPECT_TRUE(wait_until([&] { return drafts().empty(); }));
    ::close(early);

    // A piece of a push nobody announced, or of one over, takes nothing.
    const int stray = open_push(piece_start(whole_token, 0) + piece_bytes("x"));
    EXPECT_EQ(answers(stray), "");
    ::close(stray);
    EXPECT_TRUE(drafts().empty());

    // SIGTERM halfway through a spread push ends the receiver at once,
    // and its draft goes with it.
    const int halfway = open_push(spread_push("cut", size, 2));
    ASSERT_EQ(token_of(one_answer(halfway)).size(), 16u);
    send_all(halfway, piece_bytes(first_half.substr(0, size / 4)));
    EXPECT_TRUE(wait_until([&] { return drafts().size() == 1; }));
    ::kill(receiver_.pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(ends_within(receiver_.pid, status, 5000));
    receiver_.pid = -1;
    ::close(halfway);
    EXPECT_EQ(list_dir(sb().store_dir()), (std::vector<std::string>{"cut", "early", "stalled", "whole"}));
    EXPECT_EQ(read_file(sb().slot_path("cut")), "old");
}

// A push cut off halfway, and one whose receiver is killed halfway, leave
// nothing in the store but its slots: the draft has no name until it is
// stored.
TEST_F(ReceiverStore, APushCutOffOrKilledLeavesNoDraft) {
    start_receiver();
    ASSERT_EQ(sb().copy("big", "old").status, 0);
    const std::string half = push_request("big", 10 << 20) + std::string(1 << 20, 'p');
    for (const bool kill : {false, true}) {
        const int peer = open_push(half);
        EXPECT_TRUE(wait_until([&] { return drafts() == std::vector<std::uint64_t>{1 << 20}; })) << kill;
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"big"}) << kill;
        if (kill) {
            ::kill(receiver_.pid, SIGKILL);
            ::waitpid(receiver_.pid, nullptr, 0);
            receiver_.pid = -1;
        }
        ::close(peer);
        EXPECT_TRUE(wait_until([&] { return receiver_.pid < 0 || drafts().empty(); })) << kill;
        EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"big"}) << kill;
        EXPECT_EQ(read_file(sb().slot_path("big")), "old") << kill;
    }
}

// Two pushes that announce 1 GiB each and stall after 32 MiB hold their
// bytes in their drafts, not in the receiver's memory; cut off, both end
// with the slots as they were and the room given back.
TEST_F(ReceiverStore, StalledPushesHoldTheirBytesOnDiskNotInMemory) {
    runtime_on_tmpfs("8g");
    start_receiver();
    ASSERT_EQ(sb().copy("a", "old a").status, 0);
    ASSERT_EQ(sb().copy("b", "old b").status, 0);
    const std::uint64_t before = available();
    const std::string stalled(32 << 20, 's');
    const int a = open_push(push_request("a", std::uint64_t{1} << 30) + stalled);
    const int b = open_push(push_request("b", std::uint64_t{1} << 30) + stalled);
    EXPECT_TRUE(wait_until([&] { return drafts() == std::vector<std::uint64_t>{32 << 20, 32 << 20}; }, 20000));
    const long resident = resident_kib();
    std::cout << "[ MEASURED ] receiver resident with two pushes stalled after 32 MiB each: " << resident / 1024.0
              << " MiB\n";
    // A sanitizer keeps memory of its own; without one, each push holds
    // its buffer of 256 KiB.
    if (!SANITIZED) {
        EXPECT_LT(resident, 24L * 1024);
    }
    for (const int peer : {a, b}) {
        ::shutdown(peer, SHUT_WR);
        EXPECT_EQ(answers(peer), message(6, ""));
        ::close(peer);
    }
    EXPECT_TRUE(wait_until([&] { return drafts().empty(); }));
    EXPECT_EQ(read_file(sb().slot_path("a")), "old a");
    EXPECT_EQ(read_file(sb().slot_path("b")), "old b");
    EXPECT_EQ(list_dir(sb().store_dir()), (std::vector<std::string>{"a", "b"}));
    EXPECT_GE(available() + (1 << 20), before);
}

// In a runtime tmpfs of 64 MiB, pushes of 1 MiB under new names stop at
// the floor kept for local writers (16 MiB) while another local file takes
// room, and at the total cap of the slots (32 MiB) once it is gone; each
// refusal is the first answer. A local vellcopy of 4 MiB still succeeds,
// and a full file system while a push writes is the store's own refusal.
TEST_F(ReceiverStore, PushesStopShortOfTheFloorAndTheTotalCap) {
    runtime_on_tmpfs("64m");
    start_receiver();
    const std::string mib(1 << 20, 'm');
    int stored = 0;
    const auto push = [&](int n) {
        const std::string name = slot_p(n);
        const std::string said = talk(KEYLESS, push_request(name, mib.size()) + mib, 0);
        if (said == STORED) ++stored;
        return said;
    };
    const std::string local = runtime() + "/local";
    write_file(local, std::string(40 << 20, 'l'));
    std::string refusal;
    for (int n = 0; n < 63 && refusal.empty(); ++n) {
        if (const std::string said = push(n); said != STORED) refusal = said;
    }
    const std::string floor_text = "Für die Ablage '" + slot_p(stored) + "' mit 1048576 Bytes ist im Laufzeitordner " +
                                   runtime() + " kein Platz: frei sind ";
    ASSERT_GT(refusal.size(), 9u);
    EXPECT_TRUE(refusal.substr(9).starts_with(floor_text)) << refusal.substr(9);
    EXPECT_TRUE(refusal.ends_with(", davon 0 Bytes für laufende Ablagen vorgemerkt, und 16777216 Bytes bleiben den "
                                  "Programmen dort vorbehalten."))
        << refusal.substr(9);
    EXPECT_GE(available(), std::uint64_t{16} << 20);
    std::cout << "[ MEASURED ] with 40 MiB of other files, " << stored << " pushes of 1 MiB were stored, "
              << available() / 1048576.0 << " MiB left free\n";

    ::unlink(local.c_str());
    for (int n = stored; n < 63; ++n) refusal = push(n);
    EXPECT_EQ(stored, 32);
    EXPECT_EQ(refusal, refused_with("Die Ablagen belegen schon 33554432 Bytes und laufende Ablagen weitere 0 Bytes; mit "
                                    "der Ablage 'p62' mit 1048576 Bytes wären es mehr als die 33554432 Bytes (die "
                                    "Hälfte des Laufzeitordners " +
                                    runtime() + "), die der Empfänger insgesamt annimmt."));
    EXPECT_EQ(list_dir(sb().store_dir()).size(), 32u);
    std::cout << "[ MEASURED ] of 63 pushes of 1 MiB, " << stored << " were stored, " << available() / 1048576.0
              << " MiB left free\n";
    // The slots replace each other within the cap.
    EXPECT_EQ(push(0), STORED);
    const std::string four = random_bytes(4 << 20, 9);
    const Outcome copied = sb().copy("local", four);
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_TRUE(read_file(sb().slot_path("local")) == four);

    // A local writer takes the rest while a push comes in.
    ::unlink(sb().slot_path("local").c_str());
    for (int n = 1; n < 32; ++n) ::unlink(sb().slot_path(slot_p(n)).c_str());
    const int peer = open_push(push_request("p0", 10 << 20) + mib);
    ASSERT_TRUE(wait_until([&] { return drafts() == std::vector<std::uint64_t>{1 << 20}; }));
    const int filler = ::open(local.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    while (::write(filler, mib.data(), mib.size()) > 0) {
    }
    ::close(filler);
    for (int n = 0; n < 9; ++n) send_all(peer, mib);
    EXPECT_EQ(answers(peer), message(6, "") + refused_with("Daten konnten nicht in die temporäre Ablage geschrieben "
                                                           "werden: No space left on device (os error 28)"));
    ::close(peer);
    ::unlink(local.c_str());
    EXPECT_EQ(list_dir(sb().store_dir()), std::vector<std::string>{"p0"});
    EXPECT_TRUE(read_file(sb().slot_path("p0")) == mib);
}

// The slots the user lists in VELLCOPY_RECEIVER_REFUSE take no push, with
// one line that names the variable; the others do.
TEST_F(ReceiverStore, ListedSlotsTakeNoPush) {
    start_receiver({{"VELLCOPY_RECEIVER_REFUSE", "default, work"}});
    ASSERT_EQ(sb().copy("default", "kept").status, 0);
    const struct {
        const char* name;
        bool taken;
    } cases[] = {{"default", false}, {"work", false}, {"defaults", true}, {"x", true}};
    for (const auto& c : cases) {
        const std::string said = talk(KEYLESS, push_request(c.name, 3) + "new", 0);
        EXPECT_EQ(said, c.taken ? STORED
                                : refused_with("Die Ablage '" + std::string(c.name) +
                                               "' nimmt der Empfänger nicht an: VELLCOPY_RECEIVER_REFUSE schließt sie aus."))
            << c.name;
        EXPECT_EQ(exists(sb().slot_path(c.name)) ? read_file(sb().slot_path(c.name)) : "<none>",
                  c.taken ? "new" : c.name == std::string("default") ? "kept" : "<none>")
            << c.name;
    }
}

// Where the file system makes no anonymous file (its open is refused with
// one of the errors that say so), the draft is a named temporary file as
// before, and a push cut off removes it; any other failure to make one is
// the store's refusal. The next push has its anonymous draft again.
TEST_F(ReceiverStore, WithoutAnonymousFilesTheDraftIsNamedAndStillRemoved) {
    if (!has_strace()) return;
    ASSERT_EQ(sb().copy("x", "old").status, 0);
    const std::string store = sb().store_dir();
    const struct {
        const char* error;
        bool named;
    } cases[] = {{"EOPNOTSUPP", true}, {"EISDIR", true}, {"EINVAL", true}, {"EACCES", false}};
    // strace passes no stop on to the receiver it traces: that is ended
    // itself, and strace then ends with it.
    const auto end_traced = [&] {
        if (receiver_.pid <= 0) return;
        std::ifstream children("/proc/" + std::to_string(receiver_.pid) + "/task/" + std::to_string(receiver_.pid) +
                               "/children");
        for (pid_t child; children >> child;) ::kill(child, SIGTERM);
        int status = 0;
        if (ends_within(receiver_.pid, status, 5000)) receiver_.pid = -1;
    };
    for (const auto& c : cases) {
        end_traced();
        // The first open of the store folder itself is the draft's.
        start_receiver({}, {"strace", "-o", "/dev/null", "-P", store, "-e", "trace=openat", "-e",
                            std::string("inject=openat:error=") + c.error + ":when=1"});
        const int peer = open_push(push_request("x", 10 << 20) + std::string(1 << 20, 'p'));
        if (c.named) {
            EXPECT_TRUE(wait_until([&] {
                const auto names = list_dir(store);
                return names.size() == 2 && names[0].starts_with(".x.tmp-");
            })) << c.error;
            ::close(peer);
            EXPECT_TRUE(wait_until([&] { return list_dir(store) == std::vector<std::string>{"x"}; })) << c.error;
        } else {
            EXPECT_EQ(answers(peer), refused_with("Temporäre Datei in " + store +
                                                  " konnte nicht erstellt werden: Permission denied (os error 13)"))
                << c.error;
            ::close(peer);
        }
        EXPECT_EQ(read_file(sb().slot_path("x")), "old") << c.error;
        EXPECT_EQ(talk(KEYLESS, push_request("y", 3) + "new", 0), STORED) << c.error;
        EXPECT_EQ(list_dir(store), (std::vector<std::string>{"x", "y"})) << c.error;
        ::unlink(sb().slot_path("y").c_str());
    }
    end_traced();
}
