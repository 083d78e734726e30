// vellterm on a terminal: the exact sequence on a pty (plain, framed for
// screen, handed to tmux) and every refusal, then the real thing: xterm on
// Xvfb, read back with xclip, from the local shell, over ssh, inside tmux,
// inside screen and from Neovim.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <thread>

#include "sandbox.hpp"
#include "terminal.hpp"
#include "x_display.hpp"
#include "../support/screen_strings.hpp"

using namespace bb;

namespace {

constexpr std::size_t LIMIT = 74991;
// Mixes what a text conversion would damage: CR LF beside a bare LF, a tab, characters of two and
// three bytes, and no line end at the close.
const std::string TEXT = "zwei Zeilen,\r\nmit Umlaut \xC3\xA4 und \xE2\x82\xAC\n\tEnde ohne Zeilenende";

// Seven bytes of introduction, the base64 text and two bytes of terminator. For the limit of 74991
// bytes that is 24997 groups of three, so 99988 characters without padding and 99997 bytes in all;
// one byte more would give 100001.
std::string osc52(const std::string& text) { return "\x1b]52;c;" + base64(text) + "\x1b\\"; }

// Polls every tenth of a second, so the default of 100 tenths is about ten seconds plus the time
// done() takes. done() is asked once more after the last sleep, so a late success still counts.
// Zero tenths means a single look.
template <class Done>
bool wait_until(Done done, int tenths = 100) {
    for (int i = 0; i < tenths; ++i) {
        if (done()) return true;
        ::usleep(100000);
    }
    return done();
}

// A pty whose master end is drained while the program runs: a terminal
// takes only a few KiB before a writer blocks.
class Pty {
public:
    // Throws before the reader thread exists, so a failed openpty leaves no thread to join. Raw
    // mode switches off output processing; otherwise the terminal would turn "\n" into "\r\n" and
    // the bytes could not be compared exactly.
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        // The thread is the sole writer of seen_, which has no lock. Other code may read seen_
        // only after joining the thread, as seen() does.
        reader_ = std::thread([this] {
            char chunk[65536];
            while (!stop_) {
                pollfd fd{master_, POLLIN, 0};
                // The 50 ms limit lets the loop notice stop_ while nothing arrives. The object
                // keeps its own slave end open, so the master does not report a hang-up when the
                // child exits.
                if (::poll(&fd, 1, 50) <= 0 || !(fd.revents & POLLIN)) continue;
                const ssize_t got = ::read(master_, chunk, sizeof chunk);
                if (got > 0) seen_.append(chunk, static_cast<std::size_t>(got));
            }
        });
    }
    // Joins before closing, since the thread polls and reads master_. After seen() the thread
    // joined here is the empty one that seen() left behind.
    ~Pty() {
        stop_ = true;
        reader_.join();
        ::close(master_);
        ::close(slave_);
    }
    // Makes the pty the controlling terminal of the calling child.
    void become_controlling() const {
        ::close(master_);
        ::setsid();
        ::ioctl(slave_, TIOCSCTTY, 0);
    }
    // What reached the terminal, once the writer is done.
    std::string seen() {
        ::usleep(200000);
        // The sleep above gives the reader time to fetch what is still in the pty, because the
        // loop looks at stop_ before each poll and would leave the rest unread.
        stop_ = true;
        reader_.join();
        // An empty thread takes the old one's place so that the destructor, or a second call, has
        // something to join; joining a thread twice would throw. From here on nobody drains the
        // pty, so tests call this after the program has ended.
        reader_ = std::thread([] {});
        return seen_;
    }

private:
    int master_ = -1, slave_ = -1;
    // Set by the test's thread and read by the reader, hence atomic.
    std::atomic<bool> stop_ = false;
    std::thread reader_;
    std::string seen_;
};

// What a case changes in the child's environment. A null pointer leaves TMUX and STY unset and
// PATH as it was. The strings are not copied, so the caller's std::string has to live until term()
// returns.
struct Env {
    const char* tmux = nullptr;
    const char* sty = nullptr;
    const char* path = nullptr;  // the whole PATH, in place of the test's
    std::optional<uid_t> uid{};
};

class Osc52 : public BlackBox {
protected:
    // vellterm with the pty as its terminal (or none at all), outside any
    // multiplexer unless the case says otherwise.
    Outcome term(const std::vector<std::string>& args, Pty* pty, Env env = {}) {
        // The setup works on the child: become_controlling() closes the child's copy of the
        // master, starts a session and then claims the pty. The session has to come first, because
        // only a session leader without a terminal can take one.
        return sb().run({.program = "vellterm", .args = args, .uid = env.uid, .child_setup = [pty, env] {
                             // Without a pty the new session alone is enough: it has no
                             // controlling terminal, so /dev/tty cannot be opened.
                             if (pty != nullptr) {
                                 pty->become_controlling();
                             } else {
                                 ::setsid();
                             }
                             ::unsetenv("TMUX");
                             ::unsetenv("STY");
                             // The variables were removed just above, so a multiplexer around the
                             // test run cannot leak into a case that names none.
                             if (env.tmux) ::setenv("TMUX", env.tmux, 1);
                             if (env.sty) ::setenv("STY", env.sty, 1);
                             if (env.path) ::setenv("PATH", env.path, 1);
                         },
                         .timeout_seconds = 60});
    }
    // A fatal assertion returns from this helper and not from the calling test, which goes on with
    // the failure recorded.
    void store(const std::string& name, const std::string& bytes) { ASSERT_EQ(sb().copy(name, bytes).status, 0); }
    // A socket of the caller's with no server behind it, as a crashed
    // server leaves it; vellterm looks at it before tmux is started.
    std::string socket_file(const std::string& name) {
        const std::string path = sb().scratch(name);
        // bind() creates the file and close() leaves it in place, so the path names a socket on
        // which nobody listens.
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
        std::strcpy(address.sun_path, path.c_str());
        // A non-fatal check, because GoogleTest's fatal ones need a function that returns void.
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
        ::close(listener);
        return path;
    }
};

}  // namespace

TEST_F(Osc52, SendsTheExactSequenceToTheControllingTerminal) {
    struct Case {
        const char* what;
        std::string text;
    };
    // The last text is 74989 letters and one character of two bytes, so 74991 bytes: it ends on a
    // whole character exactly at the limit.
    const Case cases[] = {
        {"UTF-8 text with line ends", TEXT},
        {"empty", ""},
        {"exactly the limit", std::string(LIMIT - 2, 'x') + "\xC3\xA4"},
    };
    for (const Case& c : cases) {
        store("s", c.text);
        // A fresh pty per text, since seen() ends the draining and earlier bytes would stay in
        // seen_.
        Pty pty;
        const auto result = term({"s"}, &pty);
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        // Compared as a bool so that a mismatch names the case and does not print some 100 kB of
        // base64.
        EXPECT_TRUE(pty.seen() == osc52(c.text)) << c.what;
    }
}

TEST_F(Osc52, InsideScreenTheSequenceGoesInDcsStringsScreenPassesOn) {
    std::string text;
    // The 200 lines come to 2490 bytes, so 3320 characters of base64 and a sequence of 3329 bytes.
    // With at most 767 per string that needs five or more, while the single "k" fits into one.
    for (int i = 0; i < 200; ++i) text += "Zeile " + std::to_string(i) + " \xC3\xBC\n";
    for (const std::string& content : {text, std::string("k")}) {
        store("s", content);
        Pty pty;
        const auto result = term({"s"}, &pty, {.sty = "1234.pts-0.host"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::size_t longest = 0;
        // screen_output() takes the strings apart as screen would, and what is left must be the
        // plain sequence again.
        EXPECT_TRUE(screen_output(pty.seen(), longest) == osc52(content));
        EXPECT_LE(longest, 767u);
    }
}

TEST_F(Osc52, InsideTmuxTheTextGoesIntoATmuxBuffer) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    const std::string socket = sb().scratch("tmux.sock");
    const std::string tmux = "tmux -S " + shell_quote(socket) + " -f /dev/null ";
    // The detached session's sleep keeps the server alive for the test. The server has its own
    // socket and an empty configuration, so it does not touch the user's tmux.
    ASSERT_EQ(std::system((tmux + "new-session -d 'sleep 60'").c_str()), 0);
    // The destructor ends the server on each way out of the test, a failed ASSERT included.
    struct Stop {
        std::string tmux;
        ~Stop() { output_of(tmux + "kill-server 2>/dev/null"); }
    } stop{tmux};
    store("s", TEXT);
    // tmux's own format is socket path, server pid and session number. The 1 and 0 are filler
    // here; the cases depend on the path.
    const std::string variable = socket + ",1,0";
    Pty pty;
    // STY is set as well, so the case also settles the order: with both present the text goes to
    // tmux and not into screen's strings.
    const auto result = term({"s"}, &pty, {.tmux = variable.c_str(), .sty = "1.pts-0.host"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pty.seen(), "") << "nothing goes through the pane itself";
    // Byte for byte, so the carriage return and the missing final line end survive the way into
    // the buffer.
    EXPECT_EQ(output_of(tmux + "show-buffer"), TEXT);

    // No server behind $TMUX: tmux's reason, in one line, naming the
    // socket as $TMUX does.
    const std::string stale = socket_file("stale.sock");
    const std::string stale_variable = stale + ",1,0";
    const auto failed = term({"s"}, nullptr, {.tmux = stale_variable.c_str()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("term: Die Ablage 's' konnte nicht an tmux übergeben werden: "
                                       "tmux load-buffer endete mit Status 1 ("))
        << failed.err;
    // tmux itself is pointed at a /proc/self/fd path, as a later test checks, so the path of $TMUX
    // has to be found in the message all the same.
    EXPECT_NE(failed.err.find(stale), std::string::npos) << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;

    // Nothing at all there: tmux is not started, and would not find it.
    const std::string gone = sb().scratch("gone.sock");
    const std::string gone_variable = gone + ",1,0";
    const auto missing = term({"s"}, nullptr, {.tmux = gone_variable.c_str()});
    EXPECT_EQ(missing.status, 1);
    // The message speaks of opening the socket, not of tmux load-buffer, so the refusal comes from
    // vellterm's look at the path.
    EXPECT_EQ(missing.err, "term: Die Ablage 's' konnte nicht an tmux übergeben werden: der tmux-Socket " + gone +
                               " aus TMUX konnte nicht geöffnet werden: No such file or directory (os error 2)\n");

    // Not a socket: tmux is not started either.
    const std::string file = sb().scratch("file.sock");
    write_file(file, "");
    const std::string file_variable = file + ",1,0";
    const auto plain = term({"s"}, nullptr, {.tmux = file_variable.c_str()});
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err, "term: Die Ablage 's' konnte nicht an tmux übergeben werden: " + file +
                             " aus TMUX ist kein Socket.\n");
}

TEST_F(Osc52, RefusalsSendNothing) {
    const std::string store_dir = sb().store_dir();
    ::mkdir(store_dir.c_str(), 0700);
    // The slots are written straight into the store, so their contents do not depend on what
    // vellcopy would accept. This one has 74992 bytes, one over the limit, and the next has 5 <<
    // 20, so 5242880; both numbers return in the messages.
    write_file(store_dir + "/big", std::string(LIMIT + 1, 'x'));
    write_file(store_dir + "/huge", std::string(5 << 20, 'x'));
    write_file(store_dir + "/latin1", "gr\xFC\xDF");
    // The length is given because a plain literal would end at the NUL and store just "a".
    write_file(store_dir + "/nul", std::string("a\0b", 3));
    write_file(store_dir + "/ok", "ok");
    ::symlink((store_dir + "/ok").c_str(), (store_dir + "/link").c_str());
    ::mkdir((store_dir + "/dir").c_str(), 0700);
    // Neither has a writer: an open that waited for one would never end.
    ASSERT_EQ(::mkfifo((store_dir + "/fifo").c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
    std::strcpy(address.sun_path, (store_dir + "/sock").c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // With terminal false the program runs without a controlling terminal. The text is the
    // complete standard error, so an additional line fails the case. Status 2 stands for the
    // symbolic link, the bad name and the surplus argument; the other rows expect 1.
    struct Case {
        std::vector<std::string> args;
        bool terminal;
        std::string text;
        int status;
    };
    const Case cases[] = {
        {{"big"}, true,
         "term: Die Ablage 'big' ist mit 74992 Bytes zu groß für die Zwischenablage des Terminals "
         "(höchstens 74991 Bytes); nichts wurde gesendet.\n", 1},
        {{"huge"}, true,
         "term: Die Ablage 'huge' ist mit 5242880 Bytes zu groß für die Zwischenablage des Terminals "
         "(höchstens 74991 Bytes); nichts wurde gesendet.\n", 1},
        {{"latin1"}, true,
         "term: Die Ablage 'latin1' ist kein gültiges UTF-8; das Terminal erhält nur Text, nichts wurde gesendet.\n", 1},
        {{"nul"}, true,
         "term: Die Ablage 'nul' enthält NUL-Bytes; das Terminal erhält nur Text, nichts wurde gesendet.\n", 1},
        {{"ok"}, false, "term: Es gibt kein steuerndes Terminal (/dev/tty); nichts wurde gesendet.\n", 1},
        {{"nope"}, true, "term: Die Ablage 'nope' ist nicht vorhanden (Verzeichnis: " + store_dir + ").\n", 1},
        {{"link"}, true,
         "term: Die Ablage " + store_dir + "/link ist ein symbolischer Link; aus Sicherheitsgründen wird sie nicht gelesen.\n",
         2},
        {{"dir"}, true,
         "term: Die Ablage " + store_dir + "/dir konnte nicht gelesen werden: Is a directory (os error 21)\n", 1},
        {{"fifo"}, true,
         "term: Die Ablage " + store_dir + "/fifo ist keine reguläre Datei, sondern eine benannte Pipe; "
         "sie wird nicht gelesen.\n", 1},
        {{"sock"}, true,
         "term: Die Ablage " + store_dir + "/sock ist keine reguläre Datei, sondern ein Socket; "
         "sie wird nicht gelesen.\n", 1},
        {{"a.b"}, true,
         "term: Ungültiger Ablagename \"a.b\": erlaubt sind nur ASCII-Buchstaben, Ziffern, Bindestrich und "
         "Unterstrich (. / .. und Pfadangaben sind nicht erlaubt).\n", 2},
        {{"a", "b"}, true, "term: Zu viele Argumente.\nAufruf: term [NAME]\n", 2},
    };
    for (const Case& c : cases) {
        Pty pty;
        const auto result = term(c.args, c.terminal ? &pty : nullptr);
        EXPECT_EQ(result.err, c.text) << c.args[0];
        EXPECT_EQ(result.status, c.status) << c.args[0];
        EXPECT_EQ(result.out, "") << c.args[0];
        // A refusal must leave the terminal untouched, not even an introducer without its text. In
        // the row without a terminal the pty is unused and this holds by itself.
        EXPECT_EQ(pty.seen(), "") << c.args[0];
    }
    ::close(listener);
}

TEST_F(Osc52, FailuresOnTheWayOut) {
    store("s", "text");
    // No tmux on PATH although $TMUX is set.
    const std::string variable = socket_file("server.sock") + ",1,0";
    // The socket file has to exist, because vellterm looks at it before it starts tmux; with a
    // bare path the message would be about the socket and not about the missing program.
    const auto no_tmux = sb().run({.program = "vellterm", .args = {"s"}, .child_setup = [&variable] {
                                       ::setsid();
                                       ::setenv("TMUX", variable.c_str(), 1);
                                       ::setenv("PATH", "/nonexistent", 1);
                                   }});
    EXPECT_EQ(no_tmux.status, 1);
    // qemu-user runs posix_spawn's child as a plain fork, so the failed exec
    // comes back only as the child's status 127.
    EXPECT_EQ(no_tmux.err,
              emulated() ? "term: Die Ablage 's' konnte nicht an tmux übergeben werden: "
                           "tmux load-buffer endete mit Status 127.\n"
                         : "term: tmux konnte nicht gestartet werden: No such file or directory (os error 2)\n");

    // The terminal refuses the write.
    if (!has_strace()) return;
    Pty pty;
    // strace makes the first write fail and lets the later ones through, so the error message
    // still reaches standard error. Spelled out because term() has no parameter for strace.
    const auto refused = sb().run({.program = "vellterm", .args = {"s"},
                                   .strace = {"-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                                              "inject=write:error=EIO:when=1"},
                                   .child_setup = [&pty] {
                                       pty.become_controlling();
                                       ::unsetenv("TMUX");
                                       ::unsetenv("STY");
                                   }});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "term: Die Zwischenablage konnte nicht an das Terminal /dev/tty gesendet werden: "
                           "Input/output error (os error 5)\n");
    // An injected error replaces the system call, so none of the sequence can have reached the
    // pty.
    EXPECT_EQ(pty.seen(), "");
}

TEST_F(Osc52, ALargeSlotIsRefusedBeforeItIsRead) {
    if (!has_strace()) return;
    ::mkdir(sb().store_dir().c_str(), 0700);
    write_file(sb().slot_path("big"), std::string(1 << 20, 'x'));
    const std::string trace = sb().scratch("trace");
    // strace prints the beginning of each buffer that is read, so a read of the slot would show
    // its row of x. The status alone would not tell, as a missing terminal ends with 1 too.
    const auto result = sb().run({.program = "vellterm", .args = {"big"},
                                  .strace = {"-qq", "-e", "trace=read", "-o", trace},
                                  .child_setup = [] { ::setsid(); }});
    EXPECT_EQ(result.status, 1);
    // Only /proc/self/status is read.
    EXPECT_EQ(read_file(trace).find("xxxx"), std::string::npos);
}

TEST_F(Osc52, ASlotThatBecomesANamedPipeAfterTheLookIsStillRefused) {
    if (!has_strace()) return;
    ::mkdir(sb().store_dir().c_str(), 0700);
    const std::string fifo = sb().slot_path("p");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The look at the entry fails, as if it had been replaced after it; the
    // open must then neither wait for a writer nor read the pipe.
    const auto result = sb().run({.program = "vellterm", .args = {"p"},
                                  .strace = {"-qq", "-o", "/dev/null", "-P", fifo, "-e", "trace=%%stat", "-e",
                                             "inject=%%stat:error=ENOENT:when=1"},
                                  .child_setup = [] { ::setsid(); },
                                  .timeout_seconds = 60});
    // strace limits the fault to calls on this path and to the first of them. A later look still
    // works, which is how the message can name a pipe. Without a writer a blocking open would hang
    // until the 60 seconds are over.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "term: Die Ablage " + fifo +
                              " ist keine reguläre Datei, sondern eine benannte Pipe; sie wird nicht gelesen.\n");
}

namespace {

// Has the slot name 's' built in, so tests that compare against it must store their text under
// that name.
const std::string HANDED_OVER = "term: Die Ablage 's' konnte nicht an tmux übergeben werden: ";

// A stand-in for tmux: the script runs with the arguments vellterm gives.
std::string stand_in_tmux(const Sandbox& sb, const std::string& script) {
    // Returns a whole PATH for Env::path with the script's folder in front. The rest of the PATH
    // stays, since the scripts need cat, sleep, stat and the like.
    const std::string dir = sb.scratch("fake-tmux");
    ::mkdir(dir.c_str(), 0755);
    // The script changes into the scratch folder first, so the relative names pid, args, inode and
    // got end up where the tests look for them.
    write_file(dir + "/tmux", "#!/bin/sh\ncd " + shell_quote(sb.scratch("")) + "\n" + script + "\n", 0755);
    return dir + ":" + std::getenv("PATH");
}

// Takes the text up to the line end that echo writes; an empty text counts as no process. An ended
// process keeps its /proc entry until it is reaped, so a false here means that it was both ended
// and waited for.
bool process_exists(const std::string& pid_file) {
    const std::string pid = read_file(pid_file);
    return !pid.empty() && exists("/proc/" + pid.substr(0, pid.find('\n')));
}

}  // namespace

TEST_F(Osc52, ATmuxThatDoesNotAnswerIsEndedAfterThreeSeconds) {
    struct Case {
        const char* what;
        const char* script;
    };
    // Each writes its pid first; `exec` keeps that pid for the hang.
    const Case cases[] = {
        {"does not read the slot", "echo $$ > pid; exec sleep 60"},
        {"reads it, then hangs with standard error open", "echo $$ > pid; cat >/dev/null; exec sleep 60"},
        {"closes standard error, then hangs", "echo $$ > pid; exec 2>&-; cat >/dev/null; exec sleep 60"},
    };
    // Larger than a pipe holds, so a blocking write would never end.
    store("s", std::string(70000, 'x'));
    const std::string variable = socket_file("server.sock") + ",1,0";
    for (const Case& c : cases) {
        const std::string path = stand_in_tmux(sb(), c.script);
        ::unlink(sb().scratch("pid").c_str());
        const auto result = term({"s"}, nullptr, {.tmux = variable.c_str(), .path = path.c_str()});
        EXPECT_FALSE(result.timed_out) << c.what;
        EXPECT_EQ(result.status, 1) << c.what;
        EXPECT_EQ(result.err, HANDED_OVER + "tmux load-buffer hat nicht innerhalb von 3 s geantwortet und wurde "
                                            "beendet.\n")
            << c.what;
        EXPECT_FALSE(process_exists(sb().scratch("pid"))) << c.what << ": the stand-in still runs";
    }
}

TEST_F(Osc52, WhatTmuxSaysDecidesAndIsShownWithItsControlBytesVisible) {
    struct Case {
        const char* what;
        std::string script;
        int status;
        std::string err;
    };
    // The scripts see "-S" as $1 and the socket as $2, and stat -L follows that to the socket's
    // inode. In the second row a background sleep keeps standard error open after the script has
    // ended, so vellterm must not wait for that stream to close. The third row shows that status 0
    // with a complaint still counts as a failure. In the fourth the empty first line and the
    // second line of text are dropped, ESC becomes ^[, DEL becomes ^? and bytes above ASCII become
    // \x escapes. Of 200000 letters 512 are shown.
    const Case cases[] = {
        {"took it", "printf '%s\\n' \"$*\" > args; stat -L -c %i \"$2\" > inode; cat > got", 0, ""},
        {"took it and left a child holding standard error",
         "printf '%s\\n' \"$*\" > args; stat -L -c %i \"$2\" > inode; cat > got; sleep 60 & echo $! > pid; exit 0",
         0, ""},
        {"turned the client away with status 0", "cat >/dev/null; echo 'access not allowed' >&2", 1,
         HANDED_OVER + "tmux load-buffer meldete trotz Status 0 einen Fehler (access not allowed).\n"},
        {"complained with escapes, C1 and bytes that are not UTF-8",
         "cat >/dev/null; printf '\\n\\033]52;c;eA==\\007 \\302\\233x \\377 \\177\\r\\nsecond line\\n' >&2; exit 3", 1,
         HANDED_OVER + "tmux load-buffer endete mit Status 3 (^[]52;c;eA==^G \\xc2\\x9bx \\xff ^?^M).\n"},
        {"a long complaint is read to its end, not left blocking tmux",
         "cat >/dev/null; head -c 200000 /dev/zero | tr '\\0' y >&2; exit 1", 1,
         HANDED_OVER + "tmux load-buffer endete mit Status 1 (" + std::string(512, 'y') + ").\n"},
        {"was killed", "cat >/dev/null; kill -TERM $$", 1, HANDED_OVER + "tmux load-buffer endete durch Signal 15.\n"},
    };
    store("s", TEXT);
    const std::string socket = socket_file("server.sock");
    struct stat socket_status {};
    ASSERT_EQ(::stat(socket.c_str(), &socket_status), 0);
    const std::string variable = socket + ",1,0";
    for (const Case& c : cases) {
        // Leftovers would let a case pass on the files of the one before it, or kill by an old
        // pid.
        for (const char* file : {"args", "inode", "got", "pid"}) ::unlink(sb().scratch(file).c_str());
        const std::string path = stand_in_tmux(sb(), c.script);
        const auto result = term({"s"}, nullptr, {.tmux = variable.c_str(), .path = path.c_str()});
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.err, c.err) << c.what;
        // The rows with status 0 are the ones whose scripts write args, inode and got.
        if (c.status == 0) {
            // Pointed at the very socket that was looked at, by a
            // descriptor it inherited rather than by the path.
            const std::string args = read_file(sb().scratch("args"));
            // The final "-" has tmux read the text from standard input, and -w asks it to pass the
            // buffer on to the terminal's clipboard.
            EXPECT_TRUE(std::regex_match(args, std::regex("-S /proc/self/fd/[0-9]+ load-buffer -w -\n"))) << args;
            EXPECT_EQ(read_file(sb().scratch("inode")), std::to_string(socket_status.st_ino) + "\n") << c.what;
            EXPECT_EQ(read_file(sb().scratch("got")), TEXT) << c.what;
        }
        // Ends the background sleep of the second row, which would otherwise outlive the test by
        // up to a minute.
        if (exists(sb().scratch("pid"))) ::kill(std::stoi(read_file(sb().scratch("pid"))), SIGKILL);
    }
}

namespace {

// A tmux server of the case's own, run by uid; it ends with the case.
class TmuxServer {
public:
    // Holds a reference to the sandbox, which must outlive the server. If the start fails the
    // constructor throws and the destructor does not run, so there is no kill-server for a server
    // that did not come up.
    TmuxServer(const Sandbox& sb, uid_t uid, std::string socket = {})
        : sb_(sb), uid_(uid), socket_(socket.empty() ? sb.scratch("server.sock") : std::move(socket)) {
        if (as_owner("new-session -d 'sleep 120'") != 0) throw std::runtime_error("tmux did not start");
    }
    // A stopped server cannot answer kill-server, and as_owner() waits without a time limit, so
    // the server has to be continued first.
    ~TmuxServer() {
        if (stopped_) ::kill(server_pid_, SIGCONT);
        as_owner("kill-server 2>/dev/null");
    }
    const std::string& socket() const { return socket_; }
    std::string variable() const { return socket_ + ",1,0"; }
    // as_owner() returns just the exit status, so the answer takes the way through a file in the
    // sandbox.
    pid_t pid() const {
        as_owner("display-message -p '#{pid}' > " + shell_quote(sb_.scratch("server.pid")));
        return std::stoi(read_file(sb_.scratch("server.pid")));
    }
    // The pid is asked for before the signal, because a stopped server would not answer the
    // question. It is kept so that resume() and the destructor need not ask again.
    void stop() {
        server_pid_ = pid();
        ::kill(server_pid_, SIGSTOP);
        stopped_ = true;
    }
    void resume() {
        ::kill(server_pid_, SIGCONT);
        stopped_ = false;
    }
    // The server's buffers, as its owner sees them.
    std::string buffers() const {
        as_owner("list-buffers > " + shell_quote(sb_.scratch("buffers")));
        return read_file(sb_.scratch("buffers"));
    }
    // tmux with these words, as the server's owner.
    int as_owner(const std::string& words) const {
        // The words go to the shell unquoted, so callers may use redirections and must quote the
        // rest themselves. The change to / spares the other user a working directory they may not
        // enter.
        const std::string command = "cd / && exec tmux -S " + shell_quote(socket_) + " -f /dev/null " + words;
        const pid_t child = ::fork();
        if (child == 0) {
            // Groups first and the user last: once the uid is given up, the process may no longer
            // change its groups. The exit codes 126 and 127 separate a failed switch of user from
            // a failed start of the shell.
            if (uid_ != ::geteuid() && (::setgroups(0, nullptr) != 0 || ::setgid(uid_) != 0 || ::setuid(uid_) != 0)) {
                ::_exit(126);
            }
            ::unsetenv("TMUX");
            ::execl("/bin/sh", "sh", "-c", command.c_str(), nullptr);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A shell ended by a signal gives -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    const Sandbox& sb_;
    uid_t uid_;
    std::string socket_;
    pid_t server_pid_ = -1;
    bool stopped_ = false;
};

}  // namespace

TEST_F(Osc52, AStoppedTmuxServerIsGivenUpAfterThreeSeconds) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    TmuxServer server(sb(), ::geteuid());
    store("s", TEXT);
    server.stop();
    const std::string variable = server.variable();
    const auto result = term({"s"}, nullptr, {.tmux = variable.c_str()});
    // Before the checks, since buffers() asks the same server and would wait for it forever while
    // it is stopped.
    server.resume();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, HANDED_OVER + "tmux load-buffer hat nicht innerhalb von 3 s geantwortet und wurde beendet.\n");
    // The client was ended before it could hand anything over.
    EXPECT_EQ(server.buffers(), "");
}

TEST_F(Osc52, AServerThatTurnsTheClientAwayIsReportedAsAFailure) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    if (!can_switch_uid()) return;
    // root's server behind a socket the other user owns and may connect to:
    // tmux's own check of the client's uid then refuses it.
    TmuxServer server(sb(), ::geteuid());
    // Giving the socket to the other user gets vellterm past its own check of the owner, so that
    // the refusal under test comes from the server.
    ASSERT_EQ(::chown(server.socket().c_str(), OTHER_UID, OTHER_UID), 0);
    ASSERT_EQ(::chmod(server.socket().c_str(), 0777), 0);
    sb().make_runtime_dir(OTHER_UID);
    // Stored by the other user, because vellterm runs as that user below and reads from their
    // store.
    ASSERT_EQ(sb().run({.program = "vellcopy", .args = {"s"}, .input = TEXT, .uid = OTHER_UID}).status, 0);
    const std::string variable = server.variable();
    const auto result = term({"s"}, nullptr, {.tmux = variable.c_str(), .uid = OTHER_UID});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, HANDED_OVER + "tmux load-buffer meldete trotz Status 0 einen Fehler (access not allowed).\n");
    EXPECT_EQ(server.buffers(), "");
}

TEST_F(Osc52, RootDoesNotHandItsSlotToAnotherUsersServer) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the case is root with another user's TMUX";
    // The reverse of the case before: the server is the other user's and the caller is root, who
    // could connect to it without hindrance. The refusal therefore has to rest on the owner of the
    // socket.
    TmuxServer server(sb(), OTHER_UID);
    store("s", "root's secret");
    const std::string variable = server.variable();
    const auto result = term({"s"}, nullptr, {.tmux = variable.c_str()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, HANDED_OVER + "der tmux-Socket " + server.socket() +
                              " aus TMUX gehört nicht der aktuellen Benutzer-ID 0; aus Sicherheitsgründen wird er "
                              "nicht verwendet.\n");
    EXPECT_EQ(server.buffers(), "");

    // Through a link, tmux would reach the same server.
    const std::string link = sb().scratch("link.sock");
    // The link is root's own, so a look at the owner of the link instead of its target would let
    // the slot through.
    ASSERT_EQ(::symlink(server.socket().c_str(), link.c_str()), 0);
    const std::string linked = link + ",1,0";
    EXPECT_EQ(term({"s"}, nullptr, {.tmux = linked.c_str()}).status, 1);
    EXPECT_EQ(server.buffers(), "");
}

namespace {

// Another user's process that flips `link` between two targets as fast as
// it can, each flip one atomic rename; it ends with the object.
class FlippingLink {
public:
    // The parent returns with the pid and the child loops until it is killed. The link does not
    // exist before the first rename, so an early reader may find nothing there.
    FlippingLink(const std::string& link, const std::string& first, const std::string& second, uid_t uid) {
        const std::string spare = link + ".new";  // made before fork
        pid_ = ::fork();
        if (pid_ != 0) return;
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        for (;;) {
            for (const std::string* target : {&first, &second}) {
                ::unlink(spare.c_str());
                // symlink() cannot replace an existing name, so the new link is made under the
                // spare name and renamed over the old one. A reader finds either target, with no
                // gap between the two.
                if (::symlink(target->c_str(), spare.c_str()) != 0 || ::rename(spare.c_str(), link.c_str()) != 0) {
                    ::_exit(1);
                }
            }
        }
    }
    ~FlippingLink() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Still flipping: it ends at once on any failure.
    bool running() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

}  // namespace

// The user who owns the path in $TMUX flips a link in it, the socket or a
// folder above it, between root's own server and theirs while root hands
// over a slot: the socket whose owner is looked at must be the one tmux
// then reaches. Each run either reaches root's server or is refused.
TEST_F(Osc52, ALinkFlippedInTheTmuxPathNeverLeadsToAnotherUsersServer) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the case is root with another user's TMUX";
    const std::string own_dir = sb().scratch("own"), their_dir = sb().scratch("theirs"), flips = sb().scratch("flips");
    // The folder of the links belongs to the other user, who can therefore replace them at will,
    // while root's server sits in a folder of root's own.
    for (const std::string& dir : {own_dir, their_dir, flips}) ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const std::string& dir : {their_dir, flips}) ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, OTHER_UID), 0);
    // Both sockets are called "default", so that the case with the folder as the link finds a
    // socket behind either target.
    TmuxServer own(sb(), 0, own_dir + "/default");
    TmuxServer theirs(sb(), OTHER_UID, their_dir + "/default");
    store("s", "root's secret");
    // first and second are the targets of the link. With first_is_own false neither of them is
    // root's server, so no run may succeed.
    struct Case {
        const char* what;
        std::string link, first, second;
        std::string socket;  // as $TMUX names it
        bool first_is_own;   // or it leads nowhere
    };
    const Case cases[] = {
        {"the socket is the link", flips + "/socket", own.socket(), theirs.socket(), flips + "/socket", true},
        {"a folder above it is the link", flips + "/folder", own_dir, their_dir, flips + "/folder/default", true},
        {"the link leads nowhere now and then", flips + "/dangling", flips + "/nothing", theirs.socket(),
         flips + "/dangling", false},
    };
    // 300 runs per row, so that looks at the path and flips of the link fall together in many
    // different ways.
    constexpr int RUNS = 300;
    for (const Case& c : cases) {
        const std::string variable = c.socket + ",1,0";
        const std::string named = HANDED_OVER + "der tmux-Socket " + c.socket + " aus TMUX ";
        const std::string foreign =
            named + "gehört nicht der aktuellen Benutzer-ID 0; aus Sicherheitsgründen wird er nicht verwendet.\n";
        const std::string missing = named + "konnte nicht geöffnet werden: No such file or directory (os error 2)\n";
        int handed = 0, turned_away = 0;
        {
            // The inner block ends the flipping before the other user's buffers are read and
            // before the next row begins.
            FlippingLink flipping(c.link, c.first, c.second, OTHER_UID);
            for (int run = 0; run < RUNS; ++run) {
                const auto result = term({"s"}, nullptr, {.tmux = variable.c_str()});
                // Three outcomes are allowed: handed over in silence, refused for the foreign
                // owner, or nothing found at the path. The last also covers a run before the first
                // flip. Another status or text is a failure, even if nothing leaked.
                if (result.status == 0 && result.err.empty()) {
                    ++handed;
                } else if (result.status == 1 && (result.err == foreign || result.err == missing)) {
                    ++turned_away;
                } else {
                    ADD_FAILURE() << c.what << ": status " << result.status << ": " << result.err;
                }
            }
            // A child that had given up would leave the link pointing at one target, and the
            // remaining runs would test nothing.
            EXPECT_TRUE(flipping.running()) << c.what;
        }
        // The deciding check. The servers are shared by the rows and not emptied in between, so a
        // buffer leaked in one row shows in the later ones too.
        const std::string leaked = theirs.buffers();
        EXPECT_EQ(std::count(leaked.begin(), leaked.end(), '\n'), 0)
            << c.what << ": buffers in the other user's server; " << handed << " runs handed over, " << turned_away
            << " refused";
        // Both targets were met, or the case proved nothing.
        EXPECT_EQ(handed > 0, c.first_is_own) << c.what << ": " << handed << " handed over";
        EXPECT_GT(turned_away, 0) << c.what;
    }
}

namespace {

const std::vector<std::string> XTERM_TOOLS = {"Xvfb", "xterm", "xclip"};

// Adds a private X server, an installed copy of the build and one xterm at a time to the vellterm
// helpers. The selections start with known old texts, so a test can tell an untouched selection
// from an emptied one.
class Xterm : public Osc52 {
protected:
    void SetUp() override {
        Osc52::SetUp();
        // A skip in the base class returns from that SetUp alone, so it has to be asked for here
        // before going on.
        if (IsSkipped()) return;
        for (const std::string& tool : XTERM_TOOLS) {
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        }
        try {
            display_ = std::make_unique<Display>(sb().scratch("xvfb.log"));
        } catch (const std::exception& error) {
            GTEST_SKIP() << "no display of the case's own: " << error.what();
        }
        display_->set_selection("clipboard", "old clipboard");
        display_->set_selection("primary", "old primary");
        prefix_ = sb().scratch("prefix");
        // Installed into the sandbox, so that the tests load the tmux and Neovim files from where
        // an installation puts them.
        ASSERT_EQ(std::system(("cmake --install " + shell_quote(VELL_BUILD_DIR) + " --prefix " + shell_quote(prefix_) +
                               " >/dev/null").c_str()),
                  0);
    }
    void TearDown() override {
        // The xterm is a client of the display and goes first; the sandbox with their log files
        // goes last.
        stop(xterm_);
        display_.reset();
        Osc52::TearDown();
    }

    // Runs a shell script in an xterm that accepts OSC 52 (its default
    // refuses it), with the sandbox's programs first on PATH, and waits
    // until the script is done; the xterm stays, as it owns the selection
    // it took.
    void in_xterm(const std::string& script) {
        const std::string done = sb().scratch("done");
        ::unlink(done.c_str());
        stop(xterm_);
        // The marker follows on a new line and not after &&, so it appears whatever status the
        // script had. A script that stays in the foreground, such as a tmux client or an editor,
        // has to create the marker itself.
        xterm_ = start({"xterm", "-xrm", "XTerm*disallowedWindowOps: 20,21,SetXprop", "-e", "sh", "-c",
                        script + "\ntouch " + shell_quote(done) + "; sleep 60"},
                       {"DISPLAY=" + display_->name(), "HOME=" + sb().scratch(""),
                        "PATH=" + sb().binary("") + ":" + prefix_ + "/bin:" + std::getenv("PATH"), "TERM=xterm"},
                       -1, sb().scratch("xterm.log"));
        // 300 tenths are about 30 seconds. A failure returns from this helper and not from the
        // test, so the checks after it still run.
        ASSERT_TRUE(wait_until([&] { return exists(done); }, 300))
            << "the script in xterm did not finish; xterm said: " << read_file(sb().scratch("xterm.log"))
            << "Xvfb on " << display_->name() << " said: " << read_file(sb().scratch("xvfb.log"));
        // xterm acts on what it has read before the script's end shows.
        ::usleep(300000);
    }
    std::string result(const std::string& file) { return read_file(sb().scratch(file)); }

    std::unique_ptr<Display> display_;
    std::string prefix_;
    pid_t xterm_ = -1;
};

}  // namespace

TEST_F(Xterm, FromTheLocalShell) {
    store("s", TEXT);
    in_xterm("cd " + shell_quote(sb().scratch("")) + " && vellterm s 2>err; echo $? > status");
    EXPECT_EQ(result("status"), "0\n");
    EXPECT_EQ(result("err"), "");
    EXPECT_EQ(display_->selection("clipboard"), TEXT);
    // The sequence names the clipboard with its "c", so PRIMARY must keep the old text.
    EXPECT_EQ(display_->selection("primary"), "old primary");
}

TEST_F(Xterm, RefusalsKeepTheOldClipboard) {
    ::mkdir(sb().store_dir().c_str(), 0700);
    write_file(sb().slot_path("big"), std::string(LIMIT + 1, 'x'));
    write_file(sb().slot_path("latin1"), "gr\xFC\xDF");
    write_file(sb().slot_path("ok"), "ok");
    struct Case {
        std::string command;
        std::string text;
        int status;
    };
    const std::string store_dir = sb().store_dir();
    // setsid -w gives vellterm a session without a terminal although it runs in the xterm, and
    // waits for it so that $? is vellterm's status.
    const Case cases[] = {
        {"vellterm big", "ist mit 74992 Bytes zu groß", 1},
        {"vellterm latin1", "ist kein gültiges UTF-8", 1},
        {"setsid -w vellterm ok", "Es gibt kein steuerndes Terminal (/dev/tty)", 1},
        {"vellterm nope", "Die Ablage 'nope' ist nicht vorhanden (Verzeichnis: " + store_dir + ").", 1},
        {"vellterm ../ok", "Ungültiger Ablagename \"../ok\"", 2},
    };
    std::string script = "cd " + shell_quote(sb().scratch(""));
    // The commands share one xterm and are told apart by their index: the first becomes "vellterm
    // big 2>err0; echo $? > status0".
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        script += "\n" + cases[i].command + " 2>err" + std::to_string(i) + "; echo $? > status" + std::to_string(i);
    }
    in_xterm(script);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string err = result("err" + std::to_string(i));
        EXPECT_TRUE(err.starts_with("term: ")) << cases[i].command << ": " << err;
        EXPECT_NE(err.find(cases[i].text), std::string::npos) << cases[i].command << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << cases[i].command << ": " << err;
        EXPECT_EQ(result("status" + std::to_string(i)), std::to_string(cases[i].status) + "\n") << cases[i].command;
    }
    // One look after the five commands is enough, since a single sequence from any of them would
    // have replaced the old text.
    EXPECT_EQ(display_->selection("clipboard"), "old clipboard");
    EXPECT_EQ(display_->selection("primary"), "old primary");
}

namespace {

// Port 0 in the zeroed address lets the kernel choose, and getsockname() reads the choice back.
// The socket is closed again because sshd has to bind the port itself.
int free_local_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A completed connection means that something listens there; it is closed at once without a word.
bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// An sshd of the case's own on 127.0.0.1, with host and user keys made
// for it; its sessions share this mount namespace, and so the sandbox.
class Sshd {
public:
    // The port is chosen before the configuration is written, which names it. The user key's
    // public half becomes the list of authorized keys, so the login needs no password. StrictModes
    // is off because sshd would otherwise check the owners and modes of the folders above that
    // file.
    explicit Sshd(const Sandbox& sb) : dir_(sb.scratch("ssh")), port_(free_local_port()) {
        ::mkdir(dir_.c_str(), 0700);
        for (const char* key : {"host_key", "user_key"}) {
            std::system(("ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(dir_ + "/" + key) + " >/dev/null").c_str());
        }
        write_file(dir_ + "/authorized_keys", read_file(dir_ + "/user_key.pub"));
        write_file(dir_ + "/sshd_config",
                   "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\nHostKey " + dir_ +
                       "/host_key\nAuthorizedKeysFile " + dir_ + "/authorized_keys\nPidFile " + dir_ +
                       "/sshd.pid\nPermitRootLogin prohibit-password\nUsePAM no\nStrictModes no\n"
                       "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
        // Debian's sshd insists on its privilege-separation directory.
        ::mkdir("/run/sshd", 0755);
        // -D keeps sshd in the foreground, so pid_ is the server itself and the destructor's
        // stop() reaches it.
        pid_ = start({"/usr/sbin/sshd", "-D", "-f", dir_ + "/sshd_config"}, {});
        // A login before sshd listens would be refused, so the constructor waits up to about ten
        // seconds.
        wait_until([&] { return accepts_connections(port_); }, 100);
    }
    ~Sshd() { stop(pid_); }
    // ssh to it with a terminal, as a user at an xterm would.
    std::string ssh(const std::string& command) const {
        // -tt asks for a remote terminal even if ssh has none itself, and BatchMode turns a prompt
        // into a failure instead of a hang. OverSsh cuts this string apart: it relies on the seven
        // characters "ssh -tt" at the start and on the quoted command at the end.
        return "ssh -tt -F /dev/null -i " + shell_quote(dir_ + "/user_key") +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR -p " +
               std::to_string(port_) + " root@127.0.0.1 " + shell_quote(command);
    }

private:
    std::string dir_;
    int port_;
    pid_t pid_ = -1;
};

}  // namespace

TEST_F(Xterm, OverSsh) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: sshd logs the test's own user in only as root";
    for (const char* tool : {"/usr/sbin/sshd", "/usr/bin/ssh", "/usr/bin/ssh-keygen"}) {
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    const Sshd sshd(sb());
    store("s", TEXT);
    // The remote side sees no multiplexer and has its own terminal.
    in_xterm(sshd.ssh(sb().binary("vellterm") + " s; echo $? > " + shell_quote(sb().scratch("status"))) + " 2>" +
             shell_quote(sb().scratch("err")));
    // The status is written by the remote shell, so it is vellterm's and not ssh's.
    EXPECT_EQ(result("status"), "0\n") << result("err");
    EXPECT_EQ(display_->selection("clipboard"), TEXT);

    // Without a remote terminal there is nothing to send to.
    const std::string plain = "ssh -T" + sshd.ssh("").substr(7);
    display_->set_selection("clipboard", "old clipboard");
    ::unlink(sb().scratch("status").c_str());
    // Here the local shell writes the status, as ssh passes on that of the remote command. Without
    // a remote terminal vellterm's message arrives on ssh's standard error.
    in_xterm(plain.substr(0, plain.size() - 2) + shell_quote(sb().binary("vellterm") + " s") + " 2>" +
             shell_quote(sb().scratch("err")) + "; echo $? > " + shell_quote(sb().scratch("status")));
    EXPECT_EQ(result("status"), "1\n");
    EXPECT_EQ(result("err"), "term: Es gibt kein steuerndes Terminal (/dev/tty); nichts wurde gesendet.\n");
    EXPECT_EQ(display_->selection("clipboard"), "old clipboard");
}

TEST_F(Xterm, InsideTmuxWithTheShippedConfiguration) {
    if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
    write_file(sb().scratch("tmux.conf"), "source-file " + prefix_ + "/share/vellcopy/vellcopy.tmux.conf\n", 0644);
    const std::string tmux = "tmux -S " + shell_quote(sb().scratch("tmux.sock")) + " -f " +
                             shell_quote(sb().scratch("tmux.conf")) + " ";
    struct Stop {
        std::string tmux;
        ~Stop() { output_of(tmux + "kill-server 2>/dev/null"); }
    } stop_tmux{tmux};
    store("s", TEXT);
    // The pane waits for the client: without one tmux has no terminal to
    // forward to.
    const std::string pane = "while [ -z \"$(tmux list-clients)\" ]; do sleep 0.1; done; cd " +
                             shell_quote(sb().scratch("")) + " && vellterm s 2>err; echo $? > status; touch done; sleep 60";
    // The tmux client stays in the foreground until the pane ends, so the pane creates the marker
    // itself. It has changed into the scratch folder by then, which is where in_xterm() looks.
    in_xterm(tmux + "new-session " + shell_quote(pane));
    EXPECT_EQ(result("status"), "0\n") << result("err");
    // The shipped configuration names the clipboard in its sequence; tmux
    // 3.3a alone would leave the selection empty, which xterm puts in PRIMARY.
    EXPECT_EQ(display_->selection("clipboard"), TEXT);
    EXPECT_EQ(display_->selection("primary"), "old primary");
}

TEST_F(Xterm, InsideScreen) {
    if (!on_path("screen")) GTEST_SKIP() << "screen is not installed";
    const std::string screen_dir = sb().scratch("screen");
    ::mkdir(screen_dir.c_str(), 0700);
    // Long enough for several of screen's strings, with line ends.
    std::string text;
    // 5290 bytes give 7056 characters of base64 and a sequence of 7065 bytes, so at 767 per string
    // at least ten strings.
    for (int i = 0; i < 300; ++i) text += "Zeile " + std::to_string(i) + ": gr\xC3\xBC\xC3\x9F\n";
    store("s", text);
    // Leaves out the marker; the command below adds it inside screen, because screen itself does
    // not return before its window ends.
    const std::string inner = "cd " + shell_quote(sb().scratch("")) + " && vellterm s 2>err; echo $? > status";
    // The session would outlive its window by the script's last sleep.
    struct Quit {
        std::string command;
        ~Quit() { output_of(command); }
    } quit{"SCREENDIR=" + shell_quote(screen_dir) + " screen -S vellterm-test -X quit >/dev/null 2>&1"};
    in_xterm("SCREENDIR=" + shell_quote(screen_dir) + " screen -S vellterm-test -c /dev/null sh -c " +
             shell_quote(inner + "; touch " + shell_quote(sb().scratch("done")) + "; sleep 60"));
    EXPECT_EQ(result("status"), "0\n") << result("err");
    // Prints the size on a mismatch, which is enough to see a lost or doubled string.
    EXPECT_TRUE(display_->selection("clipboard") == text) << display_->selection("clipboard").size();
}

TEST_F(Xterm, FromNeovimWithTheOptionOn) {
    if (!on_path("nvim")) GTEST_SKIP() << "nvim is not installed";
    write_file(sb().scratch("init.lua"),
               "vim.g.vellcopy_terminal = true\ndofile('" + prefix_ + "/share/vellcopy/vellcopy.lua')\n", 0644);
    // The fourth line has 74991 letters. Yanked as a line it gains a line end and becomes 74992
    // bytes.
    write_file(sb().scratch("text"), "eins\nzwei \xC3\xBC\ndrei\n" + std::string(LIMIT, 'x') + "\n", 0644);
    const std::string nvim = "cd " + shell_quote(sb().scratch("")) + " && nvim -u init.lua -i NONE ";
    // Neovim stays open after these commands, so it writes the marker itself, and after the
    // messages so that "said" is complete when the test reads it.
    const std::string finish = " -c 'call writefile(split(execute(\"messages\"), \"\\n\"), \"said\")'"
                               " -c 'call writefile([], \"done\")' text";

    // Linewise: the slot and the terminal get the same bytes.
    in_xterm(nvim + "-c 'normal! 2G\"+yj'" + finish);
    EXPECT_EQ(display_->selection("clipboard"), "zwei \xC3\xBC\ndrei\n") << result("said");
    EXPECT_EQ(read_file(sb().slot_path("default")), "zwei \xC3\xBC\ndrei\n");

    // The long line with its line end is one byte over: stored, not sent.
    display_->set_selection("clipboard", "old clipboard");
    // Uses the * register where the yank before used +, so both lead to the slot.
    in_xterm(nvim + "-c 'normal! 4G\"*yy'" + finish);
    EXPECT_EQ(read_file(sb().slot_path("default")).size(), LIMIT + 1);
    EXPECT_EQ(display_->selection("clipboard"), "old clipboard");
    EXPECT_NE(result("said").find("term: Die Ablage 'default' ist mit 74992 Bytes zu groß"), std::string::npos)
        << result("said");
}

TEST_F(Xterm, FromNeovimInsideTmux) {
    if (!on_path("nvim") || !on_path("tmux")) GTEST_SKIP() << "nvim or tmux is not installed";
    write_file(sb().scratch("init.lua"),
               "vim.g.vellcopy_terminal = true\ndofile('" + prefix_ + "/share/vellcopy/vellcopy.lua')\n", 0644);
    write_file(sb().scratch("text"), "eins\nzwei \xC3\xBC\n", 0644);
    const std::string tmux = "tmux -S " + shell_quote(sb().scratch("tmux.sock")) + " -f /dev/null ";
    struct Stop {
        std::string tmux;
        ~Stop() { output_of(tmux + "kill-server 2>/dev/null"); }
    } stop_tmux{tmux};
    // A pane's own sequence would be dropped here; vellterm goes through tmux.
    const std::string pane = "while [ -z \"$(tmux list-clients)\" ]; do sleep 0.1; done; cd " +
                             shell_quote(sb().scratch("")) +
                             " && nvim -u init.lua -i NONE -c 'normal! 2G\"+yy' -c 'call writefile([], \"done\")' text";
    in_xterm(tmux + "new-session " + shell_quote(pane));
    // With an older tmux the change shows in PRIMARY and ends the wait. With a newer one PRIMARY
    // keeps its text, and the wait simply runs its three seconds before the clipboard is read.
    wait_until([&] { return display_->selection("primary") != "old primary"; }, 30);
    // Compares text: "tmux 3.3a" sorts before "tmux 3.4", while "tmux 3.4" with a line end or
    // "tmux 3.5" does not. Without the shipped configuration the older tmux sends an empty
    // selection name, which xterm takes as PRIMARY.
    const bool empty_selection = output_of("tmux -V") < "tmux 3.4";
    EXPECT_EQ(display_->selection(empty_selection ? "primary" : "clipboard"), "zwei \xC3\xBC\n");
    EXPECT_EQ(output_of(tmux + "show-buffer"), "zwei \xC3\xBC\n");
}
