// The desktop bridge on X11: Xvfb, Xwayland under weston, and GNOME's Mutter
// with its Xwayland, each run headless by the unprivileged test user in a
// network and mount namespace of the case's own; xclip is the X11 client on
// the other side. Content only ever goes through pipes, so the scan for it
// under /tmp at the end of each case finds only what the programs left.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "process_watch.hpp"
#include "sandbox.hpp"
#include "x_display.hpp"

using namespace bb;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t TEN_MIB = 10 * 1024 * 1024;

// Text no other case or run shares, so finding it anywhere means it leaked.
std::string unique_text(const std::string& what) {
    static std::mt19937_64 engine(std::random_device{}());
    return what + " " + std::to_string(engine()) + std::to_string(engine());
}

// The X server and its clients get a network namespace of their own, a
// fresh socket folder, and a name for the test user: Xwayland lets in the
// clients of the user it runs as, looked up by name.
std::string isolate(const std::string& passwd_copy) {
    if (std::string failed = isolate_x11(); !failed.empty()) return failed;
    std::string users = read_file("/etc/passwd");
    if (users.find(":x:" + std::to_string(OTHER_UID) + ":") == std::string::npos) {
        users += "vellcopy-test:x:" + std::to_string(OTHER_UID) + ":" + std::to_string(OTHER_UID) +
                 "::/nonexistent:/usr/sbin/nologin\n";
    }
    write_file(passwd_copy, users, 0644);
    if (::mount(passwd_copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("binding over /etc/passwd: ") + std::strerror(errno);
    }
    return {};
}

long lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// Every version of the slot that could be read while a case waits: each
// replacement is a rename into the store, and each is read at once.
class SlotVersions {
public:
    explicit SlotVersions(const std::string& store) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        ::inotify_add_watch(fd_, store.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~SlotVersions() { ::close(fd_); }
    std::string latest(const std::string& slot) {
        alignas(struct inotify_event) char buffer[4096];
        bool changed = false;
        while (::read(fd_, buffer, sizeof buffer) > 0) changed = true;
        if (changed || seen_.empty()) seen_.push_back(read_file(slot));
        return seen_.back();
    }
    const std::vector<std::string>& seen() const { return seen_; }

private:
    int fd_;
    std::vector<std::string> seen_;
};

// What the bridge says on Xwayland: the path, and what it cannot see.
std::string xwayland_line(const std::string& display) {
    return "X11-Zwischenablage über Xwayland auf " + display +
           ": Kopien reiner Wayland-Programme sieht die Brücke nur, wenn der Compositor sie an Xwayland weitergibt, "
           "und ihre Ablage erreicht Wayland-Programme nur auf demselben Weg.\n";
}

struct Ran {
    int status = -1;  // -1 when it did not end by itself in time
    std::string out;
};

class X11Bridge : public BlackBox {
protected:
    void SetUp() override { prepare({"Xvfb", "xclip"}); }

    // The sandbox, the namespaces, the test user's runtime directory and
    // home; false (and skipped) when the case cannot run.
    bool prepare(const std::vector<const char*>& tools) {
        BlackBox::SetUp();
        if (IsSkipped() || !can_switch_uid() || !native("the X servers run natively") || !needs(tools)) return false;
#ifndef X11_OFFER_CLIENT_BIN
        std::cout << "[  SKIPPED ] the X11 test client needs libxcb1-dev\n";
        return false;
#else
        if (const std::string failed = isolate(sb().scratch("passwd")); !failed.empty()) {
            std::cout << "[  SKIPPED ] no namespaces of the case's own: " << failed << "\n";
            return false;
        }
        isolated_ = true;
        started_ = fs::file_time_type::clock::now() - std::chrono::seconds(1);
        sb().make_runtime_dir(OTHER_UID);
        runtime_ = sb().runtime_dir(OTHER_UID);
        home_ = sb().make_home(OTHER_UID);
        sb().install_binary(VELL_DESKTOP_BIN, "vellcopy-desktop");
        sb().install_binary(X11_OFFER_CLIENT_BIN, "x11_offer_client");
        ready_ = true;
        return true;
#endif
    }

    void TearDown() override {
        stop(bridge_);
        for (pid_t& pid : servers_) stop(pid);
        if (ready_) expect_no_content_on_disk();
        if (display_pipe_ >= 0) ::close(display_pipe_);
        if (isolated_) {
            ::umount2("/etc/passwd", MNT_DETACH);
            ::umount2("/tmp/.X11-unix", MNT_DETACH);
            ::umount2(KEYMAP_FOLDER, MNT_DETACH);
        }
        BlackBox::TearDown();
    }

    // An X server of the test user's that writes its display number on a
    // pipe when it listens. Each request is at most 1 MiB, so that 10 MiB
    // can only cross by INCR.
    void start_x_server(const std::string& program, const std::vector<std::string>& extra = {}) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        std::vector<std::string> command = {program, "-displayfd", std::to_string(ready[1]), "-nolisten", "tcp",
                                            "-noreset", "-maxbigreqsize", "1"};
        servers_.push_back(start(command, program + ".log", extra, ready[1]));
        ::close(ready[1]);
        pollfd fd{ready[0], POLLIN, 0};
        char number[16] = {};
        ASSERT_TRUE(::poll(&fd, 1, 15000) == 1 && ::read(ready[0], number, sizeof number - 1) > 0)
            << read_file(sb().scratch(program + ".log"));
        // Open while the server runs: it may write the number again.
        display_pipe_ = ready[0];
        display_.assign(1, ':');
        display_.append(number, std::strcspn(number, "\n"));
        session_.push_back("DISPLAY=" + display_);
    }

    // Starts the bridge and waits for its journal line: it is ready then.
    void start_bridge(std::vector<std::string> wrapper = {}) {
        wrapper.push_back(sb().binary("vellcopy-desktop"));
        bridge_ = start(wrapper, "bridge.err");
        ASSERT_TRUE(wait_until([&] { return bridge_said().find('\n') != std::string::npos; }))
            << "the bridge said nothing";
    }
    std::string bridge_said() { return read_file(sb().scratch("bridge.err")); }

    // A program of the test user's in the session's environment, in a
    // session of its own; its output goes to a scratch file.
    pid_t start(const std::vector<std::string>& command, const std::string& log, const std::vector<std::string>& extra = {},
                int keep_fd = -1) {
        const std::string out = log.empty() ? "/dev/null" : sb().scratch(log);
        // Gone before the start, so that no wait reads what the last one said.
        if (!log.empty()) ::unlink(out.c_str());
        return spawn(command, extra, [out, keep_fd] {
            const int in = ::open("/dev/null", O_RDONLY);
            const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(to, 2) < 0) ::_exit(126);
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != keep_fd) ::close(fd);
            }
        });
    }

    // Runs a program of the test user's to its end (at most `seconds`),
    // with `input` on a pipe; what it printed, from a pipe (its complaints
    // go to run.err). A program that
    // leaves a child behind (xclip -i serves in the background) counts as
    // ended when it has.
    Ran run(const std::vector<std::string>& command, const std::string& input = "", int seconds = 10) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
        const std::string complaints = sb().scratch("run.err");
        const pid_t pid = spawn(command, {}, [&] {
            const int err = ::open(complaints.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (err < 0 || ::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
        });
        ::close(in[0]);
        ::close(out[1]);
        ::fcntl(in[1], F_SETFL, O_NONBLOCK);
        ::fcntl(out[0], F_SETFL, O_NONBLOCK);
        int to = in[1];
        std::size_t written = 0;
        Ran ran;
        int raw = 0;
        bool ended = false;
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            if (to >= 0 && written == input.size()) {
                ::close(to);
                to = -1;
            }
            pollfd fds[2] = {{out[0], POLLIN, 0}, {to, POLLOUT, 0}};
            ::poll(fds, 2, 20);
            char chunk[65536];
            ssize_t got = 0;
            while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) ran.out.append(chunk, static_cast<std::size_t>(got));
            const bool closed = got == 0;
            if (to >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t put = ::write(to, input.data() + written, input.size() - written);
                if (put > 0) written += static_cast<std::size_t>(put);
                if (put < 0 && errno != EAGAIN) written = input.size();
            }
            if (!ended && ::waitpid(pid, &raw, WNOHANG) == pid) ended = true;
            if (ended && (closed || to < 0)) {
                // What is left in the pipe, whoever still holds it open.
                while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) ran.out.append(chunk, static_cast<std::size_t>(got));
                if (closed || got < 0) break;
            }
        }
        if (to >= 0) ::close(to);
        ::close(out[0]);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &raw, 0);
        } else {
            ran.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        return ran;
    }

    template <class Setup>
    pid_t spawn(const std::vector<std::string>& command, const std::vector<std::string>& extra, Setup setup) {
        std::vector<std::string> session = session_;
        session.insert(session.end(), extra.begin(), extra.end());
        std::vector<std::string> env = session_environment(runtime_, home_, session);
        std::vector<std::string> words = command;
        const std::vector<char*> envp = exec_vector(env), argv = exec_vector(words);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setsid();
            setup();
            if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) ::_exit(126);
            ::execvpe(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // Ends what the case started, with everything in its session (Mutter
    // runs under dbus-run-session), by that session's id.
    void stop(pid_t& pid) { end_group(pid); }

    // Under a compositor with Xwayland: the bridge says it takes that
    // path, an X11 copy reaches the slot and a vellcopy the X11 clipboard.
    void expect_both_ways_through_xwayland(const std::string& compositor) {
        start_bridge();
        EXPECT_NE(bridge_said().find(xwayland_line(display_)), std::string::npos) << bridge_said();
        const std::string text = unique_text("an X11 copy under " + compositor);
        remember(text);
        x11_copy(text);
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << slot();
        const std::string back = unique_text("a vellcopy under " + compositor);
        remember(back);
        vellcopy(back);
        EXPECT_TRUE(wait_until([&] { return x11_paste() == back; }, 3000)) << x11_paste();
    }

    void vellcopy(const std::string& bytes) {
        const Ran ran = run({sb().binary("vellcopy")}, bytes);
        ASSERT_EQ(ran.status, 0) << ran.out;
    }
    // Takes the X11 clipboard with `bytes`; xclip serves them from the
    // background until another client takes it.
    void x11_copy(const std::string& bytes) {
        const Ran ran = run({"xclip", "-selection", "clipboard", "-i"}, bytes);
        ASSERT_EQ(ran.status, 0) << ran.out;
    }
    std::string x11_paste(const std::string& target = "UTF8_STRING") {
        return run({"xclip", "-selection", "clipboard", "-o", "-t", target}).out;
    }
    std::string slot() const { return read_file(runtime_ + "/vellcopy/default"); }

    // Every piece of slot content a case used is looked for in each file
    // written under /tmp (which holds $HOME) since the case began; the
    // store itself is the one place it belongs.
    void remember(const std::string& content) { markers_.push_back(content.substr(0, 48)); }
    void expect_no_content_on_disk() {
        const std::string store = sb().scratch("").substr(0, sb().scratch("").size() - std::strlen("scratch/")) + "run";
        std::error_code error;
        fs::recursive_directory_iterator it("/tmp", fs::directory_options::skip_permission_denied, error), end;
        for (; it != end; it.increment(error)) {
            if (error) break;
            const fs::path& path = it->path();
            if (path.string().starts_with(store) || path.string().starts_with("/tmp/.X11-unix")) {
                if (it->is_directory(error)) it.disable_recursion_pending();
                continue;
            }
            if (!it->is_regular_file(error) || it->is_symlink(error)) continue;
            if (it->last_write_time(error) < started_ || it->file_size(error) > 256u * 1024 * 1024) continue;
            const std::string bytes = read_file(path);
            for (const std::string& marker : markers_) {
                EXPECT_EQ(bytes.find(marker), std::string::npos) << "slot content in " << path;
            }
        }
    }

    bool ready_ = false;
    bool isolated_ = false;
    fs::file_time_type started_;
    std::string runtime_;
    std::string home_;
    std::string display_;
    std::vector<std::string> session_;
    std::vector<std::string> markers_;
    std::vector<pid_t> servers_;
    int display_pipe_ = -1;
    pid_t bridge_ = -1;
};

#define NEEDS_X11() \
    if (IsSkipped() || !ready_) return

// Xvfb alone: a plain X11 session.
class Xvfb : public X11Bridge {
protected:
    void SetUp() override {
        X11Bridge::SetUp();
        if (IsSkipped() || !ready_) return;
        start_x_server("Xvfb", {});
    }
};

}  // namespace

TEST_F(Xvfb, CopiesCrossBothWays) {
    NEEDS_X11();
    start_bridge();
    EXPECT_EQ(bridge_said(), "desktop: X11-Zwischenablage (CLIPBOARD) auf " + display_ +
                                 "; die Mausauswahl (PRIMARY) wird nicht übertragen.\n");
    for (const std::string& text : {unique_text("from X11"), unique_text("two\nlines\n"),
                                    unique_text("gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93")}) {
        remember(text);
        x11_copy(text);
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 3000)) << "slot: " << slot();
        EXPECT_EQ(mode_of(runtime_ + "/vellcopy/default"), 0600u);
    }
    for (const std::string& text : {unique_text("from the slot"), unique_text("no final newline\nhere")}) {
        remember(text);
        vellcopy(text);
        EXPECT_TRUE(wait_until([&] { return x11_paste() == text; }, 3000)) << x11_paste();
        EXPECT_EQ(x11_paste("text/plain;charset=utf-8"), text);
    }
    EXPECT_EQ(x11_paste("TARGETS"), "TARGETS\nTIMESTAMP\nUTF8_STRING\ntext/plain;charset=utf-8\n");

    // No program is started for any of it.
    EXPECT_EQ(read_file("/proc/" + std::to_string(bridge_) + "/task/" + std::to_string(bridge_) + "/children"), "");

    // Bytes that are not text go as bytes, under no text target.
    const std::string binary = unique_text("binary") + std::string("\0\xff\xfe", 3);
    remember(binary);
    vellcopy(binary);
    EXPECT_TRUE(wait_until([&] { return x11_paste("application/octet-stream") == binary; }, 3000));
    EXPECT_EQ(x11_paste("TARGETS"), "TARGETS\nTIMESTAMP\napplication/octet-stream\n");
    EXPECT_NE(run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).status, 0);
}

TEST_F(Xvfb, TenMebibytesCrossByIncrEachWay) {
    NEEDS_X11();
    // The server takes requests of at most 1 MiB, so these cross by INCR
    // or not at all.
    start_bridge();
    std::string text = unique_text("large from X11");
    remember(text);
    for (std::size_t line = 0; text.size() < TEN_MIB; ++line) text += " line " + std::to_string(line) + "\n";
    text.resize(TEN_MIB);
    x11_copy(text);
    EXPECT_TRUE(wait_until([&] { return slot().size() == text.size(); }, 20000)) << slot().size();
    EXPECT_TRUE(slot() == text);

    std::string back = unique_text("large from the slot") + text;
    back.resize(TEN_MIB);
    remember(back);
    vellcopy(back);
    std::string pasted;
    EXPECT_TRUE(wait_until([&] { return (pasted = x11_paste()) == back; }, 20000)) << pasted.size();
    // Two requestors at once, each served a piece at a time.
    const pid_t first = start({"sh", "-c", "xclip -selection clipboard -o | wc -c"}, "first.out");
    EXPECT_TRUE(x11_paste() == back);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return ::waitpid(first, &status, WNOHANG) == first; }, 20000));
    EXPECT_EQ(read_file(sb().scratch("first.out")), std::to_string(TEN_MIB) + "\n");
}

// A bridge slow to come round its loop reads the answer that announces
// INCR and the owner's first piece in one go, and handles events before
// replies: it sees the piece before it knows that pieces are to come. The
// owner sends each piece once, so the piece is kept, not dropped.
TEST_F(Xvfb, APieceSeenBeforeTheIncrAnswerIsStillTaken) {
    NEEDS_X11();
    if (!has_strace()) return;
    start_bridge({"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=poll,ppoll", "-e",
                  "inject=poll,ppoll:delay_exit=30000"});
    // Whether the reply is read on its own, at the end of the turn before,
    // depends on how quickly the server answers; over a few copies it
    // comes with the event at least once.
    for (int copy = 0; copy < 5; ++copy) {
        std::string text = unique_text("met by a slow bridge");
        remember(text);
        for (std::size_t line = 0; text.size() < 3 * 1024 * 1024; ++line) text += " line " + std::to_string(line) + "\n";
        x11_copy(text);
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 20000)) << copy << ": " << slot().size() << " of " << text.size();
    }
}

// An owner given up on may go on with its INCR answer, at every delete
// of the property it was writing into; the reads after it, on every
// property the bridge reads into, are still each their own owner's.
TEST_F(Xvfb, AnOwnerThatGoesOnAfterItWasGivenUpMixesIntoNoLaterRead) {
    NEEDS_X11();
    start_bridge();
    const std::string stray = unique_text("stray");
    remember(stray);
    pid_t lingering = start({sb().binary("x11_offer_client"), "--linger", "UTF8_STRING", stray}, "linger.out");
    ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("linger.out")).find("announced") != std::string::npos; }));
    // The stale piece may come before the new owner's answer and be
    // overwritten by it, so each of the bridge's properties is read into
    // several times.
    for (int copy = 0; copy < 24; ++copy) {
        const std::string text = unique_text("after the one given up on");
        remember(text);
        x11_copy(text);
        std::string stored;
        EXPECT_TRUE(wait_until([&] { return (stored = slot()) == text; }, 3000)) << copy << ": " << stored.substr(0, 80);
    }
    EXPECT_NE(read_file(sb().scratch("linger.out")).find("lingering"), std::string::npos);
    stop(lingering);
}

// A PNG of a few MiB by INCR each way, byte for byte and under image/png
// alone; text keeps its priority, and what only claims to be a PNG stays
// out.
TEST_F(Xvfb, AnImageCrossesBothWaysByteForByte) {
    NEEDS_X11();
    start_bridge();
    const std::string png = "\x89PNG\r\n\x1a\n" + random_bytes(3 * 1024 * 1024, 41);
    const Ran copied = run({"xclip", "-selection", "clipboard", "-t", "image/png", "-i"}, png);
    ASSERT_EQ(copied.status, 0) << copied.out;
    EXPECT_TRUE(wait_until([&] { return slot().size() == png.size(); }, 10000)) << slot().size();
    const std::string stored = slot();
    EXPECT_TRUE(stored == png) << stored.size() << " bytes, the first of them different at "
                               << (std::mismatch(stored.begin(), stored.end(), png.begin(), png.end()).first - stored.begin());

    const std::string back = "\x89PNG\r\n\x1a\n" + random_bytes(2 * 1024 * 1024, 42);
    vellcopy(back);
    EXPECT_TRUE(wait_until([&] { return x11_paste("image/png") == back; }, 10000));
    EXPECT_EQ(x11_paste("TARGETS"), "TARGETS\nTIMESTAMP\nimage/png\n");
    EXPECT_NE(run({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}).status, 0);

    const std::string client = sb().binary("x11_offer_client");
    const std::string caption = unique_text("the caption");
    remember(caption);
    pid_t both = start({client, "image/png", "\x89PNG\r\n\x1a\nsmall", "UTF8_STRING", caption}, "both.out");
    EXPECT_TRUE(wait_until([&] { return slot() == caption; }, 3000));
    stop(both);
    pid_t fake = start({client, "image/png", "GIF89a not a png"}, "fake.out");
    ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("fake.out")).find("owner") != std::string::npos; }));
    ::usleep(1000000);
    EXPECT_EQ(slot(), caption);
    stop(fake);
}

TEST_F(Xvfb, SecretsAndOwnersThatDoNotAnswerLeaveTheSlotAlone) {
    NEEDS_X11();
    start_bridge();
    const std::string kept = unique_text("kept");
    remember(kept);
    vellcopy(kept);
    ASSERT_TRUE(wait_until([&] { return x11_paste() == kept; }));
    const std::string client = sb().binary("x11_offer_client");
    const std::string secret = unique_text("hunter2");
    remember(secret);

    // Each case gets as long as the bridge may take to give up on it.
    struct Case {
        const char* what;
        std::vector<std::string> command;
        int settle_ms;
    };
    const Case cases[] = {
        {"marked secret, as KeePassXC does on X11",
         {client, "UTF8_STRING", secret, "text/plain;charset=utf-8", secret, "x-kde-passwordManagerHint", "secret"},
         500},
        {"an owner that never answers", {client, "--silent", "UTF8_STRING", secret}, 3500},
        {"an owner that stalls in INCR", {client, "--incr-stall", "UTF8_STRING", secret}, 3500},
        {"an image only", {client, "image/png", secret}, 500},
    };
    for (const Case& c : cases) {
        pid_t pid = start(c.command, "client.out");
        ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("client.out")) == "owner\n"; })) << c.what;
        ::usleep(c.settle_ms * 1000);
        EXPECT_EQ(slot(), kept) << c.what;
        stop(pid);
    }

    // The same client's text without the mark does reach the slot, and the
    // bridge went on through all of these.
    const std::string plain = unique_text("plain text");
    remember(plain);
    pid_t pid = start({client, "UTF8_STRING", plain, "x-kde-passwordManagerHint", "other"}, "client.out");
    EXPECT_TRUE(wait_until([&] { return slot() == plain; }, 3000)) << slot();
    stop(pid);
    EXPECT_EQ(lines(bridge_said()), 1) << bridge_said();
}

TEST_F(Xvfb, ASecretBetweenTwoCopiesNeverReachesTheSlot) {
    NEEDS_X11();
    start_bridge();
    vellcopy(unique_text("the store exists"));
    SlotVersions versions(runtime_ + "/vellcopy");
    const std::string client = sb().binary("x11_offer_client");
    const auto offer = [&](const std::string& text, const char* hint, bool slow) {
        std::vector<std::string> command = {client, "UTF8_STRING", text, "text/plain;charset=utf-8", text,
                                            "x-kde-passwordManagerHint", hint};
        if (slow) command.insert(command.begin() + 1, "--slow-hint");
        pid_t pid = start(command, "client.out");
        EXPECT_TRUE(wait_until([&] { return read_file(sb().scratch("client.out")) == "owner\n"; }));
        return pid;
    };
    std::vector<std::string> secrets;
    std::vector<pid_t> owners;
    for (int round = 0; round < 5; ++round) {
        const std::string before = unique_text("before"), secret = unique_text("secret"), after = unique_text("after");
        for (const std::string* text : {&before, &secret, &after}) remember(*text);
        secrets.push_back(secret);
        // Each takes the selection from the one before, which then ends.
        // The first answers for its hint slowly, and the secret takes the
        // selection meanwhile: a read that went on would take the secret's
        // text for the first one's.
        const auto watch = [&](int milliseconds) {
            wait_until([&] { return versions.latest(runtime_ + "/vellcopy/default").empty(); }, milliseconds);
        };
        owners.push_back(offer(before, "other", true));
        watch(100);
        owners.push_back(offer(secret, "secret", false));
        watch(400);
        owners.push_back(offer(after, "other", false));
        EXPECT_TRUE(wait_until([&] { return versions.latest(runtime_ + "/vellcopy/default") == after; }, 3000))
            << "round " << round;
    }
    for (pid_t& pid : owners) stop(pid);
    for (const std::string& seen : versions.seen()) {
        for (const std::string& secret : secrets) EXPECT_EQ(seen.find(secret), std::string::npos);
    }
}

TEST_F(Xvfb, ARequestorThatStallsHoldsUpNoOther) {
    NEEDS_X11();
    start_bridge();
    // Larger than a piece, so that it goes by INCR.
    std::string text = unique_text("three MiB");
    remember(text);
    text.resize(3 * 1024 * 1024, 'x');
    vellcopy(text);
    ASSERT_TRUE(wait_until([&] { return x11_paste() == text; }));
    pid_t stalled = start({sb().binary("x11_offer_client"), "--take-and-stall"}, "requestor.out");
    ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("requestor.out")) == "stalled\n"; }))
        << read_file(sb().scratch("requestor.out"));
    EXPECT_TRUE(x11_paste() == text);
    const std::string next = unique_text("while one stalls");
    remember(next);
    vellcopy(next);
    EXPECT_TRUE(wait_until([&] { return x11_paste() == next; }, 3000));
    stop(stalled);
}

// Served from the slot's file: a requestor still taking pieces when a newer
// vellcopy replaces the slot gets the whole of what it asked for; when the
// file is written over in place by hand instead, its transfer ends without
// the last piece, so it never takes the start of one copy and the rest of
// the other for the whole.
TEST_F(Xvfb, ARequestorServedWhileTheSlotChangesGetsOneCopyOrFails) {
    NEEDS_X11();
    start_bridge();
    const std::size_t size = 3 << 20;
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "written in place" : "replaced by vellcopy");
        const char old_byte = in_place ? 'o' : 'p';
        const std::string old_text(size, old_byte), new_text(size, in_place ? 'n' : 'q');
        vellcopy(old_text);
        ASSERT_TRUE(wait_until([&] { return x11_paste() == old_text; }));
        const std::string go = sb().scratch("go");
        fs::remove(go);
        pid_t requestor = start({sb().binary("x11_offer_client"), "--take-and-stall", go}, "requestor.out");
        ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("requestor.out")) == "stalled\n"; }))
            << read_file(sb().scratch("requestor.out"));
        if (in_place) {
            std::ofstream(runtime_ + "/vellcopy/default", std::ios::binary | std::ios::trunc) << new_text;
        } else {
            vellcopy(new_text);
        }
        // Well within the 5 s the bridge gives a requestor for each piece.
        write_file(go, "", 0644);
        const std::string ends = in_place ? "stalled\nincomplete " : "stalled\ncomplete " + std::to_string(size) + "\n";
        EXPECT_TRUE(wait_until([&] { return read_file(sb().scratch("requestor.out")).starts_with(ends); }, 6000))
            << read_file(sb().scratch("requestor.out"));
        stop(requestor);
        // The slot as it is now goes to the desktop.
        EXPECT_TRUE(wait_until([&] { return x11_paste() == new_text; }));
    }
}

TEST_F(Xvfb, AStopGivesTheSelectionUp) {
    NEEDS_X11();
    start_bridge();
    const std::string text = unique_text("served until the stop");
    remember(text);
    vellcopy(text);
    ASSERT_TRUE(wait_until([&] { return x11_paste() == text; }));
    // Idle, the bridge waits in poll: no time passes in it.
    EXPECT_LE(cpu_ticks_over(bridge_, 2), 1);

    ASSERT_TRUE(stops_on_sigterm(bridge_, 3000));
    EXPECT_EQ(lines(bridge_said()), 1) << bridge_said();
    const Ran after = run({"xclip", "-selection", "clipboard", "-o"});
    EXPECT_NE(after.status, 0);
    EXPECT_EQ(after.out.find(text), std::string::npos);
}

// The bridge's peak memory so far, in KiB.
static long peak_kib(pid_t pid) {
    const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// An owner that trickles a byte every 2.5 s, under the bound between pieces,
// and floods the bridge's window with property changes meanwhile: the
// bridge keeps none of them, a vellcopy reaches the desktop at once, and a
// stop in the middle of the read ends the bridge at once. Without the
// flood, the read is given up after its bound in all.
TEST_F(Xvfb, AnOwnerThatTricklesAndFloodsHoldsUpNothing) {
    NEEDS_X11();
    start_bridge();
    const std::string client = sb().binary("x11_offer_client");
    const std::string kept = unique_text("before the trickle");
    remember(kept);
    vellcopy(kept);
    ASSERT_TRUE(wait_until([&] { return x11_paste() == kept; }));
    const auto trickler = [&](const std::string& log, bool flood) {
        std::vector<std::string> command = {client, "--trickle", "2500", "UTF8_STRING", "trickled, never whole"};
        if (flood) command.insert(command.begin() + 3, "--flood");
        pid_t pid = start(command, log);
        EXPECT_TRUE(wait_until([&] { return read_file(sb().scratch(log)).find("piece") != std::string::npos; }, 5000))
            << read_file(sb().scratch(log));
        return pid;
    };

    pid_t owner = trickler("flood.out", true);
    ::sleep(5);
    const long flooded = peak_kib(bridge_);
    const std::size_t descriptors = list_dir("/proc/" + std::to_string(bridge_) + "/fd").size();
    std::cout << "[ MEASURED ] after 5 s of a trickling owner's PropertyNotify flood: peak memory " << flooded / 1024.0
              << " MiB, " << descriptors << " open descriptors\n";
    EXPECT_LE(descriptors, 16u);
    if (!SANITIZED) {
        EXPECT_LT(flooded, 32L * 1024);
    }
    const std::string next = unique_text("during the trickle");
    remember(next);
    const auto copying = Clock::now();
    vellcopy(next);
    // The trickler answers no request and ends once the bridge has taken
    // the selection: a paste that reached it first would wait for nothing.
    int status = 0;
    EXPECT_TRUE(ends_within(owner, status, 3000));
    owner = -1;
    EXPECT_TRUE(wait_until([&] { return x11_paste() == next; }, 3000)) << x11_paste();
    std::cout << "[ MEASURED ] a vellcopy during the flood was pasted after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - copying).count()
              << " ms (vellcopy and xclip included)\n";
    EXPECT_EQ(slot(), next);
    stop(owner);

    // Given up after 30 s in all: no piece is taken after that.
    owner = trickler("trickle.out", false);
    const auto pieces = [&] {
        std::istringstream said(read_file(sb().scratch("trickle.out")));
        std::vector<long long> found;
        for (std::string word; said >> word;) {
            long long at = 0;
            if (word == "piece" && said >> at) found.push_back(at);
        }
        return found;
    };
    ::sleep(34);
    const std::vector<long long> taken = pieces();
    ::sleep(3);
    EXPECT_EQ(pieces().size(), taken.size()) << "the read goes on";
    ASSERT_GE(taken.size(), 2u);
    std::cout << "[ MEASURED ] a trickling owner was given up after " << (taken.back() - taken.front()) / 1000.0
              << " s of pieces\n";
    EXPECT_LE(taken.back() - taken.front(), 31000);
    EXPECT_EQ(slot(), next);
    EXPECT_EQ(list_dir(runtime_ + "/vellcopy"), std::vector<std::string>{"default"})
        << "what it trickled is not left behind";
    stop(owner);

    owner = trickler("stop.out", true);
    ::usleep(500000);
    const auto stopped = Clock::now();
    ASSERT_TRUE(stops_on_sigterm(bridge_, 1500));
    std::cout << "[ MEASURED ] a stop in the middle of the flood took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped).count() << " ms\n";
    EXPECT_EQ(lines(bridge_said()), 1) << bridge_said();
    EXPECT_EQ(list_dir(runtime_ + "/vellcopy"), std::vector<std::string>{"default"})
        << "a stop during a read leaves no file behind";
    stop(owner);
}

// Owners that list 2,000 atoms of their own with names of 60,000 bytes
// beside a text type: the names are neither fetched nor kept, whether the
// text type is one the bridge knows or one it has to ask the name of.
TEST_F(Xvfb, HugeAtomNamesAreNeitherFetchedNorKept) {
    NEEDS_X11();
    start_bridge();
    const std::string client = sb().binary("x11_offer_client");
    std::vector<long> peaks;
    for (const char* type : {"UTF8_STRING", "text/plain;charset=iso-8859-1", "UTF8_STRING"}) {
        const std::string text = unique_text(std::string("beside huge atoms, as ") + type);
        remember(text);
        pid_t owner = start({client, "--huge-atoms", "2000", "60000", type, text}, "huge.out");
        ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("huge.out")) == "owner\n"; }, 60000));
        EXPECT_TRUE(wait_until([&] { return slot() == text; }, 5000)) << type << ": " << slot();
        peaks.push_back(peak_kib(bridge_));
        stop(owner);
    }
    const std::size_t descriptors = list_dir("/proc/" + std::to_string(bridge_) + "/fd").size();
    std::cout << "[ MEASURED ] after three owners with 2,000 atom names of 60,000 bytes: peak memory "
              << peaks.back() / 1024.0 << " MiB (after the first: " << peaks.front() / 1024.0 << " MiB), " << descriptors
              << " open descriptors\n";
    EXPECT_LE(descriptors, 16u);
    if (!SANITIZED) {
        EXPECT_LT(peaks.back(), 16L * 1024);
        EXPECT_LT(peaks.back() - peaks.front(), 2L * 1024);
    }
    EXPECT_EQ(lines(bridge_said()), 1) << bridge_said();
}

TEST_F(Xvfb, TheServerGoingAwayEndsTheBridgeWithOneLine) {
    NEEDS_X11();
    start_bridge();
    ::kill(servers_.front(), SIGKILL);
    int status = 0;
    ASSERT_TRUE(ends_within(bridge_, status, 3000))
        << "the bridge runs on without its X server";
    bridge_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string said = bridge_said();
    const std::string line = "desktop: Die Verbindung zum X-Server " + display_ +
                             " ist abgebrochen; die X11-Sitzung ist nicht mehr erreichbar.\n";
    EXPECT_TRUE(said.ends_with(line)) << said;
    EXPECT_EQ(lines(said), 2) << "the journal line and the loss: " << said;
}

namespace {

// weston's headless backend has no data-control and no seat. Its own
// --xwayland ends on the first X11 copy (its window manager takes the
// selection for a seat that is not there), so Xwayland runs as a client of
// weston without it: X11 copies stay among the X11 clients, and the bridge
// is one of them.
class Weston : public X11Bridge {
protected:
    void SetUp() override {
        if (!prepare({"weston", "Xwayland", "xclip"})) return;
        servers_.push_back(start({"weston", "--backend=headless-backend.so", "--socket=wayland-0"}, "weston.log"));
        ASSERT_TRUE(wait_until([&] { return exists(runtime_ + "/wayland-0"); }, 10000))
            << read_file(sb().scratch("weston.log"));
        session_.push_back("WAYLAND_DISPLAY=wayland-0");
        start_x_server("Xwayland");
    }
};

// Mutter starts its Xwayland by itself, names the display in its log and
// lets in the clients that show the cookie it leaves in the runtime
// directory.
class Mutter : public X11Bridge {
protected:
    void SetUp() override {
        if (!prepare({"mutter", "dbus-run-session", "Xwayland", "xclip"})) return;
        servers_.push_back(start({"dbus-run-session", "--", "mutter", "--headless", "--wayland", "--virtual-monitor",
                                  "1280x720"},
                                 "mutter.log"));
        const std::string announced = "Using public X11 display :";
        ASSERT_TRUE(wait_until([&] { return read_file(sb().scratch("mutter.log")).find(announced) != std::string::npos; },
                               20000))
            << read_file(sb().scratch("mutter.log"));
        const std::string log = read_file(sb().scratch("mutter.log"));
        const std::size_t at = log.find(announced) + announced.size();
        display_.assign(1, ':');
        display_.append(log, at, log.find_first_not_of("0123456789", at) - at);
        std::string cookie;
        for (const std::string& name : list_dir(runtime_)) {
            if (name.starts_with(".mutter-Xwaylandauth.")) cookie = runtime_ + "/" + name;
        }
        ASSERT_FALSE(cookie.empty()) << list_dir(runtime_).size();
        // The display for Mutter's own services is named in the same line.
        locks_.push_back(display_.substr(1));
        if (const std::size_t managed = log.find(':', at); managed != std::string::npos) {
            locks_.push_back(log.substr(managed + 1, log.find_first_not_of("0123456789", managed + 1) - managed - 1));
        }
        session_ = {"DISPLAY=" + display_, "XAUTHORITY=" + cookie, "WAYLAND_DISPLAY=wayland-0"};
        // An empty clipboard, not a refused client, once Xwayland is up.
        ASSERT_TRUE(wait_until([&] {
            return run({"xclip", "-selection", "clipboard", "-o"}, "", 2).status >= 0 &&
                   read_file(sb().scratch("run.err")).find("open display") == std::string::npos;
        }, 20000)) << "no X11 client reaches Mutter's Xwayland: " << read_file(sb().scratch("run.err"));
    }
    // Mutter leaves the lock files of its displays behind when stopped.
    void TearDown() override {
        stop(bridge_);
        for (pid_t& pid : servers_) stop(pid);
        for (const std::string& number : locks_) {
            const std::string lock = "/tmp/.X" + number + "-lock";
            std::string owner = read_file(lock);
            std::erase_if(owner, [](char c) { return c < '0' || c > '9'; });
            // Mutter itself may still be on its way out.
            if (!owner.empty() && wait_until([&] { return !exists("/proc/" + owner); }, 3000)) ::unlink(lock.c_str());
        }
        X11Bridge::TearDown();
    }
    std::vector<std::string> locks_;
};

}  // namespace

TEST_F(Weston, X11CopiesReachTheSlotThroughXwayland) {
    NEEDS_X11();
    expect_both_ways_through_xwayland("weston");
}

TEST_F(Mutter, TheBridgeTakesTheXwaylandPathBothWays) {
    NEEDS_X11();
    expect_both_ways_through_xwayland("Mutter");
    ASSERT_TRUE(stops_on_sigterm(bridge_, 3000));
}

// A user manager that was not told WAYLAND_DISPLAY: the bridge finds the
// compositor at its socket, and Mutter 43's Xwayland (22.1) has no
// XWAYLAND extension to name itself by.
TEST_F(Mutter, TheXwaylandPathIsNamedWhenOnlyTheSocketTellsOfTheCompositor) {
    NEEDS_X11();
    std::erase(session_, std::string("WAYLAND_DISPLAY=wayland-0"));
    expect_both_ways_through_xwayland("Mutter, WAYLAND_DISPLAY unset");
    EXPECT_EQ(bridge_said(), "desktop: Der Wayland-Compositor (wayland-0) bietet kein data-control-Protokoll. " +
                                 xwayland_line(display_));
}
