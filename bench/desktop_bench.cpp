// The desktop bridge against what users script today, on a headless sway
// and on Xvfb, each measured in the same run: the time from a copy on one
// side until the whole of it is on the other. Desktop → slot: from the
// start of a desktop copy (wl-copy, xclip -i) until the slot holds it, for
// the bridge, or until the alternative's file does. Slot → desktop: from
// the slot's replacement until another desktop client has read all of it
// (wl-paste --watch, or xclip -o after each new owner). Copy → desktop:
// the same from the start of a vellcopy, against a direct copy to the
// desktop without any slot. Slot → client, for 3 bytes: from just before
// the rename over the slot until a desktop client of the bench's own
// (bench/desktop_reader.c) has read the whole copy, by that client's clock:
// no program is started per copy and nothing written before the time is
// taken, so the row shows what the owner of the copy alone takes.
// Every sample starts its watcher afresh on an emptied clipboard, and the
// programs take turns sample by sample, the one going first rotating. The
// slot and the alternatives' files lie on the same tmpfs. Everything runs
// as an unprivileged user (sway refuses root) in namespaces of its own: no
// display of the machine is reached or disturbed.
// Usage: vellbench-desktop BUILD_DIR [--quick] [--samples N] [--only TEXT]
// (--only: just the cells whose desktop, way or size holds TEXT)
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "options.hpp"
#include "stats.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr uid_t USER = 4242;
const std::string RUNTIME = "/run/user/" + std::to_string(USER);
const std::string WORK = "/run/user/bench-desktop";
const std::string STORE = RUNTIME + "/vellcopy";
const std::string SLOT = STORE + "/default";
const std::string X_DISPLAY = ":71";

// Every process group started and not yet stopped: a failure ends them
// all, so that nothing of the run stays behind.
std::vector<pid_t> groups;

[[noreturn]] void end_all() {
    for (const pid_t group : groups) ::kill(-group, SIGKILL);
    std::exit(1);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "vellbench-desktop: %s: %s\n", what.c_str(), std::strerror(errno));
    end_all();
}

// With the end of what the programs said.
[[noreturn]] void give_up(const std::string& what) {
    std::fprintf(stderr, "vellbench-desktop: %s\n", what.c_str());
    const int log = ::open("/run/user/bench-desktop/log", O_RDONLY);
    char tail[2048];
    const off_t end = log < 0 ? 0 : ::lseek(log, 0, SEEK_END);
    const ssize_t got = log < 0 ? 0 : ::pread(log, tail, sizeof tail, std::max<off_t>(0, end - off_t{sizeof tail}));
    if (got > 0) std::fprintf(stderr, "...\n%.*s", static_cast<int>(got), tail);
    end_all();
}

std::vector<std::string> session_env;

// A program of the session in a process group of its own, its output
// appended to the log.
pid_t spawn(const std::vector<std::string>& words, const std::string& in = "/dev/null",
            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env = session_env;
    env.insert(env.end(), extra.begin(), extra.end());
    const pid_t pid = ::fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        const int input = ::open(in.c_str(), O_RDONLY);
        const int log = ::open((WORK + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (input < 0 || log < 0 || ::dup2(input, 0) < 0 || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(126);
        std::vector<char*> argv, envp;
        for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    groups.push_back(pid);
    return pid;
}

pid_t shell(const std::string& script) { return spawn({"sh", "-c", script}); }

bool ended_within(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    do {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(1ms);
    } while (Clock::now() < deadline);
    return false;
}

// Ends the group and everything in it (the servers that wl-copy and
// xclip leave behind as well).
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    if (!ended_within(pid, 3000ms)) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::kill(-pid, SIGKILL);
    std::erase(groups, pid);
    pid = -1;
}

void run_to_end(const std::vector<std::string>& words, const std::string& in = "/dev/null") {
    pid_t pid = spawn(words, in);
    if (!ended_within(pid, 20000ms)) give_up(words[0] + " did not end");
    ::kill(-pid, SIGKILL);
    std::erase(groups, pid);
}

std::optional<std::size_t> size_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return static_cast<std::size_t>(status.st_size);
}

char first_byte(const std::string& path) {
    char first = 0;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        if (::read(fd, &first, 1) != 1) first = 0;
        ::close(fd);
    }
    return first;
}

bool same_content(const std::string& a, const std::string& b) { return read_file(a) == read_file(b); }

// Files written or renamed into one directory. A file counts as arrived
// when it has the expected size and first byte; its whole content is
// compared once the time is taken.
class Arrivals {
public:
    explicit Arrivals(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ < 0 || ::inotify_add_watch(fd_, dir.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) die("inotify " + dir);
    }
    ~Arrivals() { ::close(fd_); }
    enum class Outcome { Arrived, Other, None };
    // `other_fails`: a file of another size is taken as the failed copy
    // (it is written once per copy), instead of waiting on.
    Outcome wait(const std::string& path, std::size_t size, char first, std::chrono::milliseconds bound,
                 bool other_fails = false) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const auto deadline = Clock::now() + bound;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return Outcome::None;
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
            alignas(inotify_event) char events[4096];
            bool named = false;
            for (ssize_t got; (got = ::read(fd_, events, sizeof events)) > 0;) {
                for (ssize_t at = 0; at < got;) {
                    const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                    named = named || (event->len > 0 && name == event->name);
                    at += static_cast<ssize_t>(sizeof *event + event->len);
                }
            }
            if (!named) continue;
            if (size_of(path) == size && first_byte(path) == first) return Outcome::Arrived;
            if (other_fails) return Outcome::Other;
        }
    }

private:
    int fd_;
};

// Text the size of a large copy: lines of letters, the first byte naming
// which of the two versions it is.
void write_text(const std::string& path, std::size_t size, char first) {
    std::string text(size, 'x');
    unsigned state = static_cast<unsigned char>(first) * 2654435761u;
    for (std::size_t i = 0; i < size; ++i) {
        state = state * 1103515245u + 12345u;
        text[i] = i % 64 == 63 ? '\n' : static_cast<char>('a' + (state >> 16) % 26);
    }
    text[0] = first;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die("write " + path);
    ::close(fd);
}

enum class Way { ToSlot, ToDesktop, CopyToDesktop, ToClient };
const char* const WAY_NAMES[] = {"desktop -> slot", "slot -> desktop", "copy -> desktop", "slot -> client"};
// The bound of the slot -> client rows, in ms.
constexpr double CLIENT_TARGET_MS = 0.3;

// One program on one side: the bridge, or an alternative (a shell script
// that runs while the sample lasts; "direct" ones have none and copy
// themselves, from the copy's start).
struct Contender {
    std::string name;
    bool bridge = false;
    std::string watcher;                     // for the alternatives
    std::vector<std::string> direct_copy{};  // to the desktop without a slot
};

struct Desktop {
    std::string name;
    std::vector<std::string> copy;
    std::vector<std::string> clear;
    std::string reader;  // writes each new selection to WORK/got
    // From a desktop copy's start; from the slot's replacement; from a
    // vellcopy's start.
    std::vector<Contender> to_slot, to_desktop, copy_to_desktop;
    const std::vector<Contender>& of(Way way) const {
        return way == Way::ToSlot ? to_slot : way == Way::CopyToDesktop ? copy_to_desktop : to_desktop;
    }
};

struct Cell {
    std::string way, desktop, size;
    std::vector<std::string> names;
    std::vector<std::vector<double>> ms;
    std::vector<int> failed;  // samples taken again
};

std::string bridge_bin;
std::string vellcopy_bin;
// Reads each new selection itself and writes the time it had all of it.
std::string client_bin;

pid_t start_bridge() {
    ::unlink((WORK + "/bridge.log").c_str());
    const pid_t pid = spawn({"sh", "-c", "exec " + bridge_bin + " 2>" + WORK + "/bridge.log"});
    const auto deadline = Clock::now() + 5s;
    while (size_of(WORK + "/bridge.log").value_or(0) == 0) {
        if (Clock::now() > deadline) give_up("the bridge did not start");
        std::this_thread::sleep_for(1ms);
    }
    return pid;
}

// The content versions of one size: each sample copies the one that the
// target does not hold.
struct Versions {
    std::string a, b;
    std::size_t size;
    const std::string& pick(int sample) const { return sample % 2 ? b : a; }
    const std::string& other(int sample) const { return sample % 2 ? a : b; }
};

// The time in ms, or nothing when an alternative failed to copy (xsel -o
// now and then gets a malformed INCR start from xclip and gives up).
std::optional<double> to_slot_sample(const Desktop& desktop, const Contender& who, const Versions& versions,
                                     int sample) {
    const std::string& content = versions.pick(sample);
    const std::string target = who.bridge ? SLOT : WORK + "/f";
    run_to_end(desktop.clear);
    ::unlink(target.c_str());
    pid_t watcher = who.bridge ? start_bridge() : shell(who.watcher);
    std::this_thread::sleep_for(250ms);
    Arrivals arrivals(target.substr(0, target.rfind('/')));
    const auto start = Clock::now();
    pid_t copier = spawn(desktop.copy, content);
    const auto outcome = arrivals.wait(target, versions.size, first_byte(content), 20s, true);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    stop(watcher);
    stop(copier);
    if (outcome != Arrivals::Outcome::Arrived && !who.bridge) return std::nullopt;
    if (outcome != Arrivals::Outcome::Arrived) {
        give_up(who.name + " on " + desktop.name + ": no copy; the target holds " +
                std::to_string(size_of(target).value_or(0)) + " bytes");
    }
    if (!same_content(target, content)) give_up(who.name + " on " + desktop.name + ": the copy differs");
    return ms;
}

// From the slot's replacement (the rename that ends every vellcopy, done
// here), or from the copy's start: a vellcopy, or a direct copy. `client`:
// read by the bench's own client, whose clock ends the time.
std::optional<double> to_desktop_sample(const Desktop& desktop, const Contender& who, const Versions& versions,
                                        int sample, bool from_copy_start, bool client = false) {
    const std::string& content = versions.pick(sample);
    const std::string got = WORK + "/got";
    const std::string got_time = got + ".time";
    run_to_end(desktop.clear);
    run_to_end({vellcopy_bin}, versions.other(sample));
    ::unlink(got_time.c_str());
    pid_t reader = client ? spawn({client_bin, got}) : shell(desktop.reader);
    // Listening before anything is offered.
    std::this_thread::sleep_for(150ms);
    pid_t watcher = -1;
    if (who.bridge) {
        // Offered at start, on the empty clipboard: what was there before.
        Arrivals before(WORK);
        watcher = start_bridge();
        if (before.wait(got, versions.size, first_byte(versions.other(sample)), 5s) != Arrivals::Outcome::Arrived) {
            give_up("the bridge offered nothing; it said: " + read_file(WORK + "/bridge.log") + "; read: " +
                    std::to_string(size_of(got).value_or(0)) + " bytes");
        }
    } else if (!who.watcher.empty()) {
        watcher = shell(who.watcher);
    }
    const std::string next = STORE + "/.next";
    if (!from_copy_start) std::filesystem::copy_file(content, next, std::filesystem::copy_options::overwrite_existing);
    std::this_thread::sleep_for(250ms);
    Arrivals arrivals(WORK);
    const auto start = Clock::now();
    pid_t copier = -1;
    if (!from_copy_start) {
        if (::rename(next.c_str(), SLOT.c_str()) != 0) die("rename into the store");
    } else {
        copier = who.direct_copy.empty() ? spawn({vellcopy_bin}, content) : spawn(who.direct_copy, content);
    }
    const auto outcome = arrivals.wait(got, versions.size, first_byte(content), who.bridge ? 20s : 5s);
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (client && outcome == Arrivals::Outcome::Arrived) {
        // steady_clock is the monotonic clock the client reads.
        const long long done_ns = std::atoll(read_file(got_time).c_str());
        const long long start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
        ms = static_cast<double>(done_ns - start_ns) / 1e6;
    }
    // The reader first: the bridge's withdrawal at its stop is a change of
    // the clipboard too, and the reader would write what it finds then.
    stop(reader);
    stop(watcher);
    stop(copier);
    // The scripted ones miss a copy now and then, in the moment between
    // two runs of their waiter.
    if (outcome != Arrivals::Outcome::Arrived && !who.bridge) return std::nullopt;
    if (outcome != Arrivals::Outcome::Arrived) give_up(who.name + " on " + desktop.name + ": nothing read");
    if (!same_content(got, content)) give_up(who.name + " on " + desktop.name + ": what was read differs");
    ::unlink(got.c_str());
    return ms;
}

Cell measure(const Desktop& desktop, Way way, const Versions& versions, const std::string& size, int samples) {
    const std::vector<Contender>& contenders = desktop.of(way);
    Cell cell{WAY_NAMES[static_cast<int>(way)], desktop.name, size, {}, {}, {}};
    for (const Contender& who : contenders) cell.names.push_back(who.name);
    cell.ms.resize(contenders.size());
    cell.failed.resize(contenders.size());
    // One untimed round first: fresh memory and cold caches.
    for (int sample = -1; sample < samples; ++sample) {
        for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
            const std::size_t which = (turn + static_cast<std::size_t>(std::max(sample, 0))) % contenders.size();
            const Contender& who = contenders[which];
            const int version = sample * static_cast<int>(contenders.size()) + static_cast<int>(turn);
            // An alternative that fails this often in a row is left out
            // of the rest of the cell; its row shows the samples it gave.
            if (cell.failed[which] < 0) continue;
            std::optional<double> ms;
            for (int attempt = 0; !ms && attempt < 10; ++attempt) {
                if (attempt > 0) ++cell.failed[which];
                ms = way == Way::ToSlot
                         ? to_slot_sample(desktop, who, versions, version + 1)
                         : to_desktop_sample(desktop, who, versions, version + 1, way == Way::CopyToDesktop,
                                             way == Way::ToClient);
            }
            if (!ms) {
                std::fprintf(stderr, "vellbench-desktop: %s on %s failed 10 times in a row, left out\n",
                             who.name.c_str(), desktop.name.c_str());
                cell.failed[which] = -1;
                continue;
            }
            if (sample >= 0) cell.ms[which].push_back(*ms);
        }
    }
    return cell;
}

void print(const Cell& cell, std::vector<std::string>& summary) {
    double best = 0;
    std::string best_name;
    for (std::size_t i = 0; i < cell.names.size(); ++i) {
        if (cell.ms[i].empty()) continue;
        const double m = median(cell.ms[i]);
        const std::string failed = cell.failed[i] < 0 ? "gave up" : std::to_string(cell.failed[i]);
        std::printf("| %-15s | %-5s | %-6s | %-38s | %3zu | %9.3f | %9.3f–%-9.3f | %7s |\n", cell.way.c_str(),
                    cell.desktop.c_str(), cell.size.c_str(), cell.names[i].c_str(), cell.ms[i].size(), m,
                    quantile(cell.ms[i], 0.25), quantile(cell.ms[i], 0.75), failed.c_str());
        if (i > 0 && (best_name.empty() || m < best)) best = m, best_name = cell.names[i];
    }
    std::fflush(stdout);
    char line[512];
    const double ours = median(cell.ms[0]);
    char target[16];
    std::snprintf(target, sizeof target, "<=%.1fms", CLIENT_TARGET_MS);
    const bool client = cell.way == WAY_NAMES[static_cast<int>(Way::ToClient)];
    std::snprintf(line, sizeof line, "| %-15s | %-5s | %-6s | %9.3f | %-38s | %9.3f | %6.3f | %-6s |", cell.way.c_str(),
                  cell.desktop.c_str(), cell.size.c_str(), ours, best_name.c_str(), best, ours / best,
                  client ? target : cell.size == "3 B" ? "info" : "<=1.00");
    summary.emplace_back(line);
}

void enter_sandbox() {
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare (run as root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("making / private");
    ::mkdir("/run/user", 0755);
    if (::mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755,size=50%") != 0) die("tmpfs on /run/user");
    // The X server's lock and socket, and the clients' temporary files.
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) die("tmpfs on /tmp");
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
    for (const std::string& dir : {RUNTIME, WORK, WORK + "/bin"}) {
        if (::mkdir(dir.c_str(), 0700) != 0 || ::chown(dir.c_str(), USER, USER) != 0) die(dir);
    }
}

std::string install(const std::string& from, const std::string& name) {
    const std::string to = WORK + "/bin/" + name;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    if (::chown(to.c_str(), USER, USER) != 0 || ::chmod(to.c_str(), 0755) != 0) die(to);
    return to;
}

void drop_root() {
    if (::setgroups(0, nullptr) != 0 || ::setgid(USER) != 0 || ::setuid(USER) != 0) die("dropping root");
}

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string wayland_socket() {
    for (int n = 0; n < 10; ++n) {
        const std::string name = "wayland-" + std::to_string(n);
        struct stat status {};
        if (::stat((RUNTIME + "/" + name).c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) return name;
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    const BenchOptions options = parse_bench_options(
        argc, argv, "vellbench-desktop BUILD_DIR [--quick] [--samples N] [--only TEXT]", {"--samples", "--only"});
    const std::string build = options.dir;
    int samples = 21;
    if (options.has("--quick")) samples = 5;
    const std::string samples_given = options.value("--samples");
    if (!samples_given.empty()) samples = std::max(1, std::atoi(samples_given.c_str()));
    const std::string only = options.value("--only");
    for (const char* tool : {"sway", "Xvfb", "wl-copy", "wl-paste", "xclip", "xsel", "inotifywait"}) {
        if (!on_path(tool)) give_up(std::string(tool) + " is not installed");
    }
    enter_sandbox();
    ::signal(SIGPIPE, SIG_IGN);
    vellcopy_bin = install(build + "/vellcopy", "vellcopy");
    bridge_bin = install(build + "/vellcopy-desktop", "vellcopy-desktop");
    const std::string clip_wait = install(build + "/bench/vellbench-clipwait", "vellbench-clipwait");
    client_bin = install(build + "/bench/vellbench-desktop-reader", "vellbench-desktop-reader");
    drop_root();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e = *entry;
        if (e.starts_with("PATH=") || e.starts_with("LANG=") || e.starts_with("LC_")) session_env.emplace_back(e);
    }
    session_env.push_back("XDG_RUNTIME_DIR=" + RUNTIME);
    session_env.push_back("HOME=" + WORK);

    std::vector<std::pair<std::string, Versions>> sizes;
    for (const auto& [label, size] : {std::pair<std::string, std::size_t>{"3 B", 3}, {"10 MiB", 10u << 20}}) {
        Versions v{WORK + "/a-" + std::to_string(size), WORK + "/b-" + std::to_string(size), size};
        write_text(v.a, size, 'A');
        write_text(v.b, size, 'B');
        sizes.emplace_back(label, v);
    }

    const std::string f = WORK + "/f", got = WORK + "/got";
    const Desktop sway{"sway",
                       {"wl-copy"},
                       {"wl-copy", "--clear"},
                       "exec wl-paste --watch sh -c 'cat > " + got + "'",
                       {{"vellcopy-desktop", true, ""},
                        {"wl-paste --watch + cat", false, "exec wl-paste --watch sh -c 'cat > " + f + "'"}},
                       {{"vellcopy-desktop", true, ""},
                        {"inotifywait + wl-copy -t", false,
                         "while inotifywait -qq -e moved_to " + STORE + "; do wl-copy -t text/plain < " + SLOT +
                             "; done"}},
                       {{"vellcopy + vellcopy-desktop", true, ""}, {"direct wl-copy, no slot", false, "", {"wl-copy"}}}};
    const std::string wait_copy = "while " + clip_wait + "; do ";
    const Desktop x11{"Xvfb",
                      {"xclip", "-selection", "clipboard", "-i"},
                      {"xsel", "--clipboard", "--clear"},
                      wait_copy + "xclip -selection clipboard -o > " + got + "; done",
                      {{"vellcopy-desktop", true, ""},
                       {"clipnotify-style + xsel -ob", false, wait_copy + "xsel -ob > " + f + "; done"},
                       {"clipnotify-style + xclip -o", false, wait_copy + "xclip -selection clipboard -o > " + f + "; done"}},
                      {{"vellcopy-desktop", true, ""},
                       {"inotifywait + xclip -i", false,
                        "while inotifywait -qq -e moved_to " + STORE + "; do xclip -selection clipboard -i < " + SLOT +
                            "; done"},
                       {"inotifywait + xsel -ib", false,
                        "while inotifywait -qq -e moved_to " + STORE + "; do xsel -ib < " + SLOT + "; done"}},
                      {{"vellcopy + vellcopy-desktop", true, ""},
                       {"direct xclip -i, no slot", false, "", {"xclip", "-selection", "clipboard", "-i"}}}};

    std::printf("| %-15s | %-5s | %-6s | %-38s | %3s | %9s | %-19s | %7s |\n", "way", "desk", "size", "program", "n",
                "median ms", "q1–q3 ms", "failed");
    std::printf("|-----------------|-------|--------|----------------------------------------|-----|-----------|"
                "---------------------|---------|\n");
    std::vector<std::string> summary;
    const auto cells = [&](const Desktop& desktop) {
        for (const Way way : {Way::ToSlot, Way::ToDesktop, Way::CopyToDesktop, Way::ToClient}) {
            for (const auto& [label, versions] : sizes) {
                // The client reads small copies only (no X11 INCR).
                if (way == Way::ToClient && versions.size > 4096) continue;
                const std::string what = desktop.name + ' ' + WAY_NAMES[static_cast<int>(way)] + ' ' + label;
                if (what.find(only) == std::string::npos) continue;
                print(measure(desktop, way, versions, label, samples), summary);
            }
        }
    };

    ::mkdir(STORE.c_str(), 0700);
    pid_t compositor = spawn({"sway", "-c", "/dev/null"}, "/dev/null",
                             {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    for (const auto deadline = Clock::now() + 10s; wayland_socket().empty();) {
        if (Clock::now() > deadline) give_up("sway made no socket");
        std::this_thread::sleep_for(10ms);
    }
    session_env.push_back("WAYLAND_DISPLAY=" + wayland_socket());
    cells(sway);
    stop(compositor);
    session_env.pop_back();
    // Without sway's socket, the bridge takes the X11 path.
    ::unlink((RUNTIME + "/" + wayland_socket()).c_str());

    pid_t x_server = spawn({"Xvfb", X_DISPLAY, "-nolisten", "tcp", "-noreset"});
    for (const auto deadline = Clock::now() + 10s; !size_of("/tmp/.X11-unix/X" + X_DISPLAY.substr(1));) {
        if (Clock::now() > deadline) give_up("Xvfb did not start");
        std::this_thread::sleep_for(10ms);
    }
    session_env.push_back("DISPLAY=" + X_DISPLAY);
    cells(x11);
    stop(x_server);

    std::printf("\n| %-15s | %-5s | %-6s | %9s | %-38s | %9s | %6s | %-6s |\n", "way", "desk", "size", "bridge ms",
                "best alternative", "its ms", "ratio", "target");
    std::printf("|-----------------|-------|--------|-----------|----------------------------------------|-----------|"
                "--------|--------|\n");
    for (const std::string& line : summary) std::printf("%s\n", line.c_str());
    return 0;
}
