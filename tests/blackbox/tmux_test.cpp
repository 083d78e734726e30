// The tmux recipe as an attacker and as a user meet it, on the real tmux:
// no key pastes what a pane printed or a slot held without the check, the
// check's refusals and questions, the copy keys, what set-clipboard
// forwards, and where copies land in a real xterm.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "installed.hpp"
#include "sandbox.hpp"
#include "terminal.hpp"
#include "x_display.hpp"

using namespace bb;

namespace {

// A terminal program acts some time after its keys arrive: up to 5 s.
template <class Done>
bool wait_until(Done done, int tenths = 50) {
    for (int i = 0; i < tenths; ++i) {
        if (done()) return true;
        ::usleep(100000);
    }
    return done();
}

// Ends a bracketed paste early, so that bash 5.2 runs the rest at once.
const std::string ATTACK = "\x1b[201~touch PWNED\n";

// A middle click at column 10, row 5, as a terminal reports it to a
// program that asked for SGR mouse reports, which tmux does with mouse on.
const std::string MIDDLE_CLICK = "\x1b[<1;10;5M";

class TmuxRecipe : public Installed {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        if (!on_path("tmux")) GTEST_SKIP() << "tmux is not installed";
        install();
    }

    std::string recipe() const { return prefix_ + "/share/vellcopy/vellcopy.tmux.conf"; }

    void store(const std::string& bytes, const std::string& name = "default") {
        write_file(sb().scratch("input"), bytes, 0644);
        ASSERT_EQ(std::system(("cd " + shell_quote(sb().scratch("")) + " && " + env_ + "vellcopy " + name + " < input")
                                  .c_str()),
                  0);
    }
    std::string slot() {
        return exists(sb().slot_path("default")) ? read_file(sb().slot_path("default")) : "<no slot>";
    }

    // A tmux client inside an outer terminal (a tmux too), so that keys go
    // through its key tables, on a tmux.conf of `before` the recipe and
    // `after` (the empty recipe: none at all). Its pane starts in the
    // scratch folder. tmux's own display-time (750 ms) is kept.
    struct Nested {
        std::string inner;  // tmux on the inner server
        std::unique_ptr<Terminal> outer;
        Nested(std::string server, std::unique_ptr<Terminal> terminal)
            : inner(std::move(server)), outer(std::move(terminal)) {}
        Nested(Nested&&) = default;
        ~Nested() {
            if (!outer) return;
            outer.reset();
            output_of(inner + "kill-server 2>/dev/null");
        }
        std::string buffers() const { return output_of(inner + "list-buffers -F '#{buffer_name}' 2>/dev/null"); }
    };
    Nested nested(const std::string& pane, const std::string& before = "", const std::string& after = "",
                  const std::string& outer_config = "/dev/null", bool with_recipe = true) {
        return nested_with(env_, pane, before, after, outer_config, with_recipe);
    }
    // The same with the server's environment given: `env` starts a shell
    // command, as env_ does.
    Nested nested_with(const std::string& env, const std::string& pane, const std::string& before = "",
                       const std::string& after = "", const std::string& outer_config = "/dev/null",
                       bool with_recipe = true) {
        const std::string n = std::to_string(++servers_);
        const std::string conf = sb().scratch("tmux" + n + ".conf");
        // Keys sent at once would arrive faster than anyone types, and tmux
        // takes such input as a paste that runs no binding.
        write_file(conf,
                   "set -g assume-paste-time 0\n" + before +
                       (with_recipe ? "source-file " + recipe() + "\n" : std::string()) + after,
                   0644);
        const std::string inner = "tmux -S " + shell_quote(sb().scratch("inner" + n + ".sock")) + " ";
        Nested made{inner, std::make_unique<Terminal>(
                               sb().scratch("outer" + n + ".sock"),
                               "env -u TMUX " + env + inner + "-f " + shell_quote(conf) + " new-session -c " +
                                   shell_quote(sb().scratch("")) + " " + shell_quote(pane),
                               outer_config)};
        wait_until([&] { return !output_of(inner + "list-clients 2>/dev/null").empty(); });
        return made;
    }

    // bash with a short prompt, ready for keys.
    Nested bash(const std::string& before = "", const std::string& after = "", bool with_recipe = true) {
        Nested made = nested("bash --norc --noprofile -i", before, after, "/dev/null", with_recipe);
        made.outer->text("PS1='$ '");
        made.outer->keys("Enter");
        return made;
    }

    // Whatever was typed before this has run once its answer shows.
    void settle(const Terminal& outer) {
        const std::string mark = "ran-" + std::to_string(++marks_ * 6 * 7);
        outer.text("echo ran-$((" + std::to_string(marks_) + "*6*7))");
        outer.keys("Enter");
        EXPECT_NE(outer.wait_for(mark).find(mark), std::string::npos) << outer.screen();
    }

    int servers_ = 0;
    int marks_ = 0;
    std::string store_kept_;
};

}  // namespace

// `cat` of a file is enough for tmux with set-clipboard on to make a buffer
// of what it holds. The recipe's set-clipboard external makes none; with on
// set again below it, every key that pastes a buffer refuses this one. The
// same file with tmux's own keys shows that the case would see an attack.
TEST_F(TmuxRecipe, PaneOutputRunsThroughNoPasteKey) {
    if (!needs("bash")) return;
    write_file(sb().scratch("untrusted.txt"), "\x1b]52;c;" + base64(ATTACK) + "\a", 0644);
    const std::string pwned = sb().scratch("PWNED");
    struct Setup {
        const char* what;
        std::string after;
        bool with_recipe;
        bool makes_buffer;
    };
    const Setup setups[] = {
        {"tmux's own keys", "set -s set-clipboard on\n", false, true},
        {"the recipe", "set -g mouse on\n", true, false},
        {"the recipe, set-clipboard on again", "set -g mouse on\nset -s set-clipboard on\n", true, true},
    };
    for (const Setup& setup : setups) {
        ::unlink(pwned.c_str());
        const Nested tmux = bash("", setup.after, setup.with_recipe);
        const Terminal& outer = *tmux.outer;
        outer.text("cat untrusted.txt");
        outer.keys("Enter");
        settle(outer);
        EXPECT_EQ(tmux.buffers().empty(), !setup.makes_buffer) << setup.what << ": " << tmux.buffers();
        if (!setup.with_recipe) {
            outer.keys("C-b ]");
            EXPECT_TRUE(wait_until([&] { return exists(pwned); })) << "the case sees no attack\n" << outer.screen();
            continue;
        }
        const std::string refused = setup.makes_buffer ? "Steuerzeichen 0x1B an Offset 0" : "keinen tmux-Puffer";
        const auto refuses = [&](const char* key) {
            EXPECT_NE(outer.wait_for(refused).find(refused), std::string::npos)
                << setup.what << ", " << key << ":\n" << outer.screen();
            outer.keys("q");  // ends the message, and is typed nowhere
            settle(outer);
        };
        outer.keys("C-b ]");
        refuses("prefix ]");
        outer.keys("C-b =");
        if (setup.makes_buffer) {
            outer.wait_for("buffer0");
            outer.keys("Enter");
            refuses("prefix = Enter");
            outer.keys("C-b =");
            outer.wait_for("buffer0");
            outer.keys("t P");  // the tagged ones
            refuses("prefix = t P");
        } else {
            outer.keys("Enter");
            settle(outer);
        }
        outer.text(MIDDLE_CLICK);
        refuses("the middle click");
        EXPECT_FALSE(exists(pwned)) << setup.what;
    }
}

// A slot with the same bytes: vellterm inside tmux leaves it as the top
// buffer, and prefix + ] meets it there.
TEST_F(TmuxRecipe, VelltermsBufferRunsThroughNoPasteKey) {
    if (!needs("bash")) return;
    store(ATTACK);
    const Nested tmux = bash();
    const Terminal& outer = *tmux.outer;
    outer.text("vellterm; echo status-$?");
    outer.keys("Enter");
    EXPECT_NE(outer.wait_for("status-0").find("status-0"), std::string::npos) << outer.screen();
    EXPECT_EQ(output_of(tmux.inner + "show-buffer 2>/dev/null"), ATTACK);
    outer.keys("C-b ]");
    const std::string screen = outer.wait_for("nicht eingefügt");
    EXPECT_NE(screen.find("vellcopy: Puffer buffer0 nicht eingefügt: Steuerzeichen 0x1B an Offset 0."),
              std::string::npos)
        << screen;
    outer.keys("q");
    settle(outer);
    EXPECT_FALSE(exists(sb().scratch("PWNED")));
}

// dash asks for no bracketed paste: each line runs as it arrives.
TEST_F(TmuxRecipe, LinesAreTypedOnlyAfterAYes) {
    if (!needs("dash")) return;
    const std::string one = sb().scratch("one"), two = sb().scratch("two");
    const Nested tmux = nested("dash -i");
    const Terminal& outer = *tmux.outer;
    store("touch one\ntouch two\n");
    for (const char* answer : {"n", "C-c", "y"}) {
        outer.keys("C-b P");
        const std::string asked = outer.wait_for("(y/n)");
        EXPECT_NE(asked.find("vellcopy: 2 Zeilen aus Ablage 'default' einfügen? Jede kann sofort ausgeführt werden. "
                             "(y/n)"),
                  std::string::npos)
            << asked;
        ::usleep(300000);
        EXPECT_FALSE(exists(one) || exists(two)) << "ran before the answer";
        outer.keys(answer);
        if (std::string(answer) == "y") break;
        settle(outer);
        EXPECT_FALSE(exists(one) || exists(two)) << "ran after " << answer;
        EXPECT_TRUE(wait_until([&] { return tmux.buffers().empty(); })) << answer << ": " << tmux.buffers();
    }
    EXPECT_TRUE(wait_until([&] { return exists(one) && exists(two); })) << outer.screen();
    EXPECT_TRUE(wait_until([&] { return tmux.buffers().empty(); })) << tmux.buffers();

    store("touch one\n");
    outer.keys("C-b P");
    const std::string single = outer.wait_for("(y/n)");
    EXPECT_NE(single.find("vellcopy: 1 Zeile mit Zeilenende aus Ablage 'default' einfügen?"), std::string::npos)
        << single;
    outer.keys("n");
}

// Windows line ends are common: CR passes the check, and a CR LF arrives
// as the one line end it stands for. The pane shows each byte it gets.
TEST_F(TmuxRecipe, CrLfTextPastesOneLineEndPerLine) {
    struct Case {
        std::string slot;
        std::string shown;  // as cat -v shows the keys it got, in raw mode
    };
    const Case cases[] = {
        {"a\r\nb\r\n", "a^Mb^M"},
        {"c\nd", "c^Md"},
        {"e\rf\r\n", "e^Mf^M"},
        {"g\r\nh\ni", "g^M^Mh^Mi"},  // a lone LF: each LF is typed as CR
    };
    const Nested tmux = nested("stty raw -echo; exec cat -v");
    const Terminal& outer = *tmux.outer;
    std::string shown;
    for (const Case& c : cases) {
        store(c.slot);
        outer.keys("C-b P");
        EXPECT_NE(outer.wait_for("(y/n)").find("(y/n)"), std::string::npos) << outer.screen();
        outer.keys("y");
        shown += c.shown;
        EXPECT_NE(outer.wait_for(shown).find(shown), std::string::npos) << outer.screen();
    }

    // And the same in bash, which asked for bracketed paste: nothing runs
    // before Enter, then every line does.
    if (!needs("bash")) return;
    const Nested shell = bash();
    store("echo one-$((2*3))\r\necho two-$((3*4))\r\n");
    shell.outer->keys("C-b P");
    EXPECT_NE(shell.outer->wait_for("(y/n)").find("2 Zeilen"), std::string::npos) << shell.outer->screen();
    shell.outer->keys("y");
    shell.outer->wait_for("two-$((3*4))");
    ::usleep(300000);
    EXPECT_EQ(shell.outer->screen().find("one-6"), std::string::npos) << "ran before Enter";
    shell.outer->keys("Enter");
    const std::string ran = shell.outer->wait_for("two-12");
    EXPECT_NE(ran.find("one-6\ntwo-12\n"), std::string::npos) << ran;
}

// The first refused byte and its offset are named, and the message stays
// until a key is pressed. Nothing is typed.
TEST_F(TmuxRecipe, RefusesControlsAndInvalidUtf8NamingTheFirstByte) {
    struct Case {
        std::string slot;
        std::string said;
    };
    const std::string c1 = "x\xC2\x9B" "31m";
    const Case cases[] = {
        {c1, "Steuerzeichen U+009B (0xC2 0x9B) an Offset 1"},
        {"ok\x1b[31m", "Steuerzeichen 0x1B an Offset 2"},
        {std::string("\0z", 2), "Steuerzeichen 0x00 an Offset 0"},
        {"a\tb\x07", "Steuerzeichen 0x07 an Offset 3"},
        {"ab\x7f", "Steuerzeichen 0x7F an Offset 2"},
        {"\xC3\xA4\xC2\x9D" "0;x\a", "Steuerzeichen U+009D (0xC2 0x9D) an Offset 2"},
        {"\xC3\xA4\x9B", "C1-Steuerzeichen 0x9B (kein UTF-8) an Offset 2"},
        {"\x85", "C1-Steuerzeichen 0x85 (kein UTF-8) an Offset 0"},
        {"ab\xC3(", "kein gültiges UTF-8 ab Byte 0xC3 an Offset 2"},
        {"\xC0\xAF", "kein gültiges UTF-8 ab Byte 0xC0 an Offset 0"},       // overlong
        {"-\xED\xA0\x80", "kein gültiges UTF-8 ab Byte 0xED an Offset 1"},  // a surrogate
        {"\xF4\x90\x80\x80", "kein gültiges UTF-8 ab Byte 0xF4 an Offset 0"},  // above U+10FFFF
        {"\xE2\x82", "kein gültiges UTF-8 ab Byte 0xE2 an Offset 0"},      // cut off
        {"\xA0", "kein gültiges UTF-8 ab Byte 0xA0 an Offset 0"},
    };
    const Nested tmux = nested("exec cat");
    const Terminal& outer = *tmux.outer;
    bool first = true;
    for (const Case& c : cases) {
        store(c.slot);
        outer.keys("C-b P");
        const std::string said = "vellcopy: Ablage 'default' nicht eingefügt: " + c.said + ".";
        EXPECT_NE(outer.wait_for(said).find(said), std::string::npos) << outer.screen();
        if (first) {
            first = false;
            ::usleep(1500000);  // twice tmux's display-time
            EXPECT_NE(outer.screen().find(said), std::string::npos) << "gone without a key";
        }
        outer.keys("Enter");  // ends the message; cat gets nothing
        EXPECT_TRUE(wait_until([&] { return outer.screen().find(said) == std::string::npos; })) << outer.screen();
        EXPECT_TRUE(tmux.buffers().empty()) << tmux.buffers();
    }
    // Text passes: tab, UTF-8 of every length.
    store("ok\t\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 end");
    outer.keys("C-b P");
    const std::string screen = outer.wait_for(" end");
    EXPECT_NE(screen.find("ok      \xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80 end"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("nicht eingefügt"), std::string::npos) << screen;

    ::unlink(sb().slot_path("default").c_str());
    outer.keys("C-b P");
    EXPECT_NE(outer.wait_for("nicht vorhanden").find("Die Ablage 'default' ist nicht vorhanden"), std::string::npos)
        << outer.screen();
    EXPECT_TRUE(tmux.buffers().empty()) << tmux.buffers();
}

// Every copy reaches the slot exactly as selected, whichever key made it,
// the recipe's own or one bound by the user above or below it.
TEST_F(TmuxRecipe, CopyKeysStoreTheSelection) {
    const std::string vi = "set -g mode-keys vi\n";
    const std::string dotfile_y = "bind -T copy-mode-vi y send -X copy-selection-and-cancel\n";
    struct Case {
        const char* what;
        std::string before, after;
        std::vector<std::string> keys;  // after prefix + [
        std::string slot;
    };
    const Case cases[] = {
        {"vi y", vi, "", {"g 0 Space e", "y"}, "hello"},
        {"vi Enter", vi, "", {"g 0 Space e e", "Enter"}, "hello world"},
        {"vi V Enter", vi, "", {"g j V", "Enter"}, "second line\n"},
        {"vi C-j", vi, "", {"g j 0 Space e", "C-j"}, "second"},
        {"vi D", vi, "", {"g 0 w", "D"}, "world\n"},
        {"the dotfile's y above", vi + dotfile_y, "", {"g 0 Space e", "y"}, "hello"},
        {"the dotfile's y below", vi, dotfile_y, {"g 0 Space e", "y"}, "hello"},
        {"emacs M-w", "set -g mode-keys emacs\n", "", {"'M-<' C-a C-Space M-f M-f", "M-w"}, "hello world"},
        {"emacs C-w", "set -g mode-keys emacs\n", "", {"'M-<' C-n C-a C-Space M-f", "C-w"}, "second"},
    };
    const std::string text = "printf 'hello world\\nsecond line\\n'; exec cat";
    for (const Case& c : cases) {
        store("old");
        const Nested tmux = nested(text, c.before, c.after);
        const Terminal& outer = *tmux.outer;
        outer.wait_for("second line");
        outer.keys("C-b [");
        for (const std::string& keys : c.keys) outer.keys(keys);
        EXPECT_TRUE(wait_until([&] { return slot() != "old"; })) << c.what;
        EXPECT_EQ(slot(), c.slot) << c.what;
    }

    // Appending stores the whole buffer; a copy key with nothing selected
    // makes no buffer and stores nothing.
    const Nested tmux = nested(text, vi);
    const Terminal& outer = *tmux.outer;
    outer.wait_for("second line");
    outer.keys("C-b [");
    outer.keys("g 0 Space e y");
    EXPECT_TRUE(wait_until([&] { return slot() == "hello"; })) << slot();
    outer.keys("C-b [");
    outer.keys("g w Space e A");
    EXPECT_TRUE(wait_until([&] { return slot() == "helloworld"; })) << slot();
    store("kept");
    outer.keys("C-b [");
    outer.keys("Enter");
    outer.keys("C-b [");
    outer.keys("y");
    ::usleep(500000);
    EXPECT_EQ(slot(), "kept");

    // The mouse, which needs `set -g mouse on`: a drag, a double click.
    const Nested mouse = nested(text, "set -g mouse on\n");
    mouse.outer->wait_for("second line");
    store("old");
    mouse.outer->text("\x1b[<0;1;2M\x1b[<32;3;2M\x1b[<32;7;2M\x1b[<0;7;2m");
    EXPECT_TRUE(wait_until([&] { return slot() != "old"; })) << mouse.outer->screen();
    EXPECT_EQ(slot(), "second");
    ::usleep(500000);  // no longer a click of the same series
    mouse.outer->text("\x1b[<0;8;1M\x1b[<0;8;1m\x1b[<0;8;1M\x1b[<0;8;1m");
    EXPECT_TRUE(wait_until([&] { return slot() == "world"; })) << slot();
}

// What tmux forwards to the outer terminal's clipboard, by set-clipboard,
// as the recipe's comment and vellterm(1) say. The outer terminal is a
// tmux too, which turns the OSC 52 it is sent into a buffer; the inner one
// is told that its terminal takes OSC 52.
TEST_F(TmuxRecipe, SetClipboardForwardsWhatTheRecipeSays) {
    write_file(sb().scratch("outer.conf"), "set -s set-clipboard on\n", 0644);
    struct Case {
        const char* line;  // below the source-file line
        bool copy, load, pane;
    };
    const Case cases[] = {
        {"", true, true, false},  // the recipe: external
        {"set -s set-clipboard on\n", true, true, true},
        {"set -s set-clipboard off\n", false, true, false},
    };
    for (const Case& c : cases) {
        const Nested tmux = nested("sh", "set -as terminal-features ',*:clipboard'\n", c.line, sb().scratch("outer.conf"));
        const Terminal& outer = *tmux.outer;
        outer.text("echo copied");
        outer.keys("Enter");
        outer.wait_for("copied");
        // One command at a time: tmux forwards nothing to a client that
        // has a redraw pending, as each of these makes.
        for (const char* step : {"copy-mode", "send -X search-backward copied", "send -X select-word",
                                 "send -X copy-pipe-and-cancel"}) {
            output_of(tmux.inner + step);
        }
        outer.text("printf loaded | tmux load-buffer -w -; printf '\\033]52;c;%s\\a' " + base64("from a pane") +
                   "; echo done-$((6*7))");
        outer.keys("Enter");
        outer.wait_for("done-42");
        const auto forwarded = [&](const std::string& text) {
            wait_until([&] { return outer.tmux("list-buffers -F '#{buffer_sample}'").find(text) != std::string::npos; },
                       10);
            return outer.tmux("list-buffers -F '#{buffer_sample}'").find(text) != std::string::npos;
        };
        const std::string which = *c.line ? c.line : "the recipe";
        EXPECT_EQ(forwarded("copied"), c.copy) << which;
        EXPECT_EQ(forwarded("loaded"), c.load) << which;
        EXPECT_EQ(forwarded("from a pane"), c.pane) << which;
        EXPECT_EQ(output_of(tmux.inner + "list-buffers -F '#{buffer_sample}'").find("from a pane") != std::string::npos,
                  c.pane)
            << which;
    }
}

// The recipe's terminal-overrides line: in xterm, a copy in copy mode and
// a vellterm inside tmux land in CLIPBOARD. Without it tmux 3.3a names no
// selection, and xterm puts them in PRIMARY.
TEST_F(TmuxRecipe, InXtermCopiesLandInTheClipboard) {
    for (const char* tool : {"Xvfb", "xterm", "xclip"}) {
        if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    std::unique_ptr<Display> display;
    try {
        display = std::make_unique<Display>(sb().scratch("xvfb.log"));
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no display of the case's own: " << error.what();
    }
    const bool names_no_selection = output_of("tmux -V") < "tmux 3.4";
    struct Case {
        const char* what;
        std::string config;
        std::string landed;
    };
    const Case cases[] = {
        {"the recipe", "source-file " + recipe() + "\n", "clipboard"},
        {"tmux alone", "", names_no_selection ? "primary" : "clipboard"},
    };
    for (const Case& c : cases) {
        display->set_selection("clipboard", "old clipboard");
        display->set_selection("primary", "old primary");
        store("from vellterm", "other");
        write_file(sb().scratch("xterm.conf"), c.config, 0644);
        const std::string tmux = "tmux -S " + shell_quote(sb().scratch("xterm.sock")) + " -f " +
                                 shell_quote(sb().scratch("xterm.conf")) + " ";
        struct Stop {
            std::string tmux;
            ~Stop() { output_of(tmux + "kill-server 2>/dev/null"); }
        } stop_tmux{tmux};
        // The pane waits for the client: without one tmux has no terminal
        // to forward to. Then it copies its first word.
        const std::string done = sb().scratch("done"), next = sb().scratch("next");
        ::unlink(done.c_str());
        ::unlink(next.c_str());
        // tmux forwards nothing to a client that has a redraw pending, so
        // the copy waits as tmux's own double-click binding does.
        const std::string pane =
            "while [ -z \"$(tmux list-clients)\" ]; do sleep 0.1; done; echo copied from the pane; "
            "tmux copy-mode; tmux send -X history-top; tmux send -X start-of-line; tmux send -X select-word; "
            "sleep 0.3; tmux send -X copy-pipe-and-cancel; while [ ! -e next ]; do sleep 0.1; done; "
            "vellterm other; touch done; sleep 60";
        const pid_t xterm = start({"xterm", "-xrm", "XTerm*disallowedWindowOps: 20,21,SetXprop", "-e", "sh", "-c",
                                   tmux + "new-session -c " + shell_quote(sb().scratch("")) + " " + shell_quote(pane)},
                                  {"DISPLAY=" + display->name(), "HOME=" + sb().scratch(""),
                                   "PATH=" + prefix_ + "/bin:" + std::getenv("PATH"), "TERM=xterm"},
                                  -1, sb().scratch("xterm.log"));
        const std::string other = c.landed == "primary" ? "clipboard" : "primary";
        EXPECT_TRUE(wait_until([&] { return display->selection(c.landed) == "copied"; }, 150))
            << c.what << ": " << display->selection(c.landed) << "\n" << read_file(sb().scratch("xterm.log"));
        EXPECT_EQ(display->selection(other), "old " + other) << c.what;
        write_file(next, "", 0644);
        EXPECT_TRUE(wait_until([&] { return exists(done); }, 150)) << c.what;
        EXPECT_TRUE(wait_until([&] { return display->selection(c.landed) == "from vellterm"; })) << c.what;
        EXPECT_EQ(display->selection(other), "old " + other) << c.what;
        EXPECT_EQ(slot(), c.config.empty() ? "<no slot>" : "copied") << c.what;
        ::unlink(sb().slot_path("default").c_str());
        stop(xterm);
    }
}

// A buffer's name is anybody's who can run `load-buffer -b "$file"`. No
// name runs anything through any key that pastes a buffer, and each
// pastes the buffer it names.
TEST_F(TmuxRecipe, NoBufferNameRunsAnythingThroughAnyKey) {
    const std::string names[] = {
        "notes'$(touch PWNED)'", "a\"b$(touch PWNED)\"", "q`touch PWNED`", "#(touch PWNED)", "#{pane_id}x",
        "x;touch PWNED", "new\nline", "tab\tand space", "~root", "back\\slash'", "%%", "}{ \\\" #",
    };
    const std::string got = sb().scratch("got"), pwned = sb().scratch("PWNED");
    const Nested tmux = nested("stty raw -echo; exec cat > got", "set -g mouse on\n");
    const Terminal& outer = *tmux.outer;
    int n = 0;
    for (const std::string& name : names) {
        std::string text = std::to_string(++n);
        text.insert(0, 1, '<');
        text.push_back('>');
        output_of(tmux.inner + "delete-buffer 2>/dev/null; " + tmux.inner + "delete-buffer 2>/dev/null");
        output_of(tmux.inner + "set-buffer -b " + shell_quote(name) + " " + shell_quote(text));
        const auto pasted = [&](int times) {
            return wait_until([&] {
                const std::string so_far = exists(got) ? read_file(got) : "";
                std::size_t found = 0;
                for (std::size_t at = so_far.find(text); at != std::string::npos; at = so_far.find(text, at + 1)) {
                    ++found;
                }
                return found == static_cast<std::size_t>(times);
            });
        };
        outer.keys("C-b ]");
        EXPECT_TRUE(pasted(1)) << "prefix ] with " << name << "\n" << outer.screen();
        outer.keys("C-b =");
        outer.wait_for(text);
        outer.keys("Enter");
        EXPECT_TRUE(pasted(2)) << "prefix = with " << name << "\n" << outer.screen();
        outer.text(MIDDLE_CLICK);
        EXPECT_TRUE(pasted(3)) << "the middle click with " << name << "\n" << outer.screen();
        EXPECT_FALSE(exists(pwned)) << name;
    }
    EXPECT_EQ(output_of("ls " + shell_quote(sb().scratch("")) + " | grep -c PWNED"), "0\n");
}

// A question holds a copy of the text in a buffer of its own, and a helper
// and a tmux that wait for the answer. None of them stays once the client
// is gone, or once no answer has come within the patience set.
TEST_F(TmuxRecipe, AQuestionLeavesNothingBehind) {
    // Bracketed, so that the pattern does not find the shell that runs pgrep.
    const std::string helper = prefix_ + "/share/vellcopy/[v]ellcopy.tmux.sh";
    const auto helpers = [&] { return output_of("pgrep -f -- " + shell_quote(helper) + " || true"); };
    const auto held = [](const Nested& tmux) {
        return tmux.buffers().find("vellcopy-paste-") != std::string::npos;
    };
    store("touch one\ntouch two\n");
    {
        Nested tmux = nested("exec cat");
        tmux.outer->keys("C-b P");
        EXPECT_NE(tmux.outer->wait_for("(y/n)").find("2 Zeilen"), std::string::npos) << tmux.outer->screen();
        const std::string asking = helpers();
        EXPECT_FALSE(asking.empty());
        EXPECT_TRUE(held(tmux));
        // The held buffer's name is this question's alone: other cases ask
        // questions of their own meanwhile.
        const std::string buffers = tmux.buffers();
        const std::size_t at = buffers.find("vellcopy-paste-");
        const std::string buffer = at == std::string::npos ? "" : buffers.substr(at, buffers.find('\n', at) - at);
        const auto waiting = [&] {
            return output_of("pgrep -f -- " + shell_quote("[c]onfirm-before.*-b " + buffer + " ") + " || true");
        };
        EXPECT_NE(waiting(), "") << "no tmux asks for " << buffer;
        output_of(tmux.inner + "detach-client -a 2>/dev/null; " + tmux.inner + "detach-client");
        EXPECT_TRUE(wait_until([&] { return helpers().empty(); })) << helpers();
        EXPECT_FALSE(held(tmux)) << tmux.buffers();
        EXPECT_TRUE(wait_until([&] { return waiting().empty(); })) << "a tmux still waits for the answer: " << waiting();
    }
    {
        Nested tmux = nested("exec cat", "set -g @vellcopy-patience 2\n");
        tmux.outer->keys("C-b P");
        EXPECT_NE(tmux.outer->wait_for("(y/n)").find("(y/n)"), std::string::npos) << tmux.outer->screen();
        const std::string said = "vellcopy: Keine Antwort binnen 2 s; nichts aus Ablage 'default' eingefügt.";
        EXPECT_TRUE(wait_until([&] { return tmux.outer->screen().find(said) != std::string::npos; }, 60))
            << tmux.outer->screen();
        EXPECT_TRUE(wait_until([&] { return helpers().empty(); })) << helpers();
        EXPECT_FALSE(held(tmux)) << tmux.buffers();
        // A y after the end pastes nothing.
        tmux.outer->keys("y");
        ::usleep(500000);
        EXPECT_EQ(tmux.outer->screen().find("touch one"), std::string::npos) << tmux.outer->screen();
    }
}

// A run killed while a question of its own was up never unlocks the
// client's turn. The next paste still asks, once the turn has been held
// past any question's bound (the patience and a few seconds), instead of
// waiting on it for ever.
TEST_F(TmuxRecipe, ATurnLeftByAKilledRunIsTakenBackAfterItsBound) {
    store("touch one\ntouch two\n");
    Nested tmux = nested("exec cat", "set -g @vellcopy-patience 1\n");
    tmux.outer->wait_for("$");
    const std::string client = output_of(tmux.inner + "list-clients -F '#{client_name}'");
    ASSERT_FALSE(client.empty());
    output_of(tmux.inner + "wait-for -L " + shell_quote("vellcopy-question-" + client.substr(0, client.find('\n'))));
    tmux.outer->keys("C-b P");
    EXPECT_TRUE(wait_until([&] { return tmux.outer->screen().find("(y/n)") != std::string::npos; }, 15000))
        << tmux.outer->screen();
}

// Several tagged buffers with lines, pasted at once with P in prefix =,
// are each asked about in turn: no question replaces another, and every
// one that is answered with y arrives.
TEST_F(TmuxRecipe, TaggedBuffersAreAskedAboutOneAfterTheOther) {
    const std::string got = sb().scratch("got");
    const Nested tmux = nested("stty raw -echo; exec cat > got");
    const Terminal& outer = *tmux.outer;
    output_of(tmux.inner + "set-buffer -b first " + shell_quote("one\nfirst\n"));
    output_of(tmux.inner + "set-buffer -b second " + shell_quote("two\nsecond\n"));
    output_of(tmux.inner + "set-buffer -b third " + shell_quote("three\nthird\n"));
    outer.keys("C-b =");
    outer.wait_for("first");
    outer.keys("C-t P");  // tag all, paste the tagged ones
    // Each question names its buffer; the second one asked is refused.
    std::vector<std::string> asked;
    for (int question = 0; question < 3; ++question) {
        std::string which;
        EXPECT_TRUE(wait_until([&] {
            for (const char* name : {"first", "second", "third"}) {
                const bool seen = std::find(asked.begin(), asked.end(), name) != asked.end();
                if (!seen && outer.screen().find(std::string("aus Puffer ") + name + " ") != std::string::npos) {
                    which = name;
                }
            }
            return !which.empty();
        })) << outer.screen();
        if (which.empty()) break;
        asked.push_back(which);
        outer.keys(question == 1 ? "n" : "y");
    }
    EXPECT_TRUE(wait_until([&] { return tmux.buffers().find("vellcopy-paste-") == std::string::npos; }))
        << tmux.buffers();
    const std::string helper = shell_quote(prefix_ + "/share/vellcopy/[v]ellcopy.tmux.sh");
    EXPECT_TRUE(wait_until([&] { return output_of("pgrep -f -- " + helper + " || true").empty(); }))
        << "a helper outlived its question";
    const std::string pasted = exists(got) ? read_file(got) : "";
    int arrived = 0;
    for (const char* text : {"first", "second", "third"}) arrived += pasted.find(text) != std::string::npos;
    EXPECT_EQ(arrived, 2) << pasted;
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(pasted.find(asked[1]), std::string::npos) << pasted;
}

// A tmux server keeps the PATH it started with: an installed recipe runs
// the programs of its own install all the same. A copy says what it
// stored for the ordinary display-time; a program that cannot be started
// is named, and no line says that anything was stored.
TEST_F(TmuxRecipe, CopiesAndPastesReachTheInstalledProgramsWhateverThePath) {
    const std::string without = "HOME=" + shell_quote(sb().scratch("")) + " PATH=/usr/bin:/bin ";
    store("from the slot");
    const Nested tmux = nested_with(without, "printf 'hello world\\nsecond line\\n'; exec cat",
                                    "set -g mode-keys vi\n");
    const Terminal& outer = *tmux.outer;
    outer.wait_for("second line");
    outer.keys("C-b [");
    outer.keys("g 0 Space e y");
    EXPECT_TRUE(wait_until([&] { return slot() == "hello"; })) << slot() << "\n" << outer.screen();
    const std::string said = "vellcopy: 5 Zeichen in der Ablage 'default' gespeichert";
    EXPECT_NE(outer.wait_for(said).find(said), std::string::npos) << outer.screen();
    EXPECT_TRUE(wait_until([&] { return outer.screen().find(said) == std::string::npos; }, 30))
        << "still shown after tmux's display-time\n" << outer.screen();
    outer.keys("C-b [");
    outer.keys("g j V Enter");
    const std::string line = "vellcopy: 1 Zeile in der Ablage 'default' gespeichert";
    EXPECT_NE(outer.wait_for(line).find(line), std::string::npos) << outer.screen();
    EXPECT_EQ(slot(), "second line\n");
    store("from the slot");
    outer.keys("C-b P");
    EXPECT_NE(outer.wait_for("from the slot").find("from the slot"), std::string::npos) << outer.screen();

    for (const char* program : {"vellcopy", "vellpaste"}) {
        const std::string path = prefix_ + "/bin/" + program;
        ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
    }
    store_kept_ = slot();
    outer.keys("C-b [");
    outer.keys("g 0 Space e y");
    const std::string failed = "vellcopy: vellcopy konnte nicht gestartet werden";
    EXPECT_NE(outer.wait_for(failed).find(failed), std::string::npos) << outer.screen();
    EXPECT_EQ(outer.screen().find("gespeichert"), std::string::npos) << outer.screen();
    outer.keys("q");  // the line stays until a key ends it
    EXPECT_TRUE(wait_until([&] { return outer.screen().find(failed) == std::string::npos; })) << outer.screen();
    outer.keys("C-b P");
    const std::string not_pasted = "vellcopy: vellpaste konnte nicht gestartet werden";
    EXPECT_NE(outer.wait_for(not_pasted).find(not_pasted), std::string::npos) << outer.screen();
    EXPECT_EQ(slot(), store_kept_);
}

// A message that stays until a key is pressed takes that key: Enter, as
// one presses it to dismiss a message, runs no half-typed command, and a
// letter is typed nowhere. So for a refusal, a notice, and the line after
// a question went unanswered, which stands over that question.
TEST_F(TmuxRecipe, TheKeyThatEndsAMessageReachesNoPane) {
    if (!needs("bash")) return;
    const Nested tmux = bash("set -g @vellcopy-patience 1\n");
    const Terminal& outer = *tmux.outer;
    settle(outer);
    struct Case {
        const char* what;
        std::string slot;  // empty: no slot, no buffer
        const char* keys;
        std::string said;
    };
    const Case cases[] = {
        {"a refusal", "x\x1b[31m", "C-b P", "vellcopy: Ablage 'default' nicht eingefügt: Steuerzeichen 0x1B an Offset 1."},
        {"a notice", "", "C-b ]", "vellcopy: Es gibt keinen tmux-Puffer; nichts eingefügt."},
        {"no answer", "one\ntwo\n", "C-b P", "vellcopy: Keine Antwort binnen 1 s; nichts aus Ablage 'default' eingefügt."},
    };
    const std::string ran = sb().scratch("ran");
    for (const Case& c : cases) {
        for (const char* key : {"Enter", "q"}) {
            if (c.slot.empty()) {
                ::unlink(sb().slot_path("default").c_str());
            } else {
                store(c.slot);
            }
            outer.text("touch ran");
            outer.keys(c.keys);
            EXPECT_NE(outer.wait_for(c.said).find(c.said), std::string::npos) << c.what << "\n" << outer.screen();
            outer.keys(key);
            EXPECT_TRUE(wait_until([&] { return outer.screen().find(c.said) == std::string::npos; }))
                << c.what << ", " << key << ": still shown\n" << outer.screen();
            ::usleep(300000);
            EXPECT_FALSE(exists(ran)) << c.what << ", " << key << ": the half-typed command ran";
            // The command line is the last one with a prompt.
            // Not "\n" + the screen: GCC 12 takes that for an overlapping copy.
            const std::string screen = std::string("\n").append(outer.screen());
            const std::size_t line = screen.rfind("\n$ ") + 1;
            EXPECT_EQ(screen.substr(line, screen.find('\n', line) - line), "$ touch ran")
                << c.what << ", " << key << "\n" << screen;
            outer.keys("C-u");
            ::unlink(ran.c_str());
            settle(outer);
        }
    }
}

// A slot of any size may arrive from another host. More than 1 MiB is
// refused at once, and tmux never holds it: the server stays small. A
// buffer too large is refused the same way, and 1 MiB still pastes.
TEST_F(TmuxRecipe, MoreThanAMebibyteIsRefusedAtOnceAndNeverReachesTmux) {
    const std::string got = sb().scratch("got");
    const Nested tmux = nested("stty raw -echo; exec cat > got");
    const Terminal& outer = *tmux.outer;
    const std::string server = output_of(tmux.inner + "display -p '#{pid}'");
    const auto peak_kib = [&] {
        const std::string status = read_file("/proc/" + server.substr(0, server.find('\n')) + "/status");
        const std::size_t at = status.find("VmHWM:");
        return at == std::string::npos ? -1L : std::atol(status.c_str() + at + 6);
    };
    const long before = peak_kib();
    ASSERT_GT(before, 0) << server;
    store(std::string(64 << 20, 'a'));
    const std::string said = "vellcopy: Ablage 'default' nicht eingefügt: größer als 1048576 Bytes.";
    const auto start = std::chrono::steady_clock::now();
    outer.keys("C-b P");
    EXPECT_TRUE(wait_until([&] { return outer.screen().find(said) != std::string::npos; }, 100)) << outer.screen();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5)) << "refused only after "
                                             << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                                             << " ms";
    EXPECT_LT(peak_kib() - before, 16 * 1024) << "the tmux server grew from " << before << " KiB";
    outer.keys("q");
    EXPECT_TRUE(wait_until([&] { return outer.screen().find(said) == std::string::npos; })) << outer.screen();

    write_file(sb().scratch("big"), std::string((1 << 20) + 1, 'b'), 0644);
    output_of(tmux.inner + "load-buffer -b big " + shell_quote(sb().scratch("big")));
    outer.keys("C-b ]");
    const std::string buffer = "vellcopy: Puffer big nicht eingefügt: größer als 1048576 Bytes.";
    EXPECT_NE(outer.wait_for(buffer).find(buffer), std::string::npos) << outer.screen();
    outer.keys("q");
    EXPECT_TRUE(wait_until([&] { return outer.screen().find(buffer) == std::string::npos; })) << outer.screen();

    const std::string most(1 << 20, 'c');
    store(most);
    outer.keys("C-b P");
    EXPECT_TRUE(wait_until([&] { return exists(got) && read_file(got).size() >= most.size(); }, 300))
        << (exists(got) ? read_file(got).size() : 0) << " bytes\n" << outer.screen();
    EXPECT_EQ(exists(got) ? read_file(got) : "", most);
    EXPECT_TRUE(wait_until([&] { return tmux.buffers().find("vellcopy-paste-") == std::string::npos; }))
        << tmux.buffers();
}

// On a host reached by ssh, prefix P types the slot at home through
// vellfetch where a reading channel exists, and the slot here where none
// does, asking home once per agent socket; any other failure stays until a
// key ends it, and nothing is typed. tmux gives what it runs the session's
// environment, which attaching over ssh sets.
TEST_F(TmuxRecipe, PTypesTheSlotAtHomeWhereAReadingChannelExists) {
    if (!needs("bash")) return;
    stub_vellfetch();
    store("from here");
    const Nested tmux = bash();
    const Terminal& outer = *tmux.outer;
    settle(outer);
    // The last line with a prompt; the screen has no spaces at the ends of
    // its lines.
    const auto command_line = [&] {
        const std::string screen = outer.screen();
        const std::size_t after = screen.rfind("\n$");
        const std::size_t line = after == std::string::npos ? 0 : after + 1;
        return screen.substr(line, screen.find('\n', line) - line);
    };
    for (const FetchCase& c : FETCH_CASES) {
        const auto assign = [&](const std::string& name, const char* value) {
            output_of(tmux.inner + "set-environment " + (value ? "" : "-r ") + name + " " +
                      (value ? shell_quote(value) : ""));
        };
        assign("SSH_CONNECTION", c.connection);
        assign("SSH_AUTH_SOCK", c.socket);
        assign("VELLCOPY_FETCH", c.fetch);
        fetch_answers(c.answer);
        fetch_installed(std::string(c.answer) != "gone");
        fetch_runs();
        outer.keys("C-b P");
        if (c.inserted) {
            std::string typed = "$ ";
            typed += c.inserted;
            EXPECT_TRUE(wait_until([&] { return command_line() == typed; }))
                << c.what << "\n" << outer.screen();
        } else {
            EXPECT_NE(outer.wait_for(c.said).find(c.said), std::string::npos) << c.what << "\n" << outer.screen();
            outer.keys("q");
            EXPECT_TRUE(wait_until([&] { return outer.screen().find(c.said) == std::string::npos; }))
                << c.what << "\n" << outer.screen();
            EXPECT_EQ(command_line(), "$") << c.what << "\n" << outer.screen();
        }
        EXPECT_EQ(fetch_runs(), c.runs) << c.what;
        EXPECT_TRUE(wait_until([&] { return tmux.buffers().find("vellcopy-paste-") == std::string::npos; }))
            << c.what << ": " << tmux.buffers();
        outer.keys("C-u");
        settle(outer);
    }
}
