// The desktop bridge against a real compositor: a headless sway run by the
// unprivileged test user, with its runtime directory inside the sandbox,
// and Debian's wl-clipboard and the suite's own data-control client on the
// other side.
#include <fcntl.h>
#include <poll.h>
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
#include <thread>

#include "process_watch.hpp"
#include "sandbox.hpp"
#include "wayland_session.hpp"

#ifdef VELL_DESKTOP_BIN

using namespace bb;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The direct children of a process, from the kernel's own list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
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
                if (event->mask & IN_CREATE) ++created_;
                at += static_cast<ssize_t>(sizeof *event + event->len);
            }
        }
        return count_;
    }
    // Files made in the store, under any name (a temporary one included).
    int created() {
        count();
        return created_;
    }

private:
    int fd_;
    int count_ = 0;
    int created_ = 0;
};

// sway, headless: the session of the shared fixture.
class Desktop : public WaylandSession {
protected:
    void SetUp() override {
        if (!prepare({"sway", "wl-copy", "wl-paste"})) return;
        start_sway();
    }

    // Wrapped (under strace, say) when asked; ready once it has said that
    // it takes the wlroots protocol both ways.
    void start_bridge(const std::vector<std::string>& wrapper = {}) {
        WaylandSession::start_bridge("desktop: Wayland-Zwischenablage über wlr-data-control-unstable-v1, "
                                     "in beide Richtungen",
                                     wrapper);
    }
};

#define NEEDS_DESKTOP() \
    if (IsSkipped() || !ready_) return

// A compositor without data-control (weston, like GNOME's Mutter), and no
// X11 beside it.
class WestonAlone : public Desktop {
protected:
    void SetUp() override {
        if (!prepare({"weston"})) return;
        server_ = start({"weston", "--backend=headless-backend.so", "--socket=wayland-3", "--idle-time=0"}, "weston.log");
        ASSERT_TRUE(wait_until([&] { return !socket_name().empty(); }, 10000))
            << "weston made no socket:\n" << read_file(sb().scratch("weston.log"));
    }
};

// The same with an X server beside it, as Xwayland is in a session.
class WestonWithX11 : public WestonAlone {
protected:
    void SetUp() override {
        WestonAlone::SetUp();
        if (!ready_) return;
        if (!needs("Xvfb")) {
            ready_ = false;
            return;
        }
        // Where every X server puts its socket; an unprivileged one cannot
        // make it as it should be on a fresh machine.
        if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
        x_server_ = start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp"}, "xvfb.log");
        std::string number;
        ASSERT_TRUE(wait_until([&] { return !(number = display_number()).empty(); }, 10000))
            << read_file(sb().scratch("xvfb.log"));
        display_ = "DISPLAY=:" + number;
    }
    void TearDown() override {
        stop(bridge_);
        stop(x_server_);
        WestonAlone::TearDown();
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
    pid_t x_server_ = -1;
};

#ifdef OFFER_CLIENT_BIN
// With the suite's own client, which offers several types at once (as
// password managers do), answers as slowly as asked, and watches the
// selection with a time stamp.
class DesktopClient : public Desktop {
protected:
    void SetUp() override {
        Desktop::SetUp();
        if (!ready_) return;
        client_ = sb().scratch("offer_client");
        fs::copy_file(OFFER_CLIENT_BIN, client_, fs::copy_options::overwrite_existing);
        ::chmod(client_.c_str(), 0755);
    }

    // Starts the client and waits until its selection is set (or, with
    // --watch, until it watches); its log's name.
    pid_t offer(const std::vector<std::string>& args, const std::string& log) {
        std::vector<std::string> command{client_};
        command.insert(command.end(), args.begin(), args.end());
        for (std::size_t i = 1; i + 1 < command.size(); i += 2) {
            if (command[i] != "--delay") remember(command[i + 1]);
        }
        const pid_t pid = start(command, log);
        // One that answers late may be asked before it is done setting its
        // selection.
        EXPECT_TRUE(wait_until([&] {
            const std::string said = read_file(sb().scratch(log));
            return said.find("ready") != std::string::npos || said.find("asked") != std::string::npos;
        })) << read_file(sb().scratch(log));
        return pid;
    }

    // The time stamps of one kind of line in a client's log, in ns.
    std::vector<long long> stamps(const std::string& log, const std::string& kind) {
        std::vector<long long> found;
        std::istringstream lines(read_file(sb().scratch(log)));
        for (std::string word; lines >> word;) {
            if (word != kind) continue;
            long long stamp = 0;
            if (lines >> stamp) found.push_back(stamp);
        }
        return found;
    }

    std::string client_;
};
#endif

long long monotonic_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

}  // namespace

TEST_F(Desktop, ACopyOnTheDesktopReplacesTheSlot) {
    NEEDS_DESKTOP();
    start_bridge();
    for (const std::string text : {"from the desktop", "two\nlines\n", "gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93"}) {
        wl_copy(text);
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << "slot: " << slot();
        EXPECT_EQ(mode_of(slot_path()), 0600u);
    }
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"});
}

TEST_F(Desktop, AVellcopyIsOfferedOnTheDesktopWithoutAnyProgramStarted) {
    NEEDS_DESKTOP();
    start_bridge();
    for (const std::string text : {"from the slot", "no final newline\nhere", "\xc3\xa4\n"}) {
        vellcopy(text);
        EXPECT_TRUE(wait_until([&] { return desktop() == text; }, 3000)) << "desktop: " << desktop();
    }
    // Served from the bridge's own memory: no child, no thread.
    EXPECT_EQ(children_of(bridge_), std::vector<pid_t>{});
    if (!native("qemu-user runs threads of its own")) return;
    EXPECT_EQ(list_dir("/proc/" + std::to_string(bridge_) + "/task").size(), 1u);
}

TEST_F(Desktop, BinarySlotsAreOfferedAsBytes) {
    NEEDS_DESKTOP();
    start_bridge();
    const std::string bytes("bin\0ary\xff", 8);
    vellcopy(bytes);
    EXPECT_TRUE(wait_until([&] { return run({"wl-paste", "--list-types"}) == "application/octet-stream\n"; }))
        << run({"wl-paste", "--list-types"});
    EXPECT_EQ(run({"wl-paste", "--type", "application/octet-stream"}), bytes);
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
    static_cast<void>(::chown(store().c_str(), OTHER_UID, OTHER_UID));
    start_bridge();
    SlotWrites writes(store());
    const pid_t watcher = start({"wl-paste", "--watch", "wc", "-c"}, "changes");
    ::usleep(300000);

    wl_copy("one way");
    ASSERT_TRUE(wait_until([&] { return slot() == "one way"; })) << bridge_log();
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

TEST_F(Desktop, StopsOnSigtermAndTakesItsOfferAlong) {
    NEEDS_DESKTOP();
    start_bridge();
    wl_copy("copied on the desktop");
    ASSERT_TRUE(wait_until([&] { return slot() == "copied on the desktop"; }));
    vellcopy("served by the bridge");
    ASSERT_TRUE(wait_until([&] { return desktop() == "served by the bridge"; }));

    // Idle, once the echo of its offer is handled, the bridge waits in
    // poll: no time passes in it.
    ::usleep(500000);
    EXPECT_LE(cpu_ticks_over(bridge_, 2), 1);

    ASSERT_TRUE(stops_on_sigterm(bridge_, 3000));
    // Only the line saying which path it took.
    EXPECT_EQ(log_lines(), 1) << bridge_log();
    int pasted = 0;
    const std::string left = run({"wl-paste", "--no-newline"}, "", &pasted);
    EXPECT_NE(pasted, 0) << "still on the desktop: " << left;
    EXPECT_EQ(slot(), "served by the bridge");
}

TEST_F(Desktop, TheStoreRemovedRenamedAndMadeAgainIsStillBridged) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("first store");
    ASSERT_TRUE(wait_until([&] { return desktop() == "first store"; }));

    fs::remove_all(store());
    vellcopy("second store");
    EXPECT_TRUE(wait_until([&] { return desktop() == "second store"; })) << desktop();

    fs::rename(store(), store() + ".old");
    vellcopy("third store");
    EXPECT_TRUE(wait_until([&] { return desktop() == "third store"; })) << desktop();
    // The old one, now under another name, is no longer the store.
    write_file(store() + ".old/default", "not the slot any more");
    static_cast<void>(::chown((store() + ".old/default").c_str(), OTHER_UID, OTHER_UID));

    // A desktop copy while the store is gone makes it again.
    fs::remove_all(store());
    wl_copy("from the desktop again");
    EXPECT_TRUE(wait_until([&] { return slot() == "from the desktop again"; })) << slot();
    vellcopy("fourth store");
    EXPECT_TRUE(wait_until([&] { return desktop() == "fourth store"; })) << desktop();
    EXPECT_EQ(log_lines(), 1) << bridge_log();
    fs::remove_all(store() + ".old");
}

TEST_F(Desktop, ASlotThatIsALinkOrNoRegularFileIsRefusedWithOneLineWithoutWaiting) {
    NEEDS_DESKTOP();
    ::mkdir(store().c_str(), 0700);
    static_cast<void>(::chown(store().c_str(), OTHER_UID, OTHER_UID));
    start_bridge();
    ASSERT_EQ(::mkfifo(slot_path().c_str(), 0600), 0);
    static_cast<void>(::chown(slot_path().c_str(), OTHER_UID, OTHER_UID));
    // The FIFO is made by mknod, not renamed into place: a write-close on it
    // is what the watch sees, so one opening for writing is made too.
    const int writer = ::open(slot_path().c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ::close(writer);
    const std::string refused = "desktop: Die Ablage " + slot_path() + " ist keine reguläre Datei; sie wird nicht gelesen.\n";
    EXPECT_TRUE(wait_until([&] { return bridge_log().find(refused) != std::string::npos; })) << bridge_log();
    // Not blocked on it: the next copy goes through at once.
    vellcopy("after the fifo");
    EXPECT_TRUE(wait_until([&] { return desktop() == "after the fifo"; })) << desktop();
    EXPECT_EQ(log_lines(), 2) << bridge_log();

    // A link renamed into place is not followed.
    const std::string target = sb().scratch("target");
    write_file(target, "reached through a link", 0644);
    const std::string link = store() + "/.link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::rename(link.c_str(), slot_path().c_str()), 0);
    const std::string linked = "desktop: Die Ablage " + slot_path() +
                               " ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen.\n";
    EXPECT_TRUE(wait_until([&] { return bridge_log().find(linked) != std::string::npos; })) << bridge_log();
    EXPECT_EQ(desktop(), "after the fifo");
    EXPECT_EQ(log_lines(), 3) << bridge_log();
}

// A slot beyond what the bridge carries (64 MiB), renamed into place the
// way the receiver stores a push, stays off the desktop, and the next one
// crosses as ever.
TEST_F(Desktop, ASlotBeyondTheCapRenamedIntoPlaceStaysOffTheDesktop) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("before the big one");
    ASSERT_TRUE(wait_until([&] { return desktop() == "before the big one"; })) << desktop();
    const std::string pushed = store() + "/.default.push";
    write_file(pushed, std::string((64 << 20) + 1, 'x'), 0600);
    static_cast<void>(::chown(pushed.c_str(), OTHER_UID, OTHER_UID));
    ASSERT_EQ(::rename(pushed.c_str(), slot_path().c_str()), 0);
    // An offer would be made within milliseconds.
    ::usleep(500000);
    const std::string held = desktop();
    EXPECT_TRUE(held == "before the big one") << held.size() << " bytes on the desktop";
    vellcopy("after the big one");
    EXPECT_TRUE(wait_until([&] { return desktop() == "after the big one"; })) << desktop();
    EXPECT_EQ(log_lines(), 1) << bridge_log();
}

TEST_F(Desktop, AReaderThatStopsReadingHoldsNothingUp) {
    NEEDS_DESKTOP();
    start_bridge();
    const std::string text = std::string(4 << 20, 'x');
    vellcopy(text);
    ASSERT_TRUE(wait_until([&] { return run({"wl-paste", "--list-types"}).find("text/plain") != std::string::npos; }));
    // wl-paste writes into a pipe nobody reads: it stops taking from the
    // bridge after the first 64 KiB.
    const pid_t stuck = start({"sh", "-c", "wl-paste | sleep 30"}, "stuck.out");
    ::usleep(300000);
    vellcopy("next one");
    const auto asked = Clock::now();
    EXPECT_TRUE(wait_until([&] { return desktop() == "next one"; })) << desktop();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
    ::kill(stuck, SIGKILL);
    ::waitpid(stuck, nullptr, 0);
}

// The slot is served from its own file. A reader being served when a
// newer vellcopy replaces the slot gets the whole of what it asked for;
// when the file is written over in place by hand instead, the reader has
// the start of what was offered, never the rest of the new copy.
TEST_F(Desktop, AReaderServedWhileTheSlotChangesGetsOneCopyOrItsStart) {
    NEEDS_DESKTOP();
    start_bridge();
    const std::size_t size = 3 << 20;
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "written in place" : "replaced by vellcopy");
        const char old_byte = in_place ? 'o' : 'p';
        const char new_byte = in_place ? 'n' : 'q';
        vellcopy(std::string(size, old_byte));
        ASSERT_TRUE(wait_until([&] { return desktop() == std::string(size, old_byte); }));
        // Takes 64 KiB, waits for the word, then takes the rest: the bridge
        // meanwhile has filled the pipes in between and waits too.
        const std::string part = sb().scratch("part"), rest = sb().scratch("rest"), go = sb().scratch("go");
        fs::remove(go);
        fs::remove(part);
        pid_t reader = start({"sh", "-c",
                              "wl-paste -n | { dd bs=65536 count=1 iflag=fullblock of=" + part +
                                  " 2>/dev/null; while [ ! -e " + go + " ]; do sleep 0.01; done; cat > " + rest + "; }"},
                             "reader.out");
        ASSERT_TRUE(wait_until([&] {
            std::error_code error;
            return fs::file_size(part, error) == 65536;
        }));
        if (in_place) {
            // The same file, emptied and written again.
            std::ofstream(slot_path(), std::ios::binary | std::ios::trunc) << std::string(size, new_byte);
        } else {
            vellcopy(std::string(size, new_byte));
        }
        // Well within the 2 s a reader may take nothing.
        write_file(go, "", 0644);
        ASSERT_TRUE(wait_until([&] { return ::waitpid(reader, nullptr, WNOHANG) == reader; }));
        // The slot as it is now goes to the desktop.
        EXPECT_TRUE(wait_until([&] { return desktop() == std::string(size, new_byte); }));
        const std::string got = read_file(part) + read_file(rest);
        EXPECT_EQ(got.find_first_not_of(old_byte), std::string::npos) << got.size() << " bytes";
        if (in_place) {
            EXPECT_LT(got.size(), size);
        } else {
            EXPECT_EQ(got.size(), size);
        }
    }
}

#ifdef OFFER_CLIENT_BIN
TEST_F(DesktopClient, SecretsEmptyAndNonTextClipboardsLeaveTheSlotAlone) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("kept");
    ASSERT_TRUE(wait_until([&] { return desktop() == "kept"; }));
    SlotWrites writes(store());

    struct Case {
        const char* what;
        std::vector<std::string> command;
    };
    const Case cases[] = {
        {"marked secret, as a password manager does",
         {client_, "text/plain;charset=utf-8", "hunter2", "text/plain", "hunter2", "x-kde-passwordManagerHint",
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
        // Not even a temporary file: a secret never touches the disk, and
        // what was written of a copy that is not taken is gone.
        if (&c == &cases[0]) {
            EXPECT_EQ(writes.created(), 0) << c.what;
        }
        EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"}) << c.what;
        stop_watcher(pid);
    }

    // The same client's text without the mark does reach the slot.
    const pid_t pid = offer({"text/plain;charset=utf-8", "plain text", "x-kde-passwordManagerHint", "other"}, "plain.out");
    EXPECT_TRUE(wait_until([&] { return slot() == "plain text"; }, 3000)) << slot();
    stop_watcher(pid);
}

// The bridge tells its own offer coming back by its types while it stands;
// another program's copy with the very same types replaces it all the same.
TEST_F(DesktopClient, ACopyWithTheBridgesOwnTypesIsACopy) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("offered by the bridge");
    ASSERT_TRUE(wait_until([&] { return desktop() == "offered by the bridge"; }));
    std::vector<std::string> args;
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"}) {
        args.insert(args.end(), {type, "same types, other program"});
    }
    const pid_t pid = offer(args, "same.out");
    EXPECT_TRUE(wait_until([&] { return slot() == "same types, other program"; })) << slot();
    stop_watcher(pid);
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
        wl_copy(text);
        ASSERT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << "slot: " << slot();
        EXPECT_TRUE(wait_until([&] { return blocked() == before; }, 3000)) << blocked() << " instead of " << before;
    }
    stop(bridge_);
    // The line at start that names the path, and nothing else.
    EXPECT_EQ(log_lines(), 1) << bridge_log();
}

// An ordinary copy, a password manager's secret with its hint, and an
// ordinary copy with the same types, each right after the other: every
// look at the types, the hint and the text is of one selection, so the
// secret never reaches the slot, not even for a moment. Every write the
// bridge makes is recorded to show it.
TEST_F(DesktopClient, TheSecretBetweenTwoOrdinaryCopiesNeverReachesTheSlot) {
    NEEDS_DESKTOP();
    if (!has_strace()) return;
    start_bridge({"strace", "-f", "-qq", "-e", "trace=write,pwrite64,writev", "-s", "256", "-o",
                  sb().scratch("writes")});
    constexpr int ROUNDS = 15;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string n = std::to_string(round);
        const std::string before = "ordinary before " + n, secret = "hunter2 secret " + n, after = "ordinary after " + n;
        std::vector<pid_t> clients;
        clients.push_back(offer({"text/plain;charset=utf-8", before, "text/plain", before}, "before" + n));
        clients.push_back(offer({"text/plain;charset=utf-8", secret, "text/plain", secret, "x-kde-passwordManagerHint",
                                 "secret"},
                                "secret" + n));
        clients.push_back(offer({"text/plain;charset=utf-8", after, "text/plain", after}, "after" + n));
        EXPECT_TRUE(wait_until([&] { return slot() == after; })) << round << ": " << slot() << '\n' << bridge_log();
        for (pid_t& client : clients) stop(client);
    }
    const std::string writes = read_file(sb().scratch("writes"));
    EXPECT_EQ(writes.find("hunter2"), std::string::npos) << "the bridge wrote a secret";
    EXPECT_NE(writes.find("ordinary after"), std::string::npos) << "no writes recorded";
}

// A vellcopy that lands while the bridge still reads an older desktop copy
// from a slow owner is the newer one: it stays in the slot, and goes to the
// desktop.
TEST_F(DesktopClient, AVellcopyDuringTheReadOfAnOlderDesktopCopyWins) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("the slot at first");
    ASSERT_TRUE(wait_until([&] { return desktop() == "the slot at first"; }));
    SlotWrites writes(store());
    const pid_t owner = offer({"--delay", "1500", "text/plain;charset=utf-8", "older desktop copy"}, "slow.out");
    ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("slow.out")).find("asked") != std::string::npos; }))
        << bridge_log();
    vellcopy("newer slot");
    EXPECT_TRUE(wait_until([&] { return desktop() == "newer slot"; })) << desktop();
    EXPECT_EQ(slot(), "newer slot");
    EXPECT_EQ(writes.count(), 1) << "only the vellcopy replaced the slot";
    stop_watcher(owner);
}

// A copied screenshot reaches the slot, and a PNG in the slot the desktop,
// byte for byte and under image/png alone; text keeps its priority, and
// what only claims to be a PNG stays out.
TEST_F(DesktopClient, AnImageCrossesBothWaysByteForByte) {
    NEEDS_DESKTOP();
    start_bridge();
    const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(3 * 1024 * 1024, 31);
    const std::string image = sb().scratch("shot.png");
    write_file(image, png, 0644);
    const pid_t shot = offer({"image/png", "@" + image}, "shot.out");
    EXPECT_TRUE(wait_until([&] { return slot().size() == png.size(); }, 5000)) << slot().size();
    EXPECT_TRUE(slot() == png);
    stop_watcher(shot);

    const std::string back = "\x89PNG\r\n\x1a\n" + random_bytes(2 * 1024 * 1024, 32);
    vellcopy(back);
    EXPECT_TRUE(wait_until([&] { return run({"wl-paste", "--list-types"}) == "image/png\n"; }, 5000))
        << run({"wl-paste", "--list-types"});
    EXPECT_TRUE(run({"wl-paste", "--type", "image/png"}) == back);

    const pid_t both = offer({"image/png", "@" + image, "text/plain;charset=utf-8", "the caption"}, "both.out");
    EXPECT_TRUE(wait_until([&] { return slot() == "the caption"; }, 3000)) << slot().size();
    stop_watcher(both);
    write_file(image, "GIF89a not a png", 0644);
    const pid_t fake = offer({"image/png", "@" + image}, "fake.out");
    ASSERT_TRUE(wait_until([&] { return run({"wl-paste", "--list-types"}) == "image/png\n"; }));
    ::usleep(1000000);
    EXPECT_EQ(slot(), "the caption");
    stop_watcher(fake);
}

TEST_F(DesktopClient, AnOwnerThatNeverSendsIsGivenUp) {
    NEEDS_DESKTOP();
    start_bridge();
    const pid_t watcher = offer({"--watch"}, "watch.out");
    const pid_t owner = offer({"--delay", "60000", "text/plain;charset=utf-8", "never sent"}, "silent.out");
    ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("silent.out")).find("asked") != std::string::npos; }));
    const auto asked = Clock::now();
    const std::size_t before = stamps("watch.out", "selection").size();
    vellcopy("after the silent owner");
    // The bridge has taken the clipboard from it.
    EXPECT_TRUE(wait_until([&] { return stamps("watch.out", "selection").size() > before; }, 10000));
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(8));
    EXPECT_EQ(desktop(), "after the silent owner");
    EXPECT_EQ(slot(), "after the silent owner");
    ::kill(owner, SIGKILL);
    ::waitpid(owner, nullptr, 0);
    stop_watcher(watcher);
}

// An owner that announces a copy and never sends it holds up only its own
// read. A desktop copy after it is read at once; a vellcopy a second later
// is the newer one, on both sides, however long the stalled owner would
// have been waited for; a vellcopy during a stalled read reaches the
// desktop at once; and a stop in the middle of one ends the bridge at once.
TEST_F(DesktopClient, AStalledOwnerHoldsUpNeitherNewerCopiesNorAStop) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("old");
    ASSERT_TRUE(wait_until([&] { return desktop() == "old"; }));
    const pid_t watcher = offer({"--watch"}, "watch.out");
    const auto stall = [&](const std::string& log) {
        const pid_t owner = offer({"--delay", "60000", "text/plain;charset=utf-8", "never sent"}, log);
        EXPECT_TRUE(wait_until([&] { return read_file(sb().scratch(log)).find("asked") != std::string::npos; }))
            << bridge_log();
        return owner;
    };

    pid_t stalled = stall("stalled1.out");
    const auto copied = Clock::now();
    wl_copy("desktop-copy");
    EXPECT_TRUE(wait_until([&] { return slot() == "desktop-copy"; }, 1500)) << slot();
    std::this_thread::sleep_until(copied + std::chrono::seconds(1));
    vellcopy("newer-vellcopy");
    // Past the time the stalled owner would have been waited for.
    ::usleep(2500000);
    EXPECT_EQ(slot(), "newer-vellcopy");
    EXPECT_EQ(desktop(), "newer-vellcopy");
    stop(stalled);
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"}) << "the reads given up leave no file behind";

    stalled = stall("stalled2.out");
    const std::size_t seen = stamps("watch.out", "selection").size();
    const long long copying = monotonic_ns();
    vellcopy("during a stalled read");
    ASSERT_TRUE(wait_until([&] { return stamps("watch.out", "selection").size() > seen; }, 5000));
    const double latency_ms = (stamps("watch.out", "selection").back() - copying) / 1e6;
    std::cout << "[ MEASURED ] a vellcopy during a stalled read reached the desktop after " << latency_ms
              << " ms (vellcopy's own run included)\n";
    EXPECT_LT(latency_ms, 1000.0);
    EXPECT_EQ(desktop(), "during a stalled read");
    stop(stalled);

    stalled = stall("stalled3.out");
    const auto stopped = Clock::now();
    ASSERT_TRUE(stops_on_sigterm(bridge_, 1500));
    std::cout << "[ MEASURED ] a stop during a stalled read took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count() << " ms\n";
    EXPECT_EQ(log_lines(), 1) << bridge_log();
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"}) << "a stop during a read leaves no file behind";
    stop(stalled);
    stop_watcher(watcher);
}

// An owner that sends a byte every 1.5 s, under the bound between pieces,
// is given up after 30 s in all; the slot stays as it was.
TEST_F(DesktopClient, AnOwnerThatTricklesIsGivenUpAfterItsBoundInAll) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("kept while it trickles");
    ASSERT_TRUE(wait_until([&] { return desktop() == "kept while it trickles"; }));
    std::string text;
    while (text.size() < 100) text += "trickled ";
    const long long began = monotonic_ns();
    const pid_t owner = offer({"--trickle", "1500", "text/plain;charset=utf-8", text}, "trickle.out");
    ASSERT_TRUE(wait_until([&] { return !stamps("trickle.out", "ended").empty(); }, 40000))
        << read_file(sb().scratch("trickle.out"));
    const double given_up_s = (stamps("trickle.out", "ended").front() - began) / 1e9;
    std::cout << "[ MEASURED ] a Wayland owner trickling a byte every 1.5 s was given up after " << given_up_s << " s\n";
    EXPECT_GT(given_up_s, 27.0);
    EXPECT_LT(given_up_s, 33.0);
    EXPECT_EQ(slot(), "kept while it trickles");
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"}) << "what it trickled is not left behind";
    EXPECT_EQ(log_lines(), 1) << bridge_log();
    stop_watcher(owner);
}

// A SIGKILL of the bridge in the middle of a large desktop copy, whose
// owner has sent it and holds its end open, leaves nothing in the store
// but the slot as it was: the copy's draft has no name yet.
TEST_F(DesktopClient, AKillDuringALargeDesktopCopyLeavesNoDraft) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("kept while the copy stalls");
    ASSERT_TRUE(wait_until([&] { return desktop() == "kept while the copy stalls"; }));
    constexpr std::size_t SIZE = 8 << 20;
    const std::string file = sb().scratch("large");
    write_file(file, std::string(SIZE, 'k'), 0644);
    // The sizes of the files in the store the bridge has open.
    const auto open_in_store = [&] {
        std::vector<std::uintmax_t> sizes;
        std::error_code ignored;
        for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(bridge_) + "/fd", ignored)) {
            const std::string target = fs::read_symlink(fd.path(), ignored);
            struct stat status {};
            if (target.starts_with(store() + "/") && ::stat(fd.path().c_str(), &status) == 0) {
                sizes.push_back(static_cast<std::uintmax_t>(status.st_size));
            }
        }
        return sizes;
    };
    const pid_t owner = offer({"--stall", "20000", "text/plain;charset=utf-8", "@" + file}, "stall.out");
    EXPECT_TRUE(wait_until([&] {
        const auto sizes = open_in_store();
        return std::find(sizes.begin(), sizes.end(), SIZE) != sizes.end();
    }, 10000)) << bridge_log();
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"});
    ::kill(bridge_, SIGKILL);
    ::waitpid(bridge_, nullptr, 0);
    bridge_ = -1;
    EXPECT_EQ(list_dir(store()), std::vector<std::string>{"default"}) << "the draft is not left behind";
    EXPECT_EQ(slot(), "kept while the copy stalls");
    stop_watcher(owner);
    fs::remove(file);
}

// Readers that ask for the slot into pipes they never read, more of them
// than the bridge's descriptor limit at start: the bridge holds a fixed
// number of them, stays up and serves the others.
TEST_F(DesktopClient, AFloodOfReadersThatNeverReadTakesNoDescriptorsAway) {
    NEEDS_DESKTOP();
    // systemd's default soft limit, which the bridge raises to the hard one.
    start_bridge({"prlimit", "--nofile=1024:4096"});
    const std::string proc = "/proc/" + std::to_string(bridge_);
    EXPECT_NE(read_file(proc + "/limits").find("Max open files            4096                 4096"), std::string::npos)
        << read_file(proc + "/limits");
    std::string content = "served to the others ";
    while (content.size() < 5000) content += static_cast<char>('a' + content.size() % 26);
    vellcopy(content);
    ASSERT_TRUE(wait_until([&] { return desktop() == content; }));
    for (int round = 0; round < 3; ++round) {
        const std::string log = "flood" + std::to_string(round) + ".out";
        const pid_t flooder = start({"prlimit", "--nofile=4096:4096", client_, "--flood", "1500"}, log);
        ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch(log)).find("flooded") != std::string::npos; }, 30000))
            << read_file(sb().scratch(log)) << bridge_log();
        const std::size_t descriptors = list_dir(proc + "/fd").size();
        EXPECT_EQ(::waitpid(bridge_, nullptr, WNOHANG), 0) << bridge_log();
        EXPECT_EQ(desktop(), content);
        const std::string status = read_file(proc + "/status");
        const long peak_kib = std::stol(status.substr(status.find("VmHWM:") + 6));
        std::cout << "[ MEASURED ] under a flood of 1500 readers that never read: " << descriptors
                  << " open descriptors, peak memory " << peak_kib / 1024.0 << " MiB\n";
        EXPECT_LE(descriptors, 100u);
        if (!SANITIZED) {
            EXPECT_LT(peak_kib, 32L * 1024);
        }
        stop_watcher(flooder);
    }
    EXPECT_EQ(log_lines(), 1) << bridge_log();
}

// The time from a vellcopy's rename to the selection reaching another
// client, and from another client's copy to the rename of the slot: printed,
// and bounded only to catch a hang.
TEST_F(DesktopClient, LatencyEachWayForThreeBytes) {
    NEEDS_DESKTOP();
    ::mkdir(store().c_str(), 0700);
    static_cast<void>(::chown(store().c_str(), OTHER_UID, OTHER_UID));
    start_bridge();
    const pid_t watcher = offer({"--watch"}, "watch.out");
    const int inotify = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(inotify, store().c_str(), IN_MOVED_TO);
    const auto next_rename = [&] {
        alignas(struct inotify_event) char buffer[4096];
        struct pollfd fd = {inotify, POLLIN, 0};
        if (::poll(&fd, 1, 5000) != 1) return 0LL;
        const long long seen = monotonic_ns();
        static_cast<void>(::read(inotify, buffer, sizeof buffer));
        return seen;
    };
    constexpr int ROUNDS = 15;
    std::vector<double> to_desktop, to_slot;
    for (int round = 0; round < ROUNDS; ++round) {
        const std::string text = std::string(1, static_cast<char>('a' + round)) + "yz";
        const std::size_t before = stamps("watch.out", "selection").size();
        std::thread copy([&] { vellcopy(text); });
        const long long renamed = next_rename();
        copy.join();
        ASSERT_TRUE(wait_until([&] { return stamps("watch.out", "selection").size() > before; })) << round;
        to_desktop.push_back((stamps("watch.out", "selection").back() - renamed) / 1e6);

        const std::string log = "copy" + std::to_string(round) + ".out";
        const pid_t owner = start({client_, "text/plain;charset=utf-8", "q" + text}, log);
        const long long stored = next_rename();
        ASSERT_TRUE(wait_until([&] { return !stamps(log, "ready").empty(); }));
        to_slot.push_back((stored - stamps(log, "ready").front()) / 1e6);
        ASSERT_EQ(slot(), "q" + text);
        stop_watcher(owner);
    }
    ::close(inotify);
    stop_watcher(watcher);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::cout << "[ MEASURED ] latency for 3 bytes, median of " << ROUNDS << ": slot to desktop " << median(to_desktop)
              << " ms (max " << *std::max_element(to_desktop.begin(), to_desktop.end()) << "), desktop to slot "
              << median(to_slot) << " ms (max " << *std::max_element(to_slot.begin(), to_slot.end()) << ")\n";
    EXPECT_LT(median(to_desktop), 1000.0);
    EXPECT_LT(median(to_slot), 1000.0);
}

// Peak memory of the bridge for a 64 MiB text each way: printed, and
// bounded only to catch a runaway.
TEST_F(DesktopClient, PeakMemoryForA64MiBText) {
    NEEDS_DESKTOP();
    start_bridge();
    constexpr std::size_t SIZE = 64 << 20;
    std::string text(SIZE, 'm');
    for (std::size_t i = 0; i < SIZE; i += 4096) text[i] = static_cast<char>('a' + (i / 4096) % 26);
    const std::string file = sb().scratch("big");
    write_file(file, text, 0644);
    const pid_t owner = offer({"text/plain;charset=utf-8", "@" + file}, "big.out");
    EXPECT_TRUE(wait_until([&] {
        std::error_code error;
        return fs::file_size(slot_path(), error) == SIZE;
    }, 30000));
    stop_watcher(owner);
    const std::string status = read_file("/proc/" + std::to_string(bridge_) + "/status");
    const auto at = status.find("VmHWM:");
    ASSERT_NE(at, std::string::npos);
    const long peak_kib = std::stol(status.substr(at + 6));
    std::cout << "[ MEASURED ] bridge peak memory after a 64 MiB desktop copy: " << peak_kib / 1024.0 << " MiB ("
              << peak_kib / 1024.0 / 64 << " x the text)\n";
    EXPECT_EQ(slot() == text, true);
    fs::remove(file);
    // A sanitizer keeps freed memory aside for a while, and under qemu-user
    // the peak is the emulator's, whose translation cache grows with the
    // code it has run. Natively, the copy is never held whole: it goes
    // into the slot as it comes.
    const bool measured = !SANITIZED && !emulated();
    if (measured) {
        EXPECT_LT(peak_kib, 16L * 1024);
    }

    // And back: a 64 MiB vellcopy, offered and read whole from the bridge.
    text[1] = '!';
    vellcopy(text);
    EXPECT_TRUE(wait_until([&] { return desktop().size() == SIZE; }, 30000));
    EXPECT_EQ(desktop() == text, true);
    const std::string after = read_file("/proc/" + std::to_string(bridge_) + "/status");
    const long both_kib = std::stol(after.substr(after.find("VmHWM:") + 6));
    std::cout << "[ MEASURED ] bridge peak memory after a 64 MiB vellcopy as well: " << both_kib / 1024.0 << " MiB ("
              << both_kib / 1024.0 / 64 << " x the text)\n";
    // Nor is the slot: it is served from its own file.
    if (measured) {
        EXPECT_LT(both_kib, 16L * 1024);
    }
}
#endif

TEST_F(WestonAlone, ACompositorWithoutDataControlAndNoX11IsToldInOneLineAndNotRetried) {
    NEEDS_DESKTOP();
    int status = 0;
    const std::string said = run({bridge_bin_}, "", &status);
    EXPECT_EQ(status, 69);
    EXPECT_EQ(said, "desktop: Der Wayland-Compositor (wayland-3) bietet kein data-control-Protokoll. "
                    "DISPLAY ist nicht gesetzt; keine Zwischenablage erreichbar.\n");
}

// Which path serves, and what it cannot see, is the first line; the X11
// path's own cases show what it carries.
TEST_F(WestonWithX11, ACompositorWithoutDataControlIsServedThroughX11AndSaysSo) {
    NEEDS_DESKTOP();
    bridge_ = start({bridge_bin_}, "bridge.err");
    ASSERT_TRUE(wait_until([&] { return bridge_log().find('\n') != std::string::npos; })) << bridge_log();
    EXPECT_TRUE(bridge_log().starts_with("desktop: Der Wayland-Compositor (wayland-3) bietet kein data-control-Protokoll. "
                                         "X11-Zwischenablage "))
        << bridge_log();
    EXPECT_EQ(log_lines(), 1) << bridge_log();
    EXPECT_EQ(::waitpid(bridge_, nullptr, WNOHANG), 0) << "the bridge has ended";
}

TEST_F(Desktop, TheCompositorGoneEndsTheBridgeWithOneLine) {
    NEEDS_DESKTOP();
    start_bridge();
    vellcopy("served until the end");
    ASSERT_TRUE(wait_until([&] { return desktop() == "served until the end"; }));
    stop(server_);
    int status = 0;
    ASSERT_TRUE(ends_within(bridge_, status, 5000)) << bridge_log();
    bridge_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string log = bridge_log();
    EXPECT_EQ(log.substr(log.find('\n') + 1), "desktop: Die Verbindung zum Wayland-Compositor ist abgebrochen.\n") << log;
}

TEST_F(BlackBox, TheDesktopBridgeWithoutADisplaySaysSoOnceAndIsNotRetried) {
    sb().install_binary(VELL_DESKTOP_BIN, "vellcopy-desktop");
    Invocation inv{.program = "vellcopy-desktop", .child_setup = [] {
                       ::unsetenv("WAYLAND_DISPLAY");
                       ::unsetenv("DISPLAY");
                       ::unsetenv("XDG_RUNTIME_DIR");
                   },
                   .timeout_seconds = 10};
    const Outcome outcome = sb().run(inv);
    // The status the user unit names in RestartPreventExitStatus=.
    EXPECT_EQ(outcome.status, 69);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "desktop: Keine grafische Sitzung gefunden: weder WAYLAND_DISPLAY noch DISPLAY ist gesetzt, "
                           "und in " + sb().runtime_dir(sb().uid()) + " liegt kein Wayland-Socket.\n");
    const std::string unit = read_file(std::string(VELL_SOURCE_DIR) + "/desktop/vellcopy-desktop.service.in");
    EXPECT_NE(unit.find("\nRestartPreventExitStatus=69\n"), std::string::npos) << unit;
}

#endif

