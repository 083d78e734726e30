// The two hosts of the remote cases: a real sshd on 127.0.0.1 with keys
// of its own and its defaults, a local user (the test, root) and a remote
// user of another uid, each with a store of its own, and the receiver run
// by hand as the local user. The pushes home and the fetches from there
// share it, each in a file of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process_watch.hpp"
#include "sandbox.hpp"
#include "terminal.hpp"
#include "../support/local_port.hpp"
#include "../support/spawn.hpp"

// Named, not anonymous: the cases of both files are of one fixture.
namespace remote_hosts {

using namespace bb;

inline constexpr uid_t REMOTE_UID = OTHER_UID;
inline constexpr uid_t STRANGER_UID = OTHER_UID + 1;
inline constexpr uid_t FAR_UID = OTHER_UID + 2;
inline constexpr char REMOTE_USER[] = "vellcopy-remote";
inline constexpr char FAR_USER[] = "vellcopy-far";
// The bare forward, as an earlier install printed it for ~/.ssh/config:
// the cases about the push itself use it, with the keyless socket as the
// local user's agent; the cases about the printed lines take those from
// the install (printed_ssh_lines). And the sockets the receiver serves.
inline constexpr char FORWARD_LINE[] = "ForwardAgent /run/user/%i/vellcopy-receiver/push";
inline const std::string KEYLESS = "/run/user/0/vellcopy-receiver/push";
inline const std::string RELAYING = "/run/user/0/vellcopy-receiver/agent";

// Connects as `uid`, says `bytes`, and returns what came back until the
// other end closed or two seconds passed; "refused: ..." when the connect
// itself failed. The message is built before the fork.
inline std::string talk(const std::string& path, const std::string& bytes, uid_t uid, bool half_close = false) {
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

inline std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}
inline std::string sized(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }
inline std::string message(char type, const std::string& payload) { return sized(std::string(1, type) + payload); }
// A push request, as vellterm sends it.
inline std::string push_request(const std::string& name, std::uint64_t size) {
    return message(27, sized("push@vellcopy") + sized(name) + u32(static_cast<std::uint32_t>(size >> 32)) +
                           u32(static_cast<std::uint32_t>(size)));
}

// A slot inside its request, as vellterm sends a small one.
inline std::string small_push(const std::string& name, const std::string& bytes) {
    return message(27, sized("push-small@vellcopy") + sized(name) + sized(bytes));
}

// The messages of a push spread over several connections.
inline std::string u64(std::uint64_t value) { return u32(static_cast<std::uint32_t>(value >> 32)) + u32(static_cast<std::uint32_t>(value)); }
inline std::string spread_push(const std::string& name, std::uint64_t size, std::uint32_t pieces) {
    return message(27, sized("push-spread@vellcopy") + sized(name) + u64(size) + u32(pieces));
}
inline std::string piece_start(const std::string& token, std::uint32_t index) {
    return message(27, sized("piece@vellcopy") + sized(token) + u32(index));
}
// `bytes` as the messages of a piece, 128 KiB each.
inline std::string piece_bytes(const std::string& bytes) {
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
    void stop() { end_child(pid); }
};

// Never with the test's own ssh agent or session: a case sets those itself.
inline pid_t start(const std::vector<std::string>& words, const std::vector<std::pair<std::string, std::string>>& env,
            const std::string& err_file, std::optional<uid_t> uid = std::nullopt) {
    return spawn({.words = words, .err = err_file, .unset = {"SSH_AUTH_SOCK", "SSH_CONNECTION"}, .env = env, .uid = uid});
}

inline std::string dump(const std::string& bytes) {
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
    // status and standard error; `config` names the host's lines.
    std::string open_session(std::future<Outcome>& session, const std::string& tag, const std::string& inside = "",
                             const std::string& config = "ssh_config") {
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
        session = std::async(std::launch::async, [this, script, config] { return ssh(script, "-T", KEYLESS, config); });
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

}  // namespace remote_hosts
