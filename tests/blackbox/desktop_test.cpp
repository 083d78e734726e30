// The desktop bridge against a real compositor: a headless sway run by the
// unprivileged test user, with its runtime directory inside the sandbox,
// and Debian's wl-clipboard on the other side.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "sandbox.hpp"

using namespace bb;

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

template <class Done>
bool wait_until(Done done, int milliseconds = 5000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        ::usleep(20000);
    }
    return true;
}

// The direct children of a process, from the kernel's own list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

std::string command_of(pid_t pid) {
    std::string line = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    return line;
}

char state_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) {
            stime = std::stol(field);
            break;
        }
    }
    return utime + stime;
}

void stop_watcher(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

// Counts the slot's replacements while it lives. Each one creates its
// temporary file first, so no two renames are adjacent events, which the
// kernel would fold into one.
class SlotWrites {
public:
    explicit SlotWrites(const std::string& store_dir)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, store_dir.c_str(), IN_CREATE | IN_MOVED_TO);
    }
    ~SlotWrites() { ::close(fd_); }
    int count() {
        alignas(struct inotify_event) char buffer[4096];
        for (ssize_t got; (got = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                if ((event->mask & IN_MOVED_TO) && std::strcmp(event->name, "default") == 0) ++count_;
                at += static_cast<ssize_t>(sizeof *event + event->len);
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

class Desktop : public BlackBox {
protected:
    void SetUp() override {
        if (!prepare({"sway", "wl-copy", "wl-paste"})) return;
        server_ = start({"sway", "-c", "/dev/null"}, "sway.log",
                      {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
        ASSERT_TRUE(wait_until([&] { return !socket_name().empty(); }, 10000))
            << "sway made no socket:\n" << read_file(sb().scratch("sway.log"));
        display_ = "WAYLAND_DISPLAY=" + socket_name();
    }

    // The sandbox, the test user's runtime directory and the bridge's copy;
    // false when the case cannot run.
    bool prepare(const std::vector<const char*>& tools) {
        BlackBox::SetUp();
        if (IsSkipped() || !can_switch_uid()) return false;
        for (const char* tool : tools) {
            if (!on_path(tool)) {
                std::cout << "[  SKIPPED ] " << tool << " is not installed\n";
                return false;
            }
        }
        sb().make_runtime_dir(OTHER_UID);
        runtime_ = sb().runtime_dir(OTHER_UID);
        bridge_bin_ = sb().binary("vellcopy-desktop");
        fs::copy_file(program_file(VELL_DESKTOP_BIN), bridge_bin_, fs::copy_options::overwrite_existing);
        ::chmod(bridge_bin_.c_str(), 0755);
        ready_ = true;
        return true;
    }

    void TearDown() override {
        stop(bridge_);
        stop(server_);
        BlackBox::TearDown();
    }

    // The bridge finds the compositor's socket in the runtime directory by
    // itself, as under a user manager that was not told WAYLAND_DISPLAY.
    void start_bridge(const std::string& ready_child = "wl-paste --watch") {
        bridge_ = start({bridge_bin_}, "bridge.err");
        ASSERT_TRUE(wait_until([&] {
            for (const pid_t child : children_of(bridge_)) {
                if (command_of(child).starts_with(ready_child)) return true;
            }
            return false;
        })) << read_file(sb().scratch("bridge.err"));
    }

    // Starts a program as the test user in the session's environment; its
    // output goes to a scratch file.
    pid_t start(const std::vector<std::string>& command, const std::string& log,
                const std::vector<std::string>& extra = {}, const std::string& input_file = "/dev/null") {
        std::vector<std::string> env;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string_view e = *entry;
            if (e.starts_with("WAYLAND_DISPLAY=") || e.starts_with("DISPLAY=") || e.starts_with("XDG_RUNTIME_DIR=") ||
                e.starts_with("HOME=")) {
                continue;
            }
            env.emplace_back(e);
        }
        env.push_back("XDG_RUNTIME_DIR=" + runtime_);
        env.push_back("HOME=" + sb().scratch(""));
        if (!display_.empty()) env.push_back(display_);
        env.insert(env.end(), extra.begin(), extra.end());
        std::vector<char*> envp, argv;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> words = command;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const std::string out = sb().scratch(log);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int in = ::open(input_file.c_str(), O_RDONLY);
            const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(to, 2) < 0) ::_exit(126);
            if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) ::_exit(126);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // Runs a program as the test user to its end (at most 10 s); its output.
    std::string run(const std::vector<std::string>& command, const std::string& input = "", int* status = nullptr) {
        const std::string input_file = sb().scratch("input");
        write_file(input_file, input, 0644);
        const pid_t pid = start(command, "run.out", {}, input_file);
        int raw = 0;
        if (!wait_until([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, 10000)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
        }
        if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return read_file(sb().scratch("run.out"));
    }

    void stop(pid_t& pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid = -1;
    }

    std::string socket_name() const {
        for (const std::string& name : list_dir(runtime_)) {
            if (name.starts_with("wayland-") && !name.ends_with(".lock")) return name;
        }
        return "";
    }

    std::string slot_path() const { return store() + "/default"; }
    std::string store() const { return runtime_ + "/vellcopy"; }
    std::string slot() const { return read_file(slot_path()); }
    void vellcopy(const std::string& bytes) {
        int status = 0;
        run({sb().binary("vellcopy")}, bytes, &status);
        ASSERT_EQ(status, 0);
    }
    std::string desktop() { return run({"wl-paste", "--no-newline"}); }

    bool ready_ = false;
    std::string runtime_;
    std::string bridge_bin_;
    std::string display_;
    pid_t server_ = -1;
    pid_t bridge_ = -1;
};

#define NEEDS_DESKTOP() \
    if (IsSkipped() || !ready_) return

}  // namespace

TEST_F(Desktop, ACopyOnTheDesktopReplacesTheSlot) {
    NEEDS_DESKTOP();
    start_bridge();
    for (const std::string text : {"from the desktop", "two\nlines\n", "gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93"}) {
        run({"wl-copy"}, text);
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << "slot: " << slot();
        EXPECT_EQ(mode_of(slot_path()), 0600u);
    }
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"});
}

TEST_F(Desktop, AVellcopyIsOfferedOnTheDesktop) {
    NEEDS_DESKTOP();
    start_bridge();
    for (const std::string text : {"from the slot", "no final newline\nhere", "\xc3\xa4\n"}) {
        vellcopy(text);
        EXPECT_TRUE(wait_until([&] { return desktop() == text; }, 3000)) << "desktop: " << desktop();
    }
    // Each offer ends when the next takes the clipboard, and is reaped.
    ASSERT_TRUE(wait_until([&] { return children_of(bridge_).size() <= 2; }));
    for (const pid_t child : children_of(bridge_)) EXPECT_NE(state_of(child), 'Z') << command_of(child);
}

TEST_F(Desktop, TheSlotStoredBeforeTheBridgeStartsReachesAnEmptyDesktop) {
    NEEDS_DESKTOP();
    vellcopy("stored earlier");
    start_bridge();
    EXPECT_TRUE(wait_until([&] { return desktop() == "stored earlier"; }, 3000)) << desktop();
}

TEST_F(Desktop, NeitherSideHearsItsOwnEcho) {
    NEEDS_DESKTOP();
    // Every replacement of the slot, and every new desktop selection
    // (wl-paste --watch reports the one it finds, then each change).
    ::mkdir(store().c_str(), 0700);
    ::chown(store().c_str(), OTHER_UID, OTHER_UID);
    start_bridge();
    SlotWrites writes(store());
    const pid_t watcher = start({"wl-paste", "--watch", "wc", "-c"}, "changes");
    ::usleep(300000);

    run({"wl-copy"}, "one way");
    ASSERT_TRUE(wait_until([&] { return slot() == "one way"; })) << read_file(sb().scratch("bridge.err"));
    vellcopy("and back");
    ASSERT_TRUE(wait_until([&] { return desktop() == "and back"; }));
    struct stat before {};
    ASSERT_EQ(::stat(slot_path().c_str(), &before), 0);
    ::sleep(3);
    stop_watcher(watcher);

    struct stat after {};
    ASSERT_EQ(::stat(slot_path().c_str(), &after), 0);
    EXPECT_EQ(writes.count(), 2) << "the bridge's store and the vellcopy, nothing more";
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_EQ(read_file(sb().scratch("changes")), "7\n8\n") << "the desktop's copy and the bridge's offer, nothing more";
    EXPECT_EQ(slot(), "and back");
    EXPECT_EQ(desktop(), "and back");
}

TEST_F(Desktop, SecretsEmptyAndNonTextClipboardsLeaveTheSlotAlone) {
    NEEDS_DESKTOP();
#ifndef OFFER_CLIENT_BIN
    std::cout << "[  SKIPPED ] the test client needs libwayland-dev and wayland-scanner\n";
    return;
#else
    start_bridge();
    vellcopy("kept");
    ASSERT_TRUE(wait_until([&] { return desktop() == "kept"; }));
    SlotWrites writes(store());
    const std::string client = sb().scratch("offer_client");
    fs::copy_file(OFFER_CLIENT_BIN, client, fs::copy_options::overwrite_existing);
    ::chmod(client.c_str(), 0755);

    struct Case {
        const char* what;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"marked secret, as a password manager does",
         {client, "text/plain;charset=utf-8", "hunter2", "text/plain", "hunter2", "x-kde-passwordManagerHint",
          "secret"}},
        {"an emptied clipboard", {"wl-copy", "--clear"}},
        {"an image only", {"wl-copy", "--type", "image/png", "not really a png"}},
    };
    for (const Case& c : cases) {
        const pid_t pid = start(c.command, "case.out");
        ASSERT_TRUE(wait_until([&] { return desktop() != "kept"; })) << c.what;
        ::usleep(1500000);
        EXPECT_EQ(slot(), "kept") << c.what;
        EXPECT_EQ(writes.count(), 0) << c.what;
        stop_watcher(pid);
    }

    // The same client's text without the mark does reach the slot.
    const pid_t pid = start({client, "text/plain;charset=utf-8", "plain text", "x-kde-passwordManagerHint", "other"},
                            "case.out");
    EXPECT_TRUE(wait_until([&] { return slot() == "plain text"; }, 3000)) << slot();
    stop_watcher(pid);
#endif
}

TEST_F(Desktop, StopsWithItsChildrenOnSigterm) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("served");
    ASSERT_TRUE(wait_until([&] { return desktop() == "served"; }));
    const std::vector<pid_t> children = children_of(bridge_);
    ASSERT_GE(children.size(), 2u);  // the watch and the offer

    // Idle, once the echo of its offer is handled, the bridge waits in
    // poll: no time passes in it.
    ::usleep(500000);
    const long idle_before = cpu_ticks(bridge_);
    ::sleep(2);
    EXPECT_LE(cpu_ticks(bridge_) - idle_before, 1);

    ::kill(bridge_, SIGTERM);
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return ::waitpid(bridge_, &status, WNOHANG) == bridge_; }, 3000));
    bridge_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (const pid_t child : children) EXPECT_FALSE(exists("/proc/" + std::to_string(child))) << child;
    EXPECT_EQ(read_file(sb().scratch("bridge.err")), "");
}

// The bridge holds only its own signals, for its signalfd: a copy from the
// desktop into the slot holds more while the file is written, and must put
// the mask back as it was for the bridge to go on.
TEST_F(Desktop, ACopyIntoTheSlotLeavesTheBridgesSignalMaskAsItWas) {
    NEEDS_DESKTOP();
    start_bridge();
    const auto blocked = [&] {
        std::istringstream status(read_file("/proc/" + std::to_string(bridge_) + "/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigBlk:")) return line;
        }
        return std::string();
    };
    const std::string before = blocked();
    ASSERT_NE(before, "");
    for (const std::string text : {"first", "second"}) {
        run({"wl-copy"}, text);
        ASSERT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << "slot: " << slot();
        EXPECT_TRUE(wait_until([&] { return blocked() == before; }, 3000)) << blocked() << " instead of " << before;
    }
    stop(bridge_);
    EXPECT_EQ(read_file(sb().scratch("bridge.err")), "");
}

namespace {

// X11 without Wayland: an Xvfb of the test user's, on a display number it
// picks itself.
class X11Desktop : public Desktop {
protected:
    void SetUp() override {
        if (!prepare({"Xvfb", "xclip"})) return;
        // Where every X server puts its socket; an unprivileged one cannot
        // make it as it should be on a fresh machine.
        if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
        server_ = start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, "xvfb.log");
        std::string number;
        ASSERT_TRUE(wait_until([&] { return !(number = display_number()).empty(); }, 10000))
            << read_file(sb().scratch("xvfb.log"));
        display_ = "DISPLAY=:" + number;
    }
    // The line of digits Xvfb writes once it listens; the numbers it found
    // taken by other servers on the way show up as complaints around it.
    std::string display_number() {
        std::istringstream log(read_file(sb().scratch("xvfb.log")));
        for (std::string line; std::getline(log, line);) {
            const bool whole = !log.eof();
            if (whole && !line.empty() && line.find_first_not_of("0123456789") == std::string::npos) return line;
        }
        return "";
    }
    std::string x11_clipboard() { return run({"xclip", "-o", "-selection", "clipboard"}); }
};

}  // namespace

TEST_F(X11Desktop, AVellcopyIsOfferedOnTheX11Clipboard) {
    NEEDS_DESKTOP();
    vellcopy("before the bridge");
    start_bridge("xclip");
    EXPECT_TRUE(wait_until([&] { return x11_clipboard() == "before the bridge"; }, 3000)) << x11_clipboard();
    for (const std::string text : {"from the slot", "two\nlines\n"}) {
        vellcopy(text);
        EXPECT_TRUE(wait_until([&] { return x11_clipboard() == text; }, 3000)) << x11_clipboard();
    }
    ASSERT_TRUE(wait_until([&] { return children_of(bridge_).size() <= 1; }));
    for (const pid_t child : children_of(bridge_)) EXPECT_NE(state_of(child), 'Z') << command_of(child);
}

TEST_F(BlackBox, TheDesktopBridgeWithoutADisplaySaysSoOnce) {
    const std::string bridge = sb().binary("vellcopy-desktop");
    fs::copy_file(program_file(VELL_DESKTOP_BIN), bridge, fs::copy_options::overwrite_existing);
    ::chmod(bridge.c_str(), 0755);
    Invocation inv{.program = "vellcopy-desktop", .child_setup = [] {
                       ::unsetenv("WAYLAND_DISPLAY");
                       ::unsetenv("DISPLAY");
                       ::unsetenv("XDG_RUNTIME_DIR");
                   },
                   .timeout_seconds = 10};
    const Outcome outcome = sb().run(inv);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "desktop: Keine grafische Sitzung gefunden: weder WAYLAND_DISPLAY noch DISPLAY ist gesetzt, "
                           "und in " + sb().runtime_dir(sb().uid()) + " liegt kein Wayland-Socket.\n");
}
