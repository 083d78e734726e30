// The push of a slot home through ssh, against ssh itself over the same
// local sshd in the same run: a 3-byte push against `ssh host true` (the
// difference in milliseconds, and in round trips) and 10 MiB against `ssh
// host cat` of the same bytes, at round trips of 0, 50 and 100 ms through
// a proxy that holds every piece for half of that in each direction; and
// 100 MiB on loopback against `ssh host cat big > big` (the ratio of the
// times). The fetch of a slot from home, 3 bytes and 10 MiB at 0 and 50
// ms, against the same bytes sent the same way by ssh itself: `ssh host
// 'vellfetch x > file'` against `ssh host 'cat > file' < x`, with the
// reading line for the host. Each ssh is a fresh session. The remote user is another uid with a
// store of its own; the local one runs the receiver. Run by vellbench in
// its private mount namespace, which this extends with the password file
// that names the remote user.
// Usage: vellremotebench BIN_DIR [--quick] [--only push|fetch]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/support/delay_proxy.hpp"
#include "../tests/support/local_port.hpp"
#include "files.hpp"
#include "options.hpp"
#include "stats.hpp"

namespace {

constexpr uid_t REMOTE_UID = 4242;
const std::string DIR = "/run/user/remote-bench";

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vellremotebench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die(path);
    ::fchmod(fd, mode);
    ::close(fd);
}

// Runs argv with standard output to `out` (or /dev/null) and standard
// input from `in`, and returns its exit status; `background` returns the
// pid at once instead.
int run(const std::vector<std::string>& words, const std::string& out = "/dev/null", bool background = false,
        uid_t uid = 0, const std::string& in = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        const int from = ::open(in.c_str(), O_RDONLY);
        const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (null < 0 || from < 0 || to < 0 || ::dup2(from, 0) < 0 || ::dup2(to, 1) < 0) ::_exit(126);
        if (background) ::dup2(null, 2);
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        std::vector<char*> argv;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    if (background) return pid;
    int status = 0;
    if (::waitpid(pid, &status, 0) < 0) die("waitpid");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double timed(const std::vector<std::string>& words, const std::string& out = "/dev/null",
             const std::string& in = "/dev/null") {
    const auto start = std::chrono::steady_clock::now();
    if (const int status = run(words, out, false, 0, in); status != 0) {
        std::fprintf(stderr, "vellremotebench: %s ... failed (status %d)\n", words.back().c_str(), status);
        std::exit(1);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void copy_program(const std::string& from, const std::string& to) {
    write_file(to, read_file(from), 0755);
}

struct Pairs {
    std::vector<double> ours, base, ratios, differences;
    // Seconds that ours takes longer, as the median of the pairs: the
    // time of ssh itself varies far more than the difference does.
    double extra_ms() const { return median(differences) * 1000; }
};

// Ours and the baseline alternate, and which goes first alternates too,
// after one untimed pair; the baseline reads `base_in`.
Pairs measure(const std::vector<std::string>& ours, const std::vector<std::string>& base, const std::string& base_out,
              int pairs, const std::string& base_in = "/dev/null") {
    timed(ours);
    timed(base, base_out, base_in);
    Pairs result;
    for (int i = 0; i < pairs; ++i) {
        double a = 0, b = 0;
        for (const bool ours_now : {i % 2 == 0, i % 2 != 0}) {
            (ours_now ? a : b) = ours_now ? timed(ours) : timed(base, base_out, base_in);
        }
        result.ours.push_back(a);
        result.base.push_back(b);
        result.ratios.push_back(a / b);
        result.differences.push_back(a - b);
        // A fetched copy is not kept from one pair to the next.
        if (base_out != "/dev/null") ::unlink(base_out.c_str());
    }
    return result;
}

// The fetch of a slot from home: the host has the reading line in place of
// the push line, and the remote user writes what it reads into a file of
// its home, as the baseline writes there what ssh itself carries.
void fetch_rows(int port, const std::string& push_config, const std::string& bin, const std::string& home, bool quick) {
    for (const char* name : {"small", "ten"}) {
        if (run({bin + "/vellcopy", name}, "/dev/null", false, 0, DIR + "/" + name) != 0) die("storing a slot at home");
    }
    std::string reading = read_file(push_config);
    const std::string push = "vellcopy-receiver/push\n";
    reading.replace(reading.rfind(push), push.size(), "vellcopy-receiver/fetch\n");
    std::printf("\nFetch through ssh (the reading line for the host; the baseline sends the same bytes into a file "
                "there); same run, alternating:\n\n");
    std::printf("| %-44s | %-34s | %5s | %9s | %9s | %-18s | %-10s |\n", "scenario", "baseline", "pairs", "ours [s]",
                "base [s]", "result", "target");
    for (const int round_trip : {0, 50}) {
        DelayProxy far(port, round_trip / 2);
        std::string config = reading;
        const std::string direct = "Port " + std::to_string(port) + "\n";
        config.replace(config.find(direct), direct.size(), "Port " + std::to_string(far.port()) + "\n");
        const std::string far_config = DIR + "/fetch_config_" + std::to_string(round_trip);
        write_file(far_config, config, 0644);
        const auto far_ssh = [&](const std::string& command) {
            return std::vector<std::string>{"ssh", "-F", far_config, "-T", "remote", command};
        };
        for (const char* name : {"small", "ten"}) {
            const std::string slot = DIR + "/" + name, fetched = home + "/fetched-" + name, sent = home + "/sent-" + name;
            const Pairs pairs = measure(far_ssh(DIR + "/vellfetch " + name + " > " + fetched), far_ssh("cat > " + sent),
                                        "/dev/null", quick ? 3 : 7, slot);
            if (read_file(fetched) != read_file(slot) || read_file(sent) != read_file(slot)) {
                die(std::string("the fetch of ") + name + " did not bring the slot");
            }
            const std::string scenario = std::string(name[0] == 's' ? "fetch 3 bytes" : "fetch 10 MiB") +
                                         " from home at " + std::to_string(round_trip) + " ms";
            std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | x%.3f %+7.1f ms | %-10s |\n", scenario.c_str(),
                        (std::string("ssh host 'cat > f' < ") + name).c_str(), pairs.ours.size(), median(pairs.ours),
                        median(pairs.base), median(pairs.ratios), pairs.extra_ms(), "<= x1.2");
            std::fflush(stdout);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const BenchOptions options =
        parse_bench_options(argc, argv, "vellremotebench BIN_DIR [--quick] [--only push|fetch]", {"--only"});
    const std::string bin = options.dir;
    const bool quick = options.has("--quick");
    const std::string only = options.value("--only");
    const bool pushes = only.empty() || only == "push", fetches = only.empty() || only == "fetch";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
        if (::access(tool, X_OK) != 0 || ::getuid() != 0) {
            std::printf("\n(push through ssh: not measured, needs root and %s)\n", tool);
            return 0;
        }
    }
    // It binds a password file of its own over /etc/passwd: in a mount
    // namespace of its own, even when started by hand outside vellbench's,
    // so that a run that dies leaves nothing bound for everyone else.
    if (::unshare(CLONE_NEWNS) != 0) die("unshare(CLONE_NEWNS)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private");
    ::signal(SIGPIPE, SIG_IGN);
    ::mkdir(DIR.c_str(), 0755);
    ::chmod(DIR.c_str(), 0755);
    const std::string home = DIR + "/home", runtime = "/run/user/" + std::to_string(REMOTE_UID);
    ::mkdir(home.c_str(), 0700);
    ::mkdir(runtime.c_str(), 0700);
    if (::chown(home.c_str(), REMOTE_UID, REMOTE_UID) != 0 || ::chown(runtime.c_str(), REMOTE_UID, REMOTE_UID) != 0) {
        die("chown");
    }
    // sshd logs in users it finds in the password file.
    write_file(DIR + "/passwd",
               read_file("/etc/passwd") + "vellcopy-bench:x:" + std::to_string(REMOTE_UID) + ":" +
                   std::to_string(REMOTE_UID) + "::" + home + ":/bin/sh\n",
               0644);
    if (::mount((DIR + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) die("binding /etc/passwd");
    for (const char* program : {"vellcopy", "vellterm"}) copy_program(bin + "/" + program, DIR + "/" + program);
    const bool fetch_built = ::access((bin + "/vellfetch").c_str(), X_OK) == 0;
    if (fetch_built) copy_program(bin + "/vellfetch", DIR + "/vellfetch");
    const std::string receiver = DIR + "/vellcopy-receiver";
    copy_program(bin + "/vellcopy-receiver", receiver);
    for (const char* key : {"host_key", "user_key"}) {
        if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", DIR + "/" + key}) != 0) die("ssh-keygen");
    }
    write_file(DIR + "/authorized_keys", read_file(DIR + "/user_key.pub"), 0644);
    const int port = free_local_port();
    write_file(DIR + "/sshd_config",
               "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " + DIR +
                   "/host_key\nAuthorizedKeysFile " + DIR + "/authorized_keys\nPidFile " + DIR +
                   "/sshd.pid\nUsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n",
               0644);
    ::mkdir("/run/sshd", 0755);
    const pid_t sshd = run({"/usr/sbin/sshd", "-D", "-f", DIR + "/sshd_config"}, "/dev/null", true);
    const std::string keyless = "/run/user/" + std::to_string(::getuid()) + "/vellcopy-receiver/push";
    ::setenv("SSH_AUTH_SOCK", keyless.c_str(), 1);
    ::unsetenv("SSH_CONNECTION");
    const pid_t receiving = run({receiver}, "/dev/null", true);
    for (int i = 0; i < 100 && (!accepts_connections(port) || ::access(keyless.c_str(), F_OK) != 0); ++i) ::usleep(50000);
    // The printed line, and ssh as a user has it.
    write_file(DIR + "/ssh_config",
               "Host remote\n  HostName 127.0.0.1\n  Port " + std::to_string(port) +
                   "\n  User vellcopy-bench\n  IdentityFile " + DIR +
                   "/user_key\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n  UserKnownHostsFile /dev/null\n"
                   "  BatchMode yes\n  LogLevel ERROR\n  ForwardAgent /run/user/%i/vellcopy-receiver/push\n",
               0644);
    const auto ssh = [&](const std::string& command) {
        return std::vector<std::string>{"ssh", "-F", DIR + "/ssh_config", "-T", "remote", command};
    };
    const std::size_t big = quick ? (16u << 20) : (100u << 20);
    std::string bytes(big, '\0');
    unsigned state = 4711;
    for (char& c : bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    write_file(DIR + "/big", bytes, 0644);
    bytes.clear();
    bytes.shrink_to_fit();
    write_file(DIR + "/small", "abc", 0644);
    const std::size_t ten = 10u << 20;
    std::string ten_bytes(ten, '\0');
    for (char& c : ten_bytes) c = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    write_file(DIR + "/ten", ten_bytes, 0644);
    ten_bytes.clear();
    ten_bytes.shrink_to_fit();
    const std::string store = "/run/user/" + std::to_string(::getuid()) + "/vellcopy";
    if (pushes) {
        for (const char* name : {"small", "big"}) {
            timed(ssh(DIR + "/vellcopy " + name + " < " + DIR + "/" + name));
        }

        const Pairs small = measure(ssh(DIR + "/vellterm small"), ssh("true"), "/dev/null", quick ? 10 : 100);
        if (read_file(store + "/small") != "abc") die("the 3-byte push did not arrive");
        const double extra_ms = small.extra_ms();
        std::printf("\nPush through ssh (an sshd on 127.0.0.1, the remote user another uid); same run, alternating:\n\n");
        std::printf("| %-44s | %-34s | %5s | %9s | %9s | %-18s | %-10s |\n", "scenario", "baseline", "pairs", "ours [s]",
                    "base [s]", "result", "target");
        std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | %+7.2f ms (x%.3f) | %-10s |\n", "push 3 bytes home",
                    "ssh host true", small.ours.size(), median(small.ours), median(small.base), extra_ms,
                    median(small.ratios), "<= +5 ms");
        // What starting any program on the remote side adds, for comparison:
        // a copy of nothing, which talks to no one.
        const Pairs started = measure(ssh(DIR + "/vellcopy empty < /dev/null"), ssh("true"), "/dev/null", quick ? 10 : 100);
        std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | %+7.2f ms (x%.3f) | %-10s |\n",
                    "(run vellcopy of nothing over ssh)", "ssh host true", started.ours.size(), median(started.ours),
                    median(started.base), started.extra_ms(), median(started.ratios),
                    "info");
        std::fflush(stdout);

        // Far links: the proxy in front of the same sshd.
        timed(ssh(DIR + "/vellcopy ten < " + DIR + "/ten"));
        for (const int round_trip : {0, 50, 100}) {
            DelayProxy far(port, round_trip / 2);
            std::string config = read_file(DIR + "/ssh_config");
            const std::string direct = "Port " + std::to_string(port) + "\n";
            config.replace(config.find(direct), direct.size(), "Port " + std::to_string(far.port()) + "\n");
            const std::string far_config = DIR + "/ssh_config_" + std::to_string(round_trip);
            write_file(far_config, config, 0644);
            const auto far_ssh = [&](const std::string& command) {
                return std::vector<std::string>{"ssh", "-F", far_config, "-T", "remote", command};
            };
            const int pairs = quick ? 3 : 7;
            const Pairs tiny = measure(far_ssh(DIR + "/vellterm small"), far_ssh("true"), "/dev/null", pairs);
            const std::string at = " at " + std::to_string(round_trip) + " ms";
            if (round_trip == 0) {
                std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | %+7.2f ms (x%.3f) | %-10s |\n",
                            ("push 3 bytes home" + at).c_str(), "ssh host true", tiny.ours.size(), median(tiny.ours),
                            median(tiny.base), tiny.extra_ms(), median(tiny.ratios), "info");
            } else {
                std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | %+5.2f round trips   | %-10s |\n",
                            ("push 3 bytes home" + at).c_str(), "ssh host true", tiny.ours.size(), median(tiny.ours),
                            median(tiny.base), tiny.extra_ms() / round_trip, "<= 2.2 rt");
            }
            std::fflush(stdout);
            const Pairs spread = measure(far_ssh(DIR + "/vellterm ten"), far_ssh("cat " + DIR + "/ten"), DIR + "/fetched",
                                         pairs);
            if (read_file(store + "/ten").size() != ten) die("the 10 MiB push did not arrive");
            std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | x%-17.3f | %-10s |\n", ("push 10 MiB home" + at).c_str(),
                        "ssh host cat ten > ten", spread.ours.size(), median(spread.ours), median(spread.base),
                        median(spread.ratios), round_trip == 50 ? "<= x1.2" : "info");
            std::fflush(stdout);
        }

        const std::string label = quick ? "16 MiB" : "100 MiB";
        const Pairs large = measure(ssh(DIR + "/vellterm big"), ssh("cat " + DIR + "/big"), DIR + "/fetched", quick ? 3 : 9);
        if (::access((store + "/big").c_str(), F_OK) != 0) die("the large push did not arrive");
        std::printf("| %-44s | %-34s | %5zu | %9.4f | %9.4f | %7.1f %% speed     | %-10s |\n", ("push " + label + " home").c_str(),
                    "ssh host cat big > big", large.ours.size(), median(large.ours), median(large.base),
                    100 / median(large.ratios), ">= 90 %");
        std::fflush(stdout);
    }
    if (fetches && !fetch_built) std::printf("\n(fetch through ssh: not measured, vellfetch is not built)\n");
    if (fetches && fetch_built) fetch_rows(port, DIR + "/ssh_config", bin, home, quick);

    ::kill(receiving, SIGTERM);
    ::kill(sshd, SIGTERM);
    ::waitpid(receiving, nullptr, 0);
    ::waitpid(sshd, nullptr, 0);
    ::umount2("/etc/passwd", MNT_DETACH);
    return 0;
}
