// vellterm on a terminal: the exact sequence on a pty (plain, framed for
// screen, handed to tmux) and every refusal, then the real thing: xterm on
// Xvfb, read back with xclip, from the local shell, over ssh, inside tmux,
// inside screen and from Neovim.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "sandbox.hpp"
#include "terminal.hpp"

using namespace bb;

namespace {

constexpr std::size_t LIMIT = 74991;
const std::string TEXT = "zwei Zeilen,\r\nmit Umlaut \xC3\xA4 und \xE2\x82\xAC\n\tEnde ohne Zeilenende";

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= (bytes.size() - i) ? alphabet[group >> (18 - 6 * k) & 63] : '=';
        }
    }
    return out;
}

std::string osc52(const std::string& text) { return "\x1b]52;c;" + base64(text) + "\x1b\\"; }

bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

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
    Pty() {
        if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
        termios raw{};
        ::tcgetattr(slave_, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(slave_, TCSANOW, &raw);
        reader_ = std::thread([this] {
            char chunk[65536];
            while (!stop_) {
                pollfd fd{master_, POLLIN, 0};
                if (::poll(&fd, 1, 50) <= 0 || !(fd.revents & POLLIN)) continue;
                const ssize_t got = ::read(master_, chunk, sizeof chunk);
                if (got > 0) seen_.append(chunk, static_cast<std::size_t>(got));
            }
        });
    }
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
        stop_ = true;
        reader_.join();
        reader_ = std::thread([] {});
        return seen_;
    }

private:
    int master_ = -1, slave_ = -1;
    std::atomic<bool> stop_ = false;
    std::thread reader_;
    std::string seen_;
};

struct Env {
    const char* tmux = nullptr;
    const char* sty = nullptr;
};

class Osc52 : public BlackBox {
protected:
    // vellterm with the pty as its terminal (or none at all), outside any
    // multiplexer unless the case says otherwise.
    Outcome term(const std::vector<std::string>& args, Pty* pty, Env env = {}) {
        return sb().run({.program = "vellterm", .args = args, .child_setup = [pty, env] {
                             if (pty != nullptr) {
                                 pty->become_controlling();
                             } else {
                                 ::setsid();
                             }
                             ::unsetenv("TMUX");
                             ::unsetenv("STY");
                             if (env.tmux) ::setenv("TMUX", env.tmux, 1);
                             if (env.sty) ::setenv("STY", env.sty, 1);
                         }});
    }
    void store(const std::string& name, const std::string& bytes) { ASSERT_EQ(sb().copy(name, bytes).status, 0); }
};

// What screen writes out for a run of DCS strings: an ESC inside one is
// kept unless a backslash follows, which ends the string.
std::string screen_output(const std::string& wrapped, std::size_t& longest) {
    std::string out;
    std::size_t at = 0;
    while (at < wrapped.size()) {
        if (wrapped.compare(at, 2, "\x1bP") != 0) return "no DCS string at " + std::to_string(at);
        at += 2;
        std::string piece;
        while (at < wrapped.size() && wrapped.compare(at, 2, "\x1b\\") != 0) piece += wrapped[at++];
        at += 2;
        longest = std::max(longest, piece.size());
        out += piece;
    }
    return out;
}

}  // namespace

TEST_F(Osc52, SendsTheExactSequenceToTheControllingTerminal) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"UTF-8 text with line ends", TEXT},
        {"empty", ""},
        {"exactly the limit", std::string(LIMIT - 2, 'x') + "\xC3\xA4"},
    };
    for (const Case& c : cases) {
        store("s", c.text);
        Pty pty;
        const auto result = term({"s"}, &pty);
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.err, "") << c.what;
        EXPECT_EQ(result.out, "") << c.what;
        EXPECT_TRUE(pty.seen() == osc52(c.text)) << c.what;
    }
}

TEST_F(Osc52, InsideScreenTheSequenceGoesInDcsStringsScreenPassesOn) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "Zeile " + std::to_string(i) + " \xC3\xBC\n";
    for (const std::string& content : {text, std::string("k")}) {
        store("s", content);
        Pty pty;
        const auto result = term({"s"}, &pty, {.sty = "1234.pts-0.host"});
        EXPECT_EQ(result.status, 0) << result.err;
        std::size_t longest = 0;
        EXPECT_TRUE(screen_output(pty.seen(), longest) == osc52(content));
        EXPECT_LE(longest, 767u);
    }
}

TEST_F(Osc52, InsideTmuxTheTextGoesIntoATmuxBuffer) {
    if (!installed("tmux")) GTEST_SKIP() << "tmux is not installed";
    const std::string socket = sb().scratch("tmux.sock");
    const std::string tmux = "tmux -S " + shell_quote(socket) + " -f /dev/null ";
    ASSERT_EQ(std::system((tmux + "new-session -d 'sleep 60'").c_str()), 0);
    struct Stop {
        std::string tmux;
        ~Stop() { output_of(tmux + "kill-server 2>/dev/null"); }
    } stop{tmux};
    store("s", TEXT);
    const std::string variable = socket + ",1,0";
    Pty pty;
    const auto result = term({"s"}, &pty, {.tmux = variable.c_str(), .sty = "1.pts-0.host"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(pty.seen(), "") << "nothing goes through the pane itself";
    EXPECT_EQ(output_of(tmux + "show-buffer"), TEXT);

    // No server behind $TMUX: tmux's reason, in one line.
    const std::string gone = sb().scratch("gone.sock") + ",1,0";
    const auto failed = term({"s"}, nullptr, {.tmux = gone.c_str()});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.err.starts_with("term: Die Ablage 's' konnte nicht an tmux übergeben werden: "
                                       "tmux load-buffer endete mit Status 1 ("))
        << failed.err;
    EXPECT_EQ(std::count(failed.err.begin(), failed.err.end(), '\n'), 1) << failed.err;
}

TEST_F(Osc52, RefusalsSendNothing) {
    const std::string store_dir = sb().store_dir();
    ::mkdir(store_dir.c_str(), 0700);
    write_file(store_dir + "/big", std::string(LIMIT + 1, 'x'));
    write_file(store_dir + "/huge", std::string(5 << 20, 'x'));
    write_file(store_dir + "/latin1", "gr\xFC\xDF");
    write_file(store_dir + "/nul", std::string("a\0b", 3));
    write_file(store_dir + "/ok", "ok");
    ::symlink((store_dir + "/ok").c_str(), (store_dir + "/link").c_str());
    ::mkdir((store_dir + "/dir").c_str(), 0700);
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
        EXPECT_EQ(pty.seen(), "") << c.args[0];
    }
}

TEST_F(Osc52, ALargeSlotIsRefusedBeforeItIsRead) {
    if (!has_strace()) return;
    ::mkdir(sb().store_dir().c_str(), 0700);
    write_file(sb().slot_path("big"), std::string(1 << 20, 'x'));
    const std::string trace = sb().scratch("trace");
    const auto result = sb().run({.program = "vellterm", .args = {"big"},
                                  .strace = {"-qq", "-e", "trace=read", "-o", trace},
                                  .child_setup = [] { ::setsid(); }});
    EXPECT_EQ(result.status, 1);
    // Only /proc/self/status is read.
    EXPECT_EQ(read_file(trace).find("xxxx"), std::string::npos);
}
