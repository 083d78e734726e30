// The editor, multiplexer and shell recipes, each loaded from an install
// prefix the way a user loads it, against the real program: bytes land in
// the slot exactly, come back exactly, and a missing slot is one readable
// message, never a hang.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "installed.hpp"
#include "sandbox.hpp"
#include "terminal.hpp"
#include "x_display.hpp"

using namespace bb;

namespace {

// A terminal program acts some time after its keys arrive: up to 5 s.
template <class Done>
void wait_until(Done done) {
    for (int i = 0; i < 50 && !done(); ++i) ::usleep(100000);
}

// The shells whose line widgets the recipes bind, started without the
// user's own start-up files.
struct WidgetShell {
    const char* program;
    std::string start;
    std::string recipe;
};
const WidgetShell WIDGET_SHELLS[] = {
    {"zsh", "zsh -f -i", "vellcopy.zsh"},
    {"bash", "bash --norc --noprofile -i", "vellcopy.bash"},
};

// The failure shows, and only once however often it is met.
void expect_reported_once(const std::string& said, const std::string& message) {
    const auto first = said.find(message);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(message, first + 1), std::string::npos) << "reported more than once: " << said;
}

// The lines of an strace log that name `path`.
std::string lines_naming(const std::string& log, const std::string& path) {
    std::string found;
    for (std::size_t at = 0, end; at < log.size(); at = end + 1) {
        end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find(path) != std::string::npos) found += line + "\n";
    }
    return found;
}

class Integration : public Installed {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        install();
    }

    std::string recipe(const std::string& file) { return prefix_ + "/share/vellcopy/" + file; }

    // Runs a command with the installed programs first on PATH; its
    // standard output and error, and whether it ended by itself in time.
    std::string run(const std::string& command, int& status) {
        const std::string out = output_of("cd " + shell_quote(sb().scratch("")) + " && " + env_ + "timeout 30 " +
                                          command + " 2>&1; echo \"<$?>\"");
        const auto mark = out.rfind('<');
        status = std::atoi(out.c_str() + mark + 1);
        return out.substr(0, mark);
    }

    void store(const std::string& bytes) {
        write_file(sb().scratch("input"), bytes, 0644);
        int status = 0;
        run("vellcopy < input", status);
        ASSERT_EQ(status, 0);
    }
    std::string slot() { return read_file(sb().slot_path("default")); }

    // An editor's round trips on the same text file: each yank runs alone
    // and leaves exactly its bytes in the slot; each put starts from a slot
    // written by vellcopy and leaves the file as given.
    static constexpr char TEXT[] = "one\ntwo\nthree x\nn\0l\n";
    struct Yank {
        const char* command;
        std::string slot;
    };
    struct Put {
        std::string slot;
        const char* command;
        std::string text;
    };
    void round_trips(const std::string& editor, const std::vector<Yank>& yanks, const std::vector<Put>& puts) {
        write_file(sb().scratch("text"), std::string(TEXT, sizeof TEXT - 1), 0644);
        int status = 0;
        for (const Yank& yank : yanks) {
            run(editor + "-c " + shell_quote(yank.command) + " -c 'qa!' text", status);
            EXPECT_EQ(status, 0) << yank.command;
            EXPECT_EQ(slot(), yank.slot) << yank.command;
        }
        for (const Put& put : puts) {
            store(put.slot);
            run(editor + "-c " + shell_quote(put.command) + " -c 'w! out' -c 'qa!' text", status);
            EXPECT_EQ(status, 0) << put.command;
            EXPECT_EQ(read_file(sb().scratch("out")), put.text) << put.command;
        }
    }

    // A tmux client inside an outer terminal, so keys go through its key
    // tables, on the user's own tmux.conf: vi keys, `extra`, the recipe.
    // Its panes start in the scratch folder.
    struct Nested {
        std::string inner;  // tmux on the inner server
        std::unique_ptr<Terminal> outer;
        ~Nested() {
            outer.reset();
            output_of(inner + "kill-server 2>/dev/null");
        }
    };
    Nested nested_tmux(const std::string& pane, const std::string& extra = "",
                       const std::string& outer_config = "/dev/null") {
        const std::string conf = sb().scratch("tmux.conf");
        // Keys sent at once would arrive faster than anyone types, and tmux
        // takes such input as a paste that runs no binding.
        write_file(conf, "set -g mode-keys vi\nset -g assume-paste-time 0\nset -g display-time 5000\n" + extra +
                             "source-file " + recipe("vellcopy.tmux.conf") + "\n",
                   0644);
        const std::string n = std::to_string(++servers_);
        const std::string inner = "tmux -S " + shell_quote(sb().scratch("inner" + n + ".sock")) + " ";
        return Nested{inner, std::make_unique<Terminal>(
                                 sb().scratch("outer" + n + ".sock"),
                                 "env -u TMUX " + env_ + inner + "-f " + shell_quote(conf) + " new-session -c " +
                                     shell_quote(sb().scratch("")) + " " + shell_quote(pane),
                                 outer_config)};
    }

    // A vellterm that records each run: its arguments and the slot it
    // names as it was then, and writes TERM_SENT to its terminal when it
    // has one. It fails as a missing terminal would while the file
    // "term-fails" exists. It takes the place of the installed one, which
    // the installed recipes run by its path; the folder it is in is given
    // back, to put before PATH as well.
    std::string stub_vellterm() {
        const std::string dir = prefix_ + "/bin";
        ::rename((dir + "/vellterm").c_str(), (dir + "/vellterm.real").c_str());
        write_file(dir + "/vellterm",
                   "#!/bin/sh\nif [ -e " + shell_quote(sb().scratch("term-fails")) +
                       " ]; then echo 'term: kein Terminal (Attrappe)' >&2; exit 1; fi\n"
                       "{ printf '[%s]' \"$@\"; " + shell_quote(prefix_ + "/bin/vellpaste") +
                       " \"${1:-default}\"; echo; } >> " + shell_quote(sb().scratch("term-calls")) +
                       "\n{ printf '\\033]52;c;c2VudA==\\007' > /dev/tty; } 2>/dev/null\nexit 0\n",
                   0755);
        return dir;
    }
    static constexpr char TERM_SENT[] = "\x1b]52;c;c2VudA==\a";
    std::string term_calls() { return exists(sb().scratch("term-calls")) ? read_file(sb().scratch("term-calls")) : ""; }

    int servers_ = 0;
};

}  // namespace

TEST_F(Integration, NeovimRegistersAreSlots) {
    if (!needs("nvim")) return;
    write_file(sb().scratch("init.lua"), "dofile('" + recipe("vellcopy.lua") + "')\n", 0644);
    const std::string nvim = "nvim --headless -u init.lua -i NONE ";
    round_trips(nvim,
                {
                    {"2,3y +", "two\nthree x\n"},        // linewise: one line end each
                    {"normal! 2G0\"+yiw", "two"},         // charwise: none added
                    {"normal! 3G0w\"*y$", "x"},           // the star register shares the slot
                    {"4y +", std::string("n\0l\n", 4)},  // a NUL byte stays one
                },
                {
                    {"L1\nL2\n", "normal! gg$\"+p", std::string("one\nL1\nL2\ntwo\nthree x\nn\0l\n", 26)},
                    // an empty last line is a line of its own
                    {"L1\n\n", "normal! gg$\"+p", std::string("one\nL1\n\ntwo\nthree x\nn\0l\n", 24)},
                    {std::string("a\0b", 3), "normal! gg$\"+p", std::string("onea\0b\ntwo\nthree x\nn\0l\n", 23)},
                });

    int status = 0;
    const std::string said =
        run(nvim + "-c 'let g:vellcopy_slot = \"nope\"' -c 'normal! \"+p' -c 'normal! \"+p' -c 'w! out' -c 'qa!' text",
            status);
    EXPECT_NE(status, 124) << "hung";
    EXPECT_EQ(read_file(sb().scratch("out")), read_file(sb().scratch("text")));
    expect_reported_once(said, "Die Ablage 'nope' ist nicht vorhanden");
}

TEST_F(Integration, VimYanksAndPutsThroughSlots) {
    if (!needs("vim")) return;
    write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
    const std::string vim = "vim -Nu vimrc -i NONE -es ";
    round_trips(vim,
                {
                    {"2,3VellYank", "two\nthree x\n"},
                    {"exe \"normal 2G0lvl\\\\vy\"", "wo"},        // the visual mapping, charwise
                    {"exe \"normal 1GVj\\\\vy\"", "one\ntwo\n"},  // and linewise
                    {"4VellYank", std::string("n\0l\n", 4)},
                },
                {
                    {"L1\nL2\n", "exe \"normal 1G\\\\vp\"", std::string("one\nL1\nL2\ntwo\nthree x\nn\0l\n", 26)},
                    {std::string("a\0b", 3), "normal 1G$\\vp", std::string("onea\0b\ntwo\nthree x\nn\0l\n", 23)},
                    {"top\n", "1 | VellPut!", std::string("top\none\ntwo\nthree x\nn\0l\n", 24)},
                });

    int status = 0;
    run(vim + "-c 'redir! > said' -c 'VellPut nope' -c 'redir END' -c 'w! out' -c 'qa!' text", status);
    EXPECT_NE(status, 124) << "hung";
    EXPECT_EQ(read_file(sb().scratch("out")), read_file(sb().scratch("text")));
    EXPECT_NE(read_file(sb().scratch("said")).find("paste: Die Ablage 'nope' ist nicht vorhanden"), std::string::npos)
        << read_file(sb().scratch("said"));
}

// The slot's text stays in memory: with the default 'shelltemp', system()
// would write it to files in Vim's temporary folder, usually on disk.
TEST_F(Integration, VimKeepsTheSlotOffTheDiskAndReachesTheTerminalWhenAsked) {
    if (!needs("vim")) return;
    write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
    const std::string tmp = sb().scratch("tmp");
    ::mkdir(tmp.c_str(), 0777);
    const bool traced = has_strace();
    const std::string vim = "env TMPDIR=" + shell_quote(tmp) +
                            (traced ? " strace -f -qq -o trace -e trace=open,openat,creat,mkdir,mkdirat" : "") +
                            " vim -Nu vimrc -i NONE -es ";
    // A CR before a line end, and a NUL before a composing character: both
    // are where reading and splitting lines goes wrong.
    const std::string odd("a\r\nb\0\xcc\x81" "c\r\n", 10);
    store(odd);
    write_file(sb().scratch("text"), "one\n", 0644);
    int status = 0;
    const std::string said = run(vim + "-c '1 | VellPut!' -c 'w! out' -c '1,2VellYank kept' -c 'qa!' text", status);
    EXPECT_EQ(status, 0) << said;
    EXPECT_EQ(read_file(sb().scratch("out")), odd + "one\n");
    EXPECT_EQ(read_file(sb().slot_path("kept")), odd);
    if (traced) {
        EXPECT_EQ(lines_naming(read_file(sb().scratch("trace")), tmp), "");
    }
    EXPECT_TRUE(list_dir(tmp).empty());

    const std::string with_stub = "env PATH=" + shell_quote(stub_vellterm()) + ":" + shell_quote(prefix_ + "/bin") +
                                  ":\"$PATH\" vim -Nu vimrc -i NONE -es ";
    run(with_stub + "-c '1VellYank' -c 'qa!' text", status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(term_calls(), "");
    run(with_stub + "-c 'let g:vellcopy_terminal = 1' -c '1VellYank' -c 'exe \"normal 1G0vl\\\\vy\"' -c 'qa!' text",
        status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(term_calls(), "[default]one\n\n[default]on\n");
    write_file(sb().scratch("term-fails"), "", 0644);
    run(with_stub + "-c 'let g:vellcopy_terminal = 1' -c 'redir! > said' -c '1VellYank' -c 'redir END' -c 'qa!' text",
        status);
    EXPECT_NE(read_file(sb().scratch("said")).find("term: kein Terminal (Attrappe)"), std::string::npos)
        << read_file(sb().scratch("said"));
}

TEST_F(Integration, TmuxCopyModeStoresTheSelectionAndPTypesTheSlot) {
    if (!needs("tmux")) return;
    const Nested tmux = nested_tmux("printf \"hello world\\nsecond line\\n\"; exec cat");
    const Terminal& outer = *tmux.outer;
    const std::string& inner = tmux.inner;
    outer.wait_for("second line");

    outer.keys("C-b [");        // copy mode
    outer.keys("g 0 Space e e");  // from the top: "hello world"
    outer.keys("Enter");          // the default copy key
    wait_until([&] { return exists(sb().slot_path("default")); });
    EXPECT_EQ(slot(), "hello world");

    outer.keys("C-b [");
    outer.keys("g j V Enter");  // the whole second line
    wait_until([&] { return slot() != "hello world"; });
    EXPECT_EQ(slot(), "second line\n");

    store("typed by P");
    outer.keys("C-b P");
    const std::string screen = outer.wait_for("typed by P");
    EXPECT_NE(screen.find("typed by P"), std::string::npos) << screen;

    ::unlink(sb().slot_path("default").c_str());
    outer.keys("C-b P");
    const std::string after = outer.wait_for("nicht vorhanden");
    EXPECT_NE(after.find("Die Ablage 'default' ist nicht vorhanden"), std::string::npos) << after;
    EXPECT_EQ(output_of(inner + "list-buffers -F '#{buffer_name}' 2>/dev/null").find("vellcopy"), std::string::npos);
}

// The outer terminal is a tmux too, which turns the OSC 52 it is sent into a
// buffer; the inner one is told that its terminal takes OSC 52. A pane's own
// OSC 52 is dropped: any text shown in a pane could set the clipboard.
TEST_F(Integration, TmuxCopiesAndVelltermReachTheOuterTerminalsClipboardAPaneDoesNot) {
    if (!needs("tmux")) return;
    write_file(sb().scratch("outer.conf"), "set -s set-clipboard on\n", 0644);
    const Nested tmux = nested_tmux("printf 'hello world\\n'; exec sh", "set -as terminal-features ',*:clipboard'\n",
                                    sb().scratch("outer.conf"));
    const Terminal& outer = *tmux.outer;
    const auto outer_clipboard = [&] { return outer.tmux("show-buffer"); };
    outer.wait_for("hello world");
    outer.keys("C-b [");
    outer.keys("g 0 Space e e");
    outer.keys("Enter");
    wait_until([&] { return slot() == "hello world"; });
    EXPECT_EQ(slot(), "hello world") << outer.screen();
    wait_until([&] { return outer_clipboard() == "hello world"; });
    EXPECT_EQ(outer_clipboard(), "hello world");

    // As a vellterm on a remote host sends it, seeing no $TMUX, and then as
    // a vellterm inside this tmux hands it over.
    outer.text("printf '\\033]52;c;%s\\a' \"$(printf 'from a pane' | base64)\"; "
               "printf 'through tmux' | tmux load-buffer -w -");
    outer.keys("Enter");
    wait_until([&] { return outer_clipboard() == "through tmux"; });
    EXPECT_EQ(outer_clipboard(), "through tmux");
    EXPECT_EQ(outer.tmux("list-buffers -F '#{buffer_sample}'").find("from a pane"), std::string::npos);
    EXPECT_EQ(output_of(tmux.inner + "list-buffers -F '#{buffer_sample}'").find("from a pane"), std::string::npos);
}

// A slot filled from an untrusted source must not run as a command when P
// types it: bash 5.2 and zsh 5.9 run what follows the end of a bracketed
// paste at once, with no Enter pressed.
TEST_F(Integration, TmuxPTypesNoControlBytesAndLinesStayOnePaste) {
    if (!needs("tmux")) return;
    struct Shell {
        const char* program;
        const char* start;
    };
    const Shell shells[] = {{"zsh", "zsh -f -i"}, {"bash", "bash --norc --noprofile -i"}};
    const std::string pwned = sb().scratch("pwned"), one = sb().scratch("one"), two = sb().scratch("two");
    for (const Shell& shell : shells) {
        if (!needs(shell.program)) continue;
        for (const std::string& file : {pwned, one, two}) ::unlink(file.c_str());
        const Nested tmux = nested_tmux(shell.start);
        const Terminal& outer = *tmux.outer;
        outer.text("PS1='$ '");
        outer.keys("Enter");

        store("true\x1b[201~;touch pwned\n");
        outer.keys("C-b P");
        const std::string refused = outer.wait_for("nicht eingefügt");
        EXPECT_NE(refused.find("vellcopy: Ablage 'default' nicht eingefügt: Steuerzeichen 0x1B an Offset 4."),
                  std::string::npos)
            << shell.program << "\n" << refused;
        outer.keys("q");  // the message stays until a key ends it, and takes that key
        // Anything typed before this would have run before it.
        outer.text("echo ran-$((6*7))");
        outer.keys("Enter");
        EXPECT_NE(outer.wait_for("ran-42").find("ran-42"), std::string::npos) << shell.program;
        EXPECT_FALSE(exists(pwned)) << shell.program;
        EXPECT_EQ(output_of(tmux.inner + "list-buffers -F '#{buffer_name}' 2>/dev/null").find("vellcopy"),
                  std::string::npos);

        // Lines are typed only after a yes: tmux cannot tell whether the
        // program asked for bracketed paste.
        store("touch one\ntouch two");
        outer.keys("C-b P");
        EXPECT_NE(outer.wait_for("(y/n)").find("2 Zeilen"), std::string::npos) << shell.program;
        outer.keys("y");
        const std::string pasted = outer.wait_for("touch two");
        EXPECT_NE(pasted.find("touch one"), std::string::npos) << shell.program << "\n" << pasted;
        ::usleep(500000);
        EXPECT_FALSE(exists(one) || exists(two)) << shell.program << ": ran before Enter";
        outer.keys("Enter");
        wait_until([&] { return exists(two); });
        EXPECT_TRUE(exists(one) && exists(two)) << shell.program << "\n" << outer.screen();
    }
}

TEST_F(Integration, ShellWidgetsCopyTheLineAndInsertTheSlot) {
    if (!needs("tmux")) return;
    for (const WidgetShell& shell : WIDGET_SHELLS) {
        if (!needs(shell.program)) continue;
        ::unlink(sb().slot_path("default").c_str());
        const Terminal terminal(sb().scratch(std::string(shell.program) + ".sock"), env_ + shell.start);
        terminal.text("PS1='$ '; source " + recipe(shell.recipe));
        terminal.keys("Enter");
        terminal.text("echo some  words");
        terminal.keys("C-x y");
        wait_until([&] { return exists(sb().slot_path("default")); });
        EXPECT_EQ(slot(), "echo some  words") << shell.program;

        terminal.keys("C-u");
        store("in serted");
        terminal.text("echo @");
        terminal.keys("C-x p");
        terminal.text("@");
        const std::string screen = terminal.wait_for("$ echo @in serted@");
        EXPECT_NE(screen.find("$ echo @in serted@"), std::string::npos) << shell.program << "\n" << screen;
        terminal.keys("Enter");
        const std::string ran = terminal.wait_for("\n@in serted@");
        EXPECT_NE(ran.find("\n@in serted@"), std::string::npos) << shell.program << "\n" << ran;

        ::unlink(sb().slot_path("default").c_str());
        terminal.keys("C-x p");
        const std::string missing = terminal.wait_for("nicht vorhanden");
        EXPECT_NE(missing.find("Die Ablage 'default' ist nicht vorhanden"), std::string::npos)
            << shell.program << "\n" << missing;
    }
}

TEST_F(Integration, ShellWidgetsReadTheSlotOnceAndReachTheTerminalWhenAsked) {
    if (!needs("tmux")) return;
    struct Shell {
        const char* program;
        std::string start;
        std::string recipe;
        bool reads_once;  // zsh asks again after a failure, only to show why
        // Empties a line of several lines, read in turn with what follows;
        // Ctrl-C is a signal, which can overtake the keys typed before it.
        const char* kill_buffer;
    };
    const Shell shells[] = {
        {"zsh", "zsh -f -i", "vellcopy.zsh", false, "C-x C-k"},
        {"bash", "bash --norc --noprofile -i", "vellcopy.bash", true, "C-a C-k"},
    };
    // Each run of vellpaste is logged, then it runs as usual.
    const std::string stub = stub_vellterm(), runs = sb().scratch("runs");
    ASSERT_EQ(::rename((stub + "/vellpaste").c_str(), (stub + "/vellpaste.real").c_str()), 0);
    write_file(stub + "/vellpaste",
               "#!/bin/sh\necho run >> " + shell_quote(runs) + "\nexec " + shell_quote(stub + "/vellpaste.real") +
                   " \"$@\"\n",
               0755);
    const auto reads = [&] {
        const std::string log = exists(runs) ? read_file(runs) : "";
        ::unlink(runs.c_str());
        return std::count(log.begin(), log.end(), '\n');
    };
    for (const Shell& shell : shells) {
        if (!needs(shell.program)) continue;
        ::unlink(sb().slot_path("default").c_str());
        for (const char* file : {"term-calls", "term-fails", "pwned"}) ::unlink(sb().scratch(file).c_str());
        const Terminal terminal(sb().scratch(std::string(shell.program) + "-once.sock"),
                                "cd " + shell_quote(sb().scratch("")) + " && " + env_ + shell.start);
        terminal.text("PS1='$ '; PATH=" + shell_quote(stub) + ":$PATH; source " + recipe(shell.recipe));
        terminal.keys("Enter");

        // Not asked for: vellterm is not run.
        terminal.text("echo first");
        terminal.keys("C-x y");
        wait_until([&] { return exists(sb().slot_path("default")); });
        EXPECT_EQ(slot(), "echo first") << shell.program;
        terminal.keys("C-u");
        terminal.text("VELLCOPY_TERMINAL=1");
        terminal.keys("Enter");
        terminal.text("echo second");
        terminal.keys("C-x y");
        wait_until([&] { return !term_calls().empty(); });
        EXPECT_EQ(term_calls(), "[default]echo second\n") << shell.program;
        write_file(sb().scratch("term-fails"), "", 0644);
        terminal.keys("C-x y");
        EXPECT_NE(terminal.wait_for("Attrappe").find("term: kein Terminal (Attrappe)"), std::string::npos)
            << shell.program << "\n" << terminal.screen();
        ::unlink(sb().scratch("term-fails").c_str());
        terminal.keys("C-u");
        terminal.text("VELLCOPY_TERMINAL=0; clear");
        terminal.keys("Enter");
        terminal.text("echo third");
        terminal.keys("C-x y");
        wait_until([&] { return slot() == "echo third"; });
        EXPECT_EQ(term_calls(), "[default]echo second\n") << shell.program;
        terminal.keys("C-u");
        reads();

        store("in serted\n");
        terminal.keys("C-x p");
        terminal.text("@");
        EXPECT_NE(terminal.wait_for("in serted").find("in serted"), std::string::npos) << shell.program;
        if (shell.reads_once) {
            EXPECT_EQ(reads(), 1) << shell.program;
        }
        terminal.keys(shell.kill_buffer);

        store(std::string("n\0l", 3));
        terminal.keys("C-x p");
        if (shell.reads_once) {
            EXPECT_NE(terminal.wait_for("NUL-Bytes").find("vellcopy: Die Ablage 'default' enthält NUL-Bytes"),
                      std::string::npos)
                << terminal.screen();
            EXPECT_EQ(reads(), 1);
        }
        terminal.keys(shell.kill_buffer);

        ::unlink(sb().slot_path("default").c_str());
        terminal.text("clear");
        terminal.keys("Enter");
        terminal.keys("C-x p");
        EXPECT_NE(terminal.wait_for("nicht vorhanden").find("Die Ablage 'default' ist nicht vorhanden"),
                  std::string::npos)
            << shell.program << "\n" << terminal.screen();
        if (shell.reads_once) {
            EXPECT_EQ(reads(), 1);
        }

        // Inserted, not typed: the line editor shows the ESC and runs nothing.
        store("true\x1b[201~;touch pwned\n");
        terminal.keys("C-x p");
        EXPECT_NE(terminal.wait_for("^[[201~").find("true^[[201~;touch pwned"), std::string::npos)
            << shell.program << "\n" << terminal.screen();
        terminal.keys(shell.kill_buffer);
        terminal.text("echo ran-$((6*7))");
        terminal.keys("Enter");
        EXPECT_NE(terminal.wait_for("ran-42").find("ran-42"), std::string::npos) << shell.program;
        EXPECT_FALSE(exists(sb().scratch("pwned"))) << shell.program;
    }
}

TEST_F(Integration, EmacsKillsAndYanksMeetTheSlot) {
    if (!needs("emacs")) return;
    write_file(sb().scratch("init.el"), "(load \"" + recipe("vellcopy.el") + "\")\n(vellcopy-mode 1)\n", 0644);
    const std::string emacs = "emacs --batch -Q -l init.el --eval ";
    int status = 0;
    run(emacs + shell_quote("(kill-new \"two\\nlines\")"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slot(), "two\nlines");

    store("from the shell\n\xff\xfe bytes");
    const std::string yanked =
        run(emacs + shell_quote("(let ((coding-system-for-write 'utf-8-unix))"
                                "  (write-region (current-kill 0) nil \"yanked\"))"),
            status);
    EXPECT_EQ(status, 0) << yanked;
    EXPECT_EQ(read_file(sb().scratch("yanked")), "from the shell\n\xff\xfe bytes");

    const std::string said = run(emacs + shell_quote("(progn (kill-new \"kept\") (setq vellcopy-slot \"nope\")"
                                                     "  (princ (format \"[%s][%s]\" (current-kill 0) (current-kill 0))))"),
                                 status);
    EXPECT_NE(status, 124) << "hung";
    EXPECT_NE(said.find("[kept][kept]"), std::string::npos) << said;
    expect_reported_once(said, "Die Ablage 'nope' ist nicht vorhanden");
}

TEST_F(Integration, EmacsModeTogglesBackKillsStayOffTheDiskAndReachTheTerminalWhenAsked) {
    if (!needs("emacs")) return;
    const std::string emacs = "emacs --batch -Q -l " + shell_quote(recipe("vellcopy.el")) + " --eval ";
    int status = 0;
    // call-process-region would write each kill to a temporary file first.
    const std::string tmp = sb().scratch("tmp");
    ::mkdir(tmp.c_str(), 0777);
    const bool traced = has_strace();
    const std::string said_traced =
        run("env TMPDIR=" + shell_quote(tmp) + (traced ? " strace -f -qq -o trace -e trace=open,openat,creat " : " ") +
                emacs + shell_quote("(progn (vellcopy-mode 1) (kill-new \"kept in memory\") (princ (current-kill 0)))"),
            status);
    EXPECT_EQ(status, 0) << said_traced;
    EXPECT_EQ(slot(), "kept in memory");
    if (traced) {
        EXPECT_EQ(lines_naming(read_file(sb().scratch("trace")), tmp), "");
    }

    // On twice keeps the functions that were there before, not its own.
    const std::string kept = "(princ (format \"[%s %s]\" (eq interprogram-cut-function cut)"
                             "              (eq interprogram-paste-function paste)))";
    const std::string toggled = run(emacs + shell_quote("(let ((cut interprogram-cut-function)"
                                                        "      (paste interprogram-paste-function))"
                                                        "  (vellcopy-mode 1) (vellcopy-mode 1) (vellcopy-mode -1)" +
                                                        kept +
                                                        "  (vellcopy-mode 1) (vellcopy-mode -1) (vellcopy-mode -1)" +
                                                        kept + ")"),
                                    status);
    EXPECT_EQ(status, 0) << toggled;
    EXPECT_NE(toggled.find("[t t][t t]"), std::string::npos) << toggled;

    const std::string with_stub = "env PATH=" + shell_quote(stub_vellterm()) + ":" + shell_quote(prefix_ + "/bin") +
                                  ":\"$PATH\" " + emacs;
    run(with_stub + shell_quote("(progn (vellcopy-mode 1) (kill-new \"not asked\"))"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slot(), "not asked");
    EXPECT_EQ(term_calls(), "");
    // Emacs's programs cannot reach its terminal themselves: what vellterm
    // writes to its own comes out on Emacs's, here standard output.
    const std::string asked = "(progn (vellcopy-mode 1) (setq vellcopy-terminal t) ";
    const std::string relayed = run(with_stub + shell_quote(asked + "(kill-new \"asked\"))"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(term_calls(), "[default]asked\n");
    EXPECT_NE(relayed.find(TERM_SENT), std::string::npos) << relayed;
    write_file(sb().scratch("term-fails"), "", 0644);
    const std::string said = run(with_stub + shell_quote(asked + "(kill-new \"stored\"))"), status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(slot(), "stored");
    EXPECT_NE(said.find("term: kein Terminal (Attrappe)"), std::string::npos) << said;
}

// After `set -o vi` or `bindkey -v`, loaded before or after, the keys work
// in vi's insert and command modes alike; the prompt tells the mode, so
// each key waits until the line editor has taken the one before.
TEST_F(Integration, ShellWidgetsWorkInViInsertAndCommandModes) {
    if (!needs("tmux")) return;
    struct Shell {
        const char* program;
        std::string start;
        std::string setup;
    };
    const std::string zsh_modes = "zle-keymap-select() { [[ $KEYMAP == vicmd ]] && PS1='(cmd)$ ' || PS1='(ins)$ '; "
                                  "zle reset-prompt; }; zle -N zle-keymap-select; PS1='(ins)$ '";
    const Shell shells[] = {
        {"zsh", "zsh -f -i", "source " + recipe("vellcopy.zsh") + "; bindkey -v; " + zsh_modes},
        {"bash", "bash --norc --noprofile -i",
         "PS1='$ '; source " + recipe("vellcopy.bash") + "; set -o vi; bind 'set show-mode-in-prompt on'"},
        {"bash", "bash --norc --noprofile -i",
         "PS1='$ '; set -o vi; bind 'set show-mode-in-prompt on'; source " + recipe("vellcopy.bash")},
    };
    for (const Shell& shell : shells) {
        if (!needs(shell.program)) continue;
        ::unlink(sb().slot_path("default").c_str());
        const Terminal terminal(sb().scratch(std::string(shell.program) + "-vi.sock"), env_ + shell.start);
        terminal.text(shell.setup + "; clear");
        terminal.keys("Enter");
        // Keys typed before the shell reads its line again may reach it
        // before the modes are set.
        wait_until([&] { return terminal.screen().starts_with("(ins)$"); });
        const std::string context = shell.setup + "\n";

        terminal.text("echo in insert");
        terminal.keys("C-x y");
        wait_until([&] { return exists(sb().slot_path("default")); });
        EXPECT_EQ(slot(), "echo in insert") << context << terminal.screen();
        terminal.keys("Enter");

        store("X");
        terminal.text("echo @@");
        terminal.keys("Escape");
        // In command mode the cursor stands on the last character.
        EXPECT_NE(terminal.wait_for("(cmd)$ echo @@").find("(cmd)$ echo @@"), std::string::npos)
            << context << terminal.screen();
        terminal.keys("C-x p");
        EXPECT_NE(terminal.wait_for("(cmd)$ echo @X@").find("(cmd)$ echo @X@"), std::string::npos)
            << context << terminal.screen();
        terminal.keys("C-x y");
        wait_until([&] { return slot() == "echo @X@"; });
        EXPECT_EQ(slot(), "echo @X@") << context << terminal.screen();
        terminal.keys("Enter");
        EXPECT_NE(terminal.wait_for("\n@X@").find("\n@X@"), std::string::npos) << context << terminal.screen();

        store("Y");
        terminal.text("echo @");
        terminal.keys("C-x p");
        terminal.text("@");
        terminal.keys("Enter");
        EXPECT_NE(terminal.wait_for("\n@Y@").find("\n@Y@"), std::string::npos) << context << terminal.screen();
    }
}

// fish, loaded from config.fish as a user loads it, in the real fish: the
// same two keys as in bash and zsh, in the default bindings and in vi mode.
TEST_F(Integration, FishBindingsCopyTheLineAndInsertTheSlotExactly) {
    if (!needs("tmux") || !needs("fish")) return;
    const std::string config = sb().scratch("config"), stub = stub_vellterm();
    ::mkdir(config.c_str(), 0755);
    ::mkdir((config + "/fish").c_str(), 0755);
    write_file(config + "/fish/config.fish",
               "set -g fish_greeting\nfunction fish_prompt; echo '$ '; end\nset -gx PATH " + shell_quote(stub) +
                   " $PATH\nsource " + recipe("vellcopy.fish") + "\n",
               0644);
    const auto start = [&](const std::string& name) {
        return std::make_unique<Terminal>(sb().scratch(name + ".sock"), "cd " + shell_quote(sb().scratch("")) +
                                                                             " && " + env_ + "XDG_CONFIG_HOME=" +
                                                                             shell_quote(config) + " fish -i");
    };
    const auto terminal_ptr = start("fish");
    const Terminal& terminal = *terminal_ptr;
    terminal.wait_for("$");

    terminal.text("echo some  words");
    terminal.keys("C-x y");
    const std::string said = terminal.wait_for("gespeichert");
    EXPECT_EQ(slot(), "echo some  words");
    EXPECT_NE(said.find("vellcopy: Befehlszeile in der Ablage 'default' gespeichert"), std::string::npos) << said;
    EXPECT_EQ(term_calls(), "");
    // A line of several lines keeps its inner line ends, and gains none.
    terminal.keys("C-u");
    terminal.text("echo two");
    terminal.keys("M-Enter");
    terminal.text("echo lines");
    terminal.keys("C-x y");
    wait_until([&] { return slot() == "echo two\necho lines"; });
    EXPECT_EQ(slot(), "echo two\necho lines") << terminal.screen();
    // Ctrl-C is a signal, which can overtake the keys typed before it.
    terminal.keys("Enter");

    terminal.text("set -gx VELLCOPY_TERMINAL 1; clear");
    terminal.keys("Enter");
    terminal.text("echo sent");
    terminal.keys("C-x y");
    EXPECT_NE(terminal.wait_for("gesendet").find("gespeichert und ans Terminal gesendet"), std::string::npos)
        << terminal.screen();
    EXPECT_EQ(term_calls(), "[default]echo sent\n");
    write_file(sb().scratch("term-fails"), "", 0644);
    terminal.keys("C-x y");
    EXPECT_NE(terminal.wait_for("Attrappe").find("term: kein Terminal (Attrappe)"), std::string::npos)
        << terminal.screen();
    terminal.keys("C-u");
    terminal.text("set -e VELLCOPY_TERMINAL; clear");
    terminal.keys("Enter");

    // Trailing line ends stay; nothing runs before Enter.
    store("touch one\n\n");
    terminal.text("echo @; ");
    terminal.keys("C-x p");
    terminal.text("echo @end");
    terminal.wait_for("@end");
    ::usleep(500000);
    EXPECT_FALSE(exists(sb().scratch("one"))) << "ran before Enter\n" << terminal.screen();
    terminal.keys("C-x y");
    wait_until([&] { return slot() != "touch one\n\n"; });
    EXPECT_EQ(slot(), "echo @; touch one\n\necho @end") << terminal.screen();
    terminal.keys("Enter");
    wait_until([&] { return exists(sb().scratch("one")); });
    EXPECT_TRUE(exists(sb().scratch("one"))) << terminal.screen();

    struct Refusal {
        std::string bytes;
        const char* message;
    };
    const Refusal refusals[] = {
        {std::string("n\0l", 3), "enthält NUL-Bytes, die eine Befehlszeile nicht aufnehmen kann"},
        {"true\x1b[201~;touch pwned\n", "enthält an Byte 4 das Steuerzeichen U+001B"},
        {"x\rtouch pwned", "enthält an Byte 1 das Steuerzeichen U+000D"},
        {"\xc3\xa9 \xc2\x9b" "31m", "enthält an Byte 3 das Steuerzeichen U+009B"},
        {"ab\x9b" "31m", "enthält an Byte 2 das Steuerzeichen 0x9B"},
        // An overlong form and a surrogate are held as bytes, refused as
        // such; a code point above U+10FFFF is one character to fish.
        {"A\xe0\x80\x9b" "31mB", "enthält an Byte 2 das Steuerzeichen 0x80"},
        {"-\xed\xa0\x9b", "enthält an Byte 3 das Steuerzeichen 0x9B"},
        {"ok \xf4\x90\x80\x80 \x9b", "enthält an Byte 3 kein gültiges UTF-8 (0xF4 0x90)"},
    };
    for (const Refusal& refusal : refusals) {
        terminal.text("clear");
        terminal.keys("Enter");
        store(refusal.bytes);
        terminal.text("echo @");
        terminal.keys("C-x p");
        const std::string refused = terminal.wait_for("eingefügt.");
        EXPECT_NE(refused.find(std::string("vellcopy: Die Ablage 'default' ") + refusal.message + "; nichts eingefügt."),
                  std::string::npos)
            << refused;
        terminal.keys("C-x y");
        wait_until([&] { return slot() == "echo @"; });
        EXPECT_EQ(slot(), "echo @") << refusal.message;
        terminal.keys("C-u");
    }
    EXPECT_FALSE(exists(sb().scratch("pwned")));

    ::unlink(sb().slot_path("default").c_str());
    terminal.keys("C-x p");
    EXPECT_NE(terminal.wait_for("nicht vorhanden").find("Die Ablage 'default' ist nicht vorhanden"),
              std::string::npos)
        << terminal.screen();

    // vi mode, turned on after the recipe was loaded; the mode shows as
    // [I] or [N] before the prompt.
    const auto vi_ptr = start("fish-vi");
    const Terminal& vi = *vi_ptr;
    vi.wait_for("$");
    vi.text("fish_vi_key_bindings; clear");
    vi.keys("Enter");
    vi.wait_for("[I] $");
    vi.text("echo in insert");
    vi.keys("C-x y");
    wait_until([&] { return exists(sb().slot_path("default")); });
    EXPECT_EQ(slot(), "echo in insert") << vi.screen();
    vi.keys("Enter");
    store("X");
    vi.text("echo @@");
    vi.keys("Escape");
    EXPECT_NE(vi.wait_for("[N] $ echo @@").find("[N] $ echo @@"), std::string::npos) << vi.screen();
    vi.keys("C-x p");
    EXPECT_NE(vi.wait_for("[N] $ echo @X@").find("[N] $ echo @X@"), std::string::npos) << vi.screen();
    vi.keys("C-x y");
    wait_until([&] { return slot() == "echo @X@"; });
    EXPECT_EQ(slot(), "echo @X@") << vi.screen();
    vi.keys("Enter");
    EXPECT_NE(vi.wait_for("\n@X@").find("\n@X@"), std::string::npos) << vi.screen();
}

// A slot of any size may arrive from another host. Ctrl-X p refuses more
// than 1 MiB at once, with one line, long before a 64 MiB read would end;
// 1 MiB is still inserted whole.
TEST_F(Integration, ShellsRefuseMoreThanAMebibyteAtOnce) {
    if (!needs("tmux")) return;
    const std::string config = sb().scratch("config");
    ::mkdir(config.c_str(), 0755);
    ::mkdir((config + "/fish").c_str(), 0755);
    write_file(config + "/fish/config.fish",
               "set -g fish_greeting\nfunction fish_prompt; echo '$ '; end\nsource " + recipe("vellcopy.fish") + "\n",
               0644);
    const WidgetShell shells[] = {
        WIDGET_SHELLS[0],
        WIDGET_SHELLS[1],
        {"fish", "env XDG_CONFIG_HOME=" + shell_quote(config) + " fish -i", ""},
    };
    const std::string said = "vellcopy: Die Ablage 'default' ist größer als 1048576 Bytes; nichts eingefügt.";
    const std::string most(1 << 20, 'c');
    for (const WidgetShell& shell : shells) {
        if (!needs(shell.program)) continue;
        const Terminal terminal(sb().scratch(std::string(shell.program) + "-big.sock"),
                                "cd " + shell_quote(sb().scratch("")) + " && " + env_ + shell.start);
        if (!shell.recipe.empty()) {
            terminal.text("PS1='$ '; source " + recipe(shell.recipe) + "; clear");
            terminal.keys("Enter");
        }
        terminal.wait_for("$");
        store(std::string(64 << 20, 'a'));
        terminal.text("echo @");
        const auto start = std::chrono::steady_clock::now();
        terminal.keys("C-x p");
        const std::string screen = terminal.wait_for(said);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(screen.find(said), std::string::npos) << shell.program << "\n" << screen;
        EXPECT_LT(took, std::chrono::seconds(5))
            << shell.program << ": refused only after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        terminal.keys("C-x y");
        wait_until([&] { return slot() == "echo @"; });
        EXPECT_EQ(slot(), "echo @") << shell.program;

        store(most);
        terminal.keys("C-x p");
        if (std::string(shell.program) == "bash") {
            // readline takes minutes to draw a line of 1 MiB, and reads no
            // key meanwhile: the screen fills with the slot's text.
            const std::string row(120, 'c');
            const std::string drawn = terminal.wait_for(row);
            EXPECT_NE(drawn.find(row), std::string::npos) << drawn.size() << " bytes on the screen";
            EXPECT_EQ(drawn.find("größer als"), std::string::npos) << "refused";
            continue;
        }
        terminal.keys("C-x y");
        for (int i = 0; i < 300 && slot().size() != most.size() + 6; ++i) ::usleep(100000);
        EXPECT_TRUE(slot() == "echo @" + most) << shell.program << ": " << slot().size() << " bytes";
    }
}

// readline writes C1 controls to the terminal as they are, where they are
// invisible or start a command to it; bash refuses them, wherever they
// stand, and inserts any other text, UTF-8 or a legacy 8-bit encoding.
TEST_F(Integration, BashRefusesC1ControlsOnInsertAndSaysWhere) {
    if (!needs("tmux") || !needs("bash")) return;
    const Terminal terminal(sb().scratch("bash-c1.sock"), env_ + "bash --norc --noprofile -i");
    terminal.text("PS1='$ '; source " + recipe("vellcopy.bash"));
    terminal.keys("Enter");
    struct Case {
        std::string bytes;
        const char* said;
    };
    const Case refused[] = {
        {"ab\xc2\x9b" "31m", "an Byte 2 das Steuerzeichen U+009B"},
        {"\xc3\xa9\xc2\x9d" "0;x\a", "an Byte 2 das Steuerzeichen U+009D"},
        {"ok\x9b" "31m", "an Byte 2 das Steuerzeichen 0x9B"},
        {"\xe2\x82\xac \x85", "an Byte 4 das Steuerzeichen 0x85"},
        // Forms that readline would take as one character, C1 byte and all.
        {"A\xe0\x80\x9b" "31mB", "an Byte 1 kein gültiges UTF-8 (0xE0 0x80)"},   // overlong
        {"-\xed\xa0\x9b", "an Byte 1 kein gültiges UTF-8 (0xED 0xA0)"},          // a surrogate
        {"\xf4\x90\x80\x80", "an Byte 0 kein gültiges UTF-8 (0xF4 0x90)"},      // above U+10FFFF
        {"ok \xc0\xaf", "an Byte 3 kein gültiges UTF-8 (0xC0 0xAF)"},             // overlong
    };
    for (const Case& c : refused) {
        terminal.text("clear");
        terminal.keys("Enter");
        store(c.bytes);
        terminal.text("echo @");
        terminal.keys("C-x p");
        const std::string screen = terminal.wait_for("eingefügt");
        EXPECT_NE(screen.find(std::string("vellcopy: Die Ablage 'default' enthält ") + c.said + "; nichts eingefügt."),
                  std::string::npos)
            << c.said << "\n" << screen;
        terminal.keys("C-x y");
        wait_until([&] { return slot() == "echo @"; });
        EXPECT_EQ(slot(), "echo @") << c.said;
        terminal.keys("C-u");
    }
    // A lone byte A0-FF is Latin-1 text, not a control; UTF-8 that holds
    // the bytes 80-9F inside its sequences stays as it is.
    store("caf\xc3\xa9 \xe2\x82\xac \xe9");
    terminal.text("echo @");
    terminal.keys("C-x p");
    terminal.keys("C-x y");
    wait_until([&] { return slot() != "caf\xc3\xa9 \xe2\x82\xac \xe9"; });
    EXPECT_EQ(slot(), "echo @caf\xc3\xa9 \xe2\x82\xac \xe9") << terminal.screen();
}

// Each recipe says in one line what it stored, and names the slot.
TEST_F(Integration, EveryRecipeSaysWhatItStored) {
    const std::string stub = stub_vellterm();
    const std::string with_stub = "env PATH=" + shell_quote(stub) + ":" + shell_quote(prefix_ + "/bin") + ":\"$PATH\" ";
    if (needs("tmux")) {
        for (const WidgetShell& shell : WIDGET_SHELLS) {
            if (!needs(shell.program)) continue;
            const Terminal terminal(sb().scratch(std::string(shell.program) + "-said.sock"), env_ + shell.start);
            terminal.text("PS1='$ '; PATH=" + shell_quote(stub) + ":$PATH; source " + recipe(shell.recipe) + "; clear");
            terminal.keys("Enter");
            terminal.text("echo one");
            terminal.keys("C-x y");
            EXPECT_NE(terminal.wait_for("gespeichert")
                          .find("vellcopy: Befehlszeile in der Ablage 'default' gespeichert"),
                      std::string::npos)
                << shell.program << "\n" << terminal.screen();
            terminal.keys("C-u");
            terminal.text("VELLCOPY_SLOT=notes VELLCOPY_TERMINAL=1; clear");
            terminal.keys("Enter");
            terminal.text("echo two");
            terminal.keys("C-x y");
            EXPECT_NE(terminal.wait_for("gesendet")
                          .find("vellcopy: Befehlszeile in der Ablage 'notes' gespeichert und ans Terminal gesendet"),
                      std::string::npos)
                << shell.program << "\n" << terminal.screen();
            EXPECT_EQ(read_file(sb().slot_path("notes")), "echo two") << shell.program;
        }
    }
    if (needs("vim")) {
        write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
        write_file(sb().scratch("text"), "one\ntwo\nthree\n", 0644);
        int status = 0;
        const std::string vim = with_stub + "vim -Nu vimrc -i NONE -es -c 'redir! > said' ";
        run(vim + "-c '2,3VellYank' -c '1VellYank notes' -c 'exe \"normal 2G0lvl\\\\vy\"' "
                  "-c 'let g:vellcopy_terminal = 1' -c '1VellYank' -c 'redir END' -c 'qa!' text",
            status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(read_file(sb().scratch("said")),
                  "\nvellcopy: 2 Zeilen in der Ablage 'default' gespeichert"
                  "\nvellcopy: 1 Zeile in der Ablage 'notes' gespeichert"
                  "\nvellcopy: 2 Zeichen in der Ablage 'default' gespeichert"
                  "\nvellcopy: 1 Zeile in der Ablage 'default' gespeichert und ans Terminal gesendet");
    }
    // On a screen the line stays, and asks for no Enter: a yank of several
    // lines has a line of the editor's own too.
    if (needs("tmux")) {
        write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
        write_file(sb().scratch("init.lua"), "dofile('" + recipe("vellcopy.lua") + "')\n", 0644);
        write_file(sb().scratch("lines"), "one\ntwo\nthree\nfour\nfive\n", 0644);
        struct Editor {
            const char* program;
            const char* start;
            const char* keys;
        };
        const Editor editors[] = {
            {"vim", "vim -Nu vimrc -i NONE lines", "V j j j \\\\ v y"},
            {"nvim", "nvim -u init.lua -i NONE lines", "V j j j '\"' + y"},
        };
        for (const Editor& editor : editors) {
            if (!needs(editor.program)) continue;
            const Terminal terminal(sb().scratch(std::string(editor.program) + "-said.sock"),
                                    "cd " + shell_quote(sb().scratch("")) + " && " + env_ + editor.start);
            terminal.wait_for("lines");
            terminal.keys(editor.keys);
            const std::string screen = terminal.wait_for("gespeichert");
            EXPECT_NE(screen.find("vellcopy: 4 Zeilen in der Ablage 'default' gespeichert"), std::string::npos)
                << editor.program << "\n" << screen;
            EXPECT_EQ(screen.find("ENTER"), std::string::npos) << editor.program << "\n" << screen;
            EXPECT_EQ(slot(), "one\ntwo\nthree\nfour\n") << editor.program;
        }
    }
    if (needs("nvim")) {
        write_file(sb().scratch("init.lua"), "dofile('" + recipe("vellcopy.lua") + "')\n", 0644);
        write_file(sb().scratch("text"), "one\ntwo\nthree\n", 0644);
        int status = 0;
        // Without a screen, Neovim writes the messages to standard error,
        // not always with a line end between them.
        const std::string said = run("nvim --headless -u init.lua -i NONE -c '2,3y +' -c 'normal! 2G0\"+yiw' "
                                     "-c 'let g:vellcopy_slot = \"notes\"' -c '1y +' -c 'qa!' text",
                                     status);
        EXPECT_EQ(status, 0) << said;
        for (const char* line : {"vellcopy: 2 Zeilen in der Ablage 'default' gespeichert",
                                 "vellcopy: 3 Zeichen in der Ablage 'default' gespeichert",
                                 "vellcopy: 1 Zeile in der Ablage 'notes' gespeichert"}) {
            EXPECT_NE(said.find(line), std::string::npos) << said;
        }
    }
    if (needs("emacs")) {
        const std::string emacs = with_stub + "emacs --batch -Q -l " +
                                  shell_quote(recipe("vellcopy.el")) + " --eval ";
        int status = 0;
        std::string said = run(emacs + shell_quote("(progn (vellcopy-mode 1) (kill-new \"two\\nlines\")"
                                                   "  (setq vellcopy-terminal t) (kill-new \"\u00e9\"))"),
                               status);
        EXPECT_EQ(status, 0) << said;
        EXPECT_NE(said.find("vellcopy: 9 Zeichen in der Ablage 'default' gespeichert\n"), std::string::npos) << said;
        EXPECT_NE(said.find("vellcopy: 1 Zeichen in der Ablage 'default' gespeichert und ans Terminal gesendet\n"),
                  std::string::npos)
            << said;
        // When vellterm fails, its line is the one that stays.
        write_file(sb().scratch("term-fails"), "", 0644);
        said = run(emacs + shell_quote("(progn (vellcopy-mode 1) (setq vellcopy-terminal t) (kill-new \"x\"))"),
                   status);
        EXPECT_NE(said.find("term: kein Terminal (Attrappe)"), std::string::npos) << said;
        EXPECT_EQ(said.find("gespeichert"), std::string::npos) << said;
    }
}

// A graphical Emacs keeps the desktop's clipboard with the mode on, while a
// terminal frame of the same Emacs (emacsclient -t) uses the slot: decided
// at each kill and yank by the frame. Everything runs as an unprivileged
// user. Each program that speaks X gets a network namespace of its own, so
// it finds the case's Xvfb by its socket file in a tmpfs of the case's
// mount namespace, and never reaches a display of the machine through an
// abstract socket.
TEST_F(Integration, EmacsGraphicalFramesKeepTheDesktopClipboardTerminalFramesUseTheSlot) {
    for (const char* tool : {"emacs", "emacsclient", "Xvfb", "xclip", "tmux", "setpriv", "unshare"}) {
        if (!needs(tool)) return;
    }
    if (!can_switch_uid()) return;
    // Made with the mode every X server expects, for the cases that use
    // the machine's own folder as it is.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    ASSERT_EQ(::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777"), 0) << std::strerror(errno);
    struct Unmount {
        ~Unmount() {
            ::umount2("/tmp/.X11-unix", MNT_DETACH);
            ::umount2(KEYMAP_FOLDER, MNT_DETACH);
        }
    } unmount;
    ASSERT_EQ(private_keymap_folder(), "");
    sb().make_runtime_dir(OTHER_UID);
    const std::string home = sb().scratch("home"), sockets = sb().scratch("emacs-server");
    for (const std::string& dir : {home, sockets}) {
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chown(dir.c_str(), OTHER_UID, OTHER_UID), 0);
    }
    const std::string user = "setpriv --reuid=" + std::to_string(OTHER_UID) + " --regid=" + std::to_string(OTHER_UID) +
                             " --clear-groups env HOME=" + shell_quote(home) + " XDG_RUNTIME_DIR=" +
                             shell_quote(sb().runtime_dir(OTHER_UID)) + " PATH=" + shell_quote(prefix_ + "/bin") +
                             ":\"$PATH\" ";
    // Started in the background, each as a child of the case's own that
    // execs the program itself, and ended with the case.
    struct Children {
        std::vector<pid_t> pids;
        // A program still busy with its display when it is told to end
        // must not hold the case up until its time-out.
        ~Children() {
            for (const pid_t pid : pids) ::kill(pid, SIGTERM);
            for (const pid_t pid : pids) {
                bool ended = false;
                for (int tries = 0; tries < 150 && !ended; ++tries) {
                    ended = ::waitpid(pid, nullptr, WNOHANG) != 0;
                    if (!ended) ::usleep(20000);
                }
                if (!ended) {
                    ::kill(pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                }
            }
        }
    } children;
    const auto background = [&](const std::string& name, const std::string& command) {
        const std::string script = "cd " + shell_quote(sb().scratch("")) + " && exec " + command + " >" +
                                   shell_quote(sb().scratch(name + ".log")) + " 2>&1";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.pids.push_back(pid);
    };
    const std::string number = sb().scratch("display");
    background("xvfb", "unshare --net " + user +
                           "sh -c 'exec Xvfb -displayfd 3 -nolisten tcp -nolisten local -noreset 3>" + number + "'");
    wait_until([&] { return exists(number) && read_file(number).find('\n') != std::string::npos; });
    ASSERT_TRUE(exists(number)) << read_file(sb().scratch("xvfb.log"));
    const std::string display = read_file(number).substr(0, read_file(number).find('\n'));
    const std::string x = "unshare --net " + user + "DISPLAY=:" + display + " ";
    const auto clipboard = [&] {
        return output_of("cd / && " + x + "timeout 5 xclip -o -selection clipboard 2>/dev/null");
    };
    // xclip stays as the owner until another program takes the clipboard.
    int offers = 0;
    const auto offer = [&](const std::string& text) {
        const std::string file = sb().scratch("offer" + std::to_string(++offers));
        write_file(file, text, 0644);
        background("xclip" + std::to_string(offers), x + "xclip -quiet -i -selection clipboard " + shell_quote(file));
        wait_until([&] { return clipboard() == text; });
    };
    const std::string slot_file = sb().store_dir(OTHER_UID) + "/default";

    write_file(sb().scratch("init.el"),
               "(load \"" + recipe("vellcopy.el") + "\")\n(vellcopy-mode 1)\n(setq server-socket-dir \"" + sockets +
                   "\")\n(server-start)\n",
               0644);
    offer("from the desktop");
    background("emacs", x + "emacs -Q -l init.el");
    const std::string server = sockets + "/server";
    wait_until([&] { return exists(server); });
    ASSERT_TRUE(exists(server)) << read_file(sb().scratch("emacs.log"));
    const auto in_gui = [&](const std::string& form) {
        const std::string in_frame = "(with-selected-frame (car (filtered-frame-list #'display-graphic-p)) " + form + ")";
        return output_of("cd / && " + user + "timeout 10 emacsclient -s " + shell_quote(server) + " --eval " +
                         shell_quote(in_frame) + " 2>&1");
    };
    EXPECT_EQ(in_gui("(current-kill 0)"), "\"from the desktop\"\n");
    EXPECT_EQ(in_gui("(progn (kill-new \"from the GUI\") t)"), "t\n");
    wait_until([&] { return clipboard() == "from the GUI"; });
    EXPECT_EQ(clipboard(), "from the GUI");
    EXPECT_FALSE(exists(slot_file));

    // The terminal must be the user's for Emacs to open it.
    const Terminal tty(sb().scratch("emacs-tty.sock"), "chown " + std::to_string(OTHER_UID) + " \"$(tty)\" && " + user +
                                                           "TERM=\"$TERM\" emacsclient -t -s " + shell_quote(server));
    tty.wait_for("scratch");
    tty.text("from the terminal frame");
    tty.keys("C-a C-k");
    wait_until([&] { return exists(slot_file); });
    EXPECT_EQ(exists(slot_file) ? read_file(slot_file) : "", "from the terminal frame") << tty.screen();
    EXPECT_NE(tty.wait_for("gespeichert").find("vellcopy: 23 Zeichen in der Ablage 'default' gespeichert"),
              std::string::npos)
        << tty.screen();
    EXPECT_EQ(clipboard(), "from the GUI");

    write_file(sb().scratch("input"), "typed in a shell", 0644);
    output_of("cd " + shell_quote(sb().scratch("")) + " && " + user + "vellcopy < input");
    tty.keys("C-y");
    EXPECT_NE(tty.wait_for("typed in a shell").find("typed in a shell"), std::string::npos) << tty.screen();

    offer("new on the desktop");
    EXPECT_EQ(in_gui("(current-kill 0)"), "\"new on the desktop\"\n");
    EXPECT_EQ(read_file(slot_file), "typed in a shell");
}

// Emacs on a terminal, as a user starts it, with a desktop's DISPLAY in its
// environment: no graphical frame, so kills and yanks go through the slot.
TEST_F(Integration, EmacsOnATerminalKillsAndYanksThroughTheSlot) {
    if (!needs("emacs") || !needs("tmux")) return;
    write_file(sb().scratch("init.el"), "(load \"" + recipe("vellcopy.el") + "\")\n(vellcopy-mode 1)\n", 0644);
    const Terminal tty(sb().scratch("emacs-nw.sock"), "cd " + shell_quote(sb().scratch("")) + " && " + env_ +
                                                          "DISPLAY=:99 emacs -nw -Q -l init.el");
    tty.wait_for("scratch");
    tty.text("killed in a terminal");
    tty.keys("C-a C-k");
    wait_until([&] { return exists(sb().slot_path("default")); });
    EXPECT_EQ(exists(sb().slot_path("default")) ? slot() : "", "killed in a terminal") << tty.screen();
    EXPECT_NE(tty.wait_for("gespeichert").find("vellcopy: 20 Zeichen in der Ablage 'default' gespeichert"),
              std::string::npos)
        << tty.screen();
    store("stored by a shell");
    tty.keys("C-y");
    EXPECT_NE(tty.wait_for("stored by a shell").find("stored by a shell"), std::string::npos) << tty.screen();
}

// Started from a desktop launcher, a login over ssh or a tmux server, a
// shell may lack the install's bin/ on PATH: the installed recipes reach
// its programs all the same. With the programs gone, each failure is one
// line naming the program, never a line that says it stored. A slot that
// is a named pipe is refused at once rather than waited on.
TEST_F(Integration, ShellRecipesReachTheirProgramsAndSayWhenTheyCannot) {
    if (!needs("tmux")) return;
    struct Shell {
        const char* program;
        std::string start;
        std::string recipe;
        const char* kill_buffer;
    };
    const Shell shells[] = {
        {"bash", "bash --norc --noprofile -i", "vellcopy.bash", "C-a C-k"},
        {"zsh", "zsh -f -i", "vellcopy.zsh", "C-x C-k"},
        {"fish", "fish --no-config -i", "vellcopy.fish", "C-a C-k"},
    };
    const std::string without = "HOME=" + shell_quote(sb().scratch("")) + " PATH=/usr/bin:/bin ";
    const std::string programs[] = {"vellcopy", "vellpaste"};
    for (const Shell& shell : shells) {
        if (!needs(shell.program)) continue;
        ::unlink(sb().slot_path("default").c_str());
        const Terminal terminal(sb().scratch(std::string(shell.program) + "-path.sock"),
                                "cd " + shell_quote(sb().scratch("")) + " && " + without + shell.start);
        const std::string setup = std::string(shell.program) == "fish"
                                      ? "function fish_prompt; echo -n '$ '; end; source " + recipe(shell.recipe)
                                      : "PS1='$ '; source " + recipe(shell.recipe);
        terminal.text(setup + "; clear");
        terminal.keys("Enter");
        terminal.text("echo off the path");
        terminal.keys("C-x y");
        wait_until([&] { return exists(sb().slot_path("default")); });
        EXPECT_EQ(slot(), "echo off the path") << shell.program << "\n" << terminal.screen();
        terminal.keys(shell.kill_buffer);
        store("from the slot");
        terminal.keys("C-x p");
        EXPECT_NE(terminal.wait_for("from the slot").find("$ from the slot"), std::string::npos)
            << shell.program << "\n" << terminal.screen();
        terminal.keys(shell.kill_buffer);

        // A named pipe: one line, and the shell goes on at once.
        ::unlink(sb().slot_path("default").c_str());
        ASSERT_EQ(::mkfifo(sb().slot_path("default").c_str(), 0600), 0);
        terminal.keys("C-x p");
        const std::string pipe = "vellcopy: Die Ablage 'default' ist keine reguläre Datei; nichts eingefügt.";
        EXPECT_NE(terminal.wait_for(pipe).find(pipe), std::string::npos) << shell.program << "\n" << terminal.screen();
        terminal.text("echo went-4''2");
        terminal.keys("Enter");
        EXPECT_NE(terminal.wait_for("went-42").find("went-42"), std::string::npos)
            << shell.program << "\n" << terminal.screen();
        ::unlink(sb().slot_path("default").c_str());
        store("kept");

        for (const std::string& program : programs) {
            const std::string path = prefix_ + "/bin/" + program;
            ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
        }
        terminal.text("clear");
        terminal.keys("Enter");
        terminal.text("echo NEW");
        terminal.keys("C-x y");
        const std::string copy = "vellcopy: vellcopy konnte nicht gestartet werden";
        EXPECT_NE(terminal.wait_for(copy).find(copy), std::string::npos) << shell.program << "\n" << terminal.screen();
        terminal.keys(shell.kill_buffer);
        terminal.keys("C-x p");
        const std::string paste = "vellcopy: vellpaste konnte nicht gestartet werden";
        EXPECT_NE(terminal.wait_for(paste).find(paste), std::string::npos) << shell.program << "\n" << terminal.screen();
        const std::string screen = terminal.screen();
        EXPECT_EQ(screen.find("gespeichert"), std::string::npos) << shell.program << "\n" << screen;
        EXPECT_EQ(screen.find("Unknown command"), std::string::npos) << shell.program << "\n" << screen;
        EXPECT_EQ(slot(), "kept") << shell.program;
        for (const std::string& program : programs) {
            const std::string path = prefix_ + "/bin/" + program;
            ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
        }
    }
}

// The same for the editors: the installed recipe runs its own install's
// programs whatever PATH the editor has, and a program that is gone is
// one line naming it.
// A message longer than the command line makes Vim and Neovim ask for
// Enter and take the next key there: each recipe shows its line cut to fit
// instead, ending in an ellipsis, and Neovim adds no E353 of its own.
TEST_F(Integration, EditorMessagesFitTheCommandLineAndAskForNoKey) {
    if (!needs("tmux")) return;
    write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
    write_file(sb().scratch("init.lua"), "dofile('" + recipe("vellcopy.lua") + "')\n", 0644);
    write_file(sb().scratch("text"), "one\ntwo\n", 0644);
    const std::string name(110, 'n');
    struct Editor {
        const char* program;
        std::string start;
        const char* put;
    };
    const Editor editors[] = {
        {"vim", "vim -Nu vimrc -i NONE -n text", ":VellPut"},
        {"nvim", "nvim -u init.lua -i NONE -n text", "\"+p"},
    };
    for (const Editor& editor : editors) {
        if (!needs(editor.program)) continue;
        const Terminal terminal(sb().scratch(std::string(editor.program) + "-fit.sock"),
                                "cd " + shell_quote(sb().scratch("")) + " && " + env_ + editor.start);
        terminal.wait_for("two");
        terminal.text(":let g:vellcopy_slot = '" + name + "'");
        terminal.keys("Enter");
        terminal.text(editor.put);
        if (*editor.put == ':') terminal.keys("Enter");
        const std::string screen = terminal.wait_for("\xe2\x80\xa6");
        EXPECT_NE(screen.find("paste: Die Ablage 'nnnn"), std::string::npos) << editor.program << "\n" << screen;
        EXPECT_NE(screen.find("\xe2\x80\xa6\n"), std::string::npos) << editor.program << "\n" << screen;
        ::usleep(300000);
        const std::string after = terminal.screen();
        EXPECT_EQ(after.find("Press ENTER"), std::string::npos) << editor.program << "\n" << after;
        EXPECT_EQ(after.find("E353"), std::string::npos) << editor.program << "\n" << after;
    }
}

TEST_F(Integration, EditorRecipesReachTheirProgramsAndSayWhenTheyCannot) {
    const std::string without = "env HOME=" + shell_quote(sb().scratch("")) + " PATH=/usr/bin:/bin ";
    write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
    write_file(sb().scratch("init.lua"), "dofile('" + recipe("vellcopy.lua") + "')\n", 0644);
    write_file(sb().scratch("text"), "one\ntwo\n", 0644);
    struct Editor {
        const char* program;
        std::string yank;  // stores "one\n" and prints what it said
        std::string stored, failed;
    };
    const Editor editors[] = {
        {"vim", "vim -Nu vimrc -i NONE -es -c 'redir! > said' -c '1VellYank' -c 'redir END' -c 'qa!' text; cat said",
         "vellcopy: 1 Zeile in der Ablage 'default' gespeichert", "vellcopy: vellcopy konnte nicht gestartet werden"},
        {"nvim", "nvim --headless -u init.lua -i NONE -c '1y +' -c 'qa!' text",
         "vellcopy: 1 Zeile in der Ablage 'default' gespeichert",
         "vellcopy: vellcopy konnte nicht gestartet werden; liegt es im PATH?"},
        {"emacs",
         "emacs --batch -Q -l " + shell_quote(recipe("vellcopy.el")) +
             " --eval '(progn (vellcopy-mode 1) (kill-new \"one\\n\"))'",
         "vellcopy: 4 Zeichen in der Ablage 'default' gespeichert", "vellcopy: vellcopy konnte nicht gestartet werden"},
    };
    for (const Editor& editor : editors) {
        if (!needs(editor.program)) continue;
        ::unlink(sb().slot_path("default").c_str());
        int status = 0;
        std::string said = run(without + "sh -c " + shell_quote(editor.yank), status);
        EXPECT_NE(said.find(editor.stored), std::string::npos) << editor.program << ": " << said;
        EXPECT_EQ(slot(), "one\n") << editor.program;
        store("kept");
        const std::string path = prefix_ + "/bin/vellcopy";
        ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
        said = run(without + "sh -c " + shell_quote(editor.yank), status);
        ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
        EXPECT_NE(said.find(editor.failed), std::string::npos) << editor.program << ": " << said;
        EXPECT_EQ(said.find("gespeichert"), std::string::npos) << editor.program << ": " << said;
        EXPECT_EQ(said.find("executing job failed"), std::string::npos) << editor.program << ": " << said;
        EXPECT_EQ(said.find("Searching for program"), std::string::npos) << editor.program << ": " << said;
        EXPECT_EQ(slot(), "kept") << editor.program;
    }
}

// On a host reached by ssh, Ctrl-X p takes the slot at home through
// vellfetch where a reading channel exists, and the slot here where none
// does, asking home once per agent socket; any other failure is shown and
// inserts nothing. The refusals stay, and vellfetch is read no further than
// one byte past the most.
TEST_F(Integration, ShellsInsertTheSlotAtHomeWhereAReadingChannelExists) {
    if (!needs("tmux")) return;
    struct Shell {
        const char* program;
        std::string start;
        std::string prompt;
        const char* unset;  // unsets a variable
        const char* set;    // exports one, with `is` between its name and value
        const char* is;
    };
    const Shell shells[] = {
        {"bash", "bash --norc --noprofile -i", "PS1='$ '", "unset ", "export ", "="},
        {"zsh", "zsh -f -i", "PS1='$ '", "unset ", "export ", "="},
        {"fish", "fish --no-config -i", "function fish_prompt; echo -n '$ '; end", "set -e ", "set -gx ", " "},
    };
    stub_vellfetch();
    store("from here");
    for (const Shell& shell : shells) {
        if (!needs(shell.program)) continue;
        fetch_installed(true);
        const Terminal terminal(sb().scratch(std::string(shell.program) + "-fetch.sock"),
                                "cd " + shell_quote(sb().scratch("")) + " && " + env_ + shell.start);
        terminal.text(shell.prompt + "; source " + recipe(std::string("vellcopy.") + shell.program));
        terminal.keys("Enter");
        for (const FetchCase& c : FETCH_CASES) {
            const auto assign = [&](const char* name, const char* value) {
                return value ? shell.set + std::string(name) + shell.is + shell_quote(value)
                             : shell.unset + std::string(name);
            };
            terminal.text(assign("SSH_CONNECTION", c.connection) + "; " + assign("SSH_AUTH_SOCK", c.socket) + "; " +
                          assign("VELLCOPY_FETCH", c.fetch) + "; clear");
            terminal.keys("Enter");
            terminal.wait_for("$");
            fetch_answers(c.answer);
            fetch_installed(std::string(c.answer) != "gone");
            fetch_runs();
            const std::string context = std::string(shell.program) + ", " + c.what + "\n";
            terminal.text("echo @");
            terminal.keys("C-x p");
            terminal.text("@");
            if (c.inserted) {
                const std::string line = std::string("$ echo @") + c.inserted + "@";
                EXPECT_NE(terminal.wait_for(line).find(line), std::string::npos) << context << terminal.screen();
            } else {
                EXPECT_NE(terminal.wait_for(c.said).find(c.said), std::string::npos) << context << terminal.screen();
                EXPECT_NE(terminal.wait_for("$ echo @@").find("$ echo @@"), std::string::npos)
                    << context << terminal.screen();
            }
            EXPECT_EQ(fetch_runs(), c.runs) << context << terminal.screen();
            terminal.keys("C-u");
        }
    }
}

// The same for the editors' puts, each case in an editor of its own; a
// case marked `again` is the one before it, put twice in one editor.
// Editors take a slot of any size, from home as from here.
TEST_F(Integration, EditorsPutTheSlotAtHomeWhereAReadingChannelExists) {
    write_file(sb().scratch("vimrc"), "source " + recipe("vellcopy.vim") + "\n", 0644);
    write_file(sb().scratch("init.lua"), "dofile('" + recipe("vellcopy.lua") + "')\n", 0644);
    write_file(sb().scratch("text"), "one\n", 0644);
    struct Editor {
        const char* program;
        std::string before, put, after;
    };
    const Editor editors[] = {
        {"vim", "vim -Nu vimrc -i NONE -es -c 'redir! > said' -c 'normal! $'", " -c VellPut",
         " -c 'redir END' -c 'w! out' -c 'qa!' text; cat said"},
        {"nvim", "nvim --headless -u init.lua -i NONE -c 'normal! $'", " -c 'normal! \"+p'",
         " -c 'w! out' -c 'qa!' text"},
    };
    stub_vellfetch();
    store("from here");
    for (const Editor& editor : editors) {
        if (!needs(editor.program)) continue;
        for (const FetchCase& c : FETCH_CASES) {
            if (std::string(c.answer) == "big") continue;
            const std::string context = std::string(editor.program) + ", " + c.what;
            std::string env = "env -u SSH_CONNECTION -u SSH_AUTH_SOCK -u VELLCOPY_FETCH";
            if (c.connection) env += " SSH_CONNECTION=" + shell_quote(c.connection);
            if (c.socket) env += " SSH_AUTH_SOCK=" + shell_quote(c.socket);
            if (c.fetch) env += std::string(" VELLCOPY_FETCH=") + c.fetch;
            fetch_answers(c.answer);
            fetch_installed(std::string(c.answer) != "gone");
            fetch_runs();
            const int puts = c.again ? 2 : 1;
            std::string command = editor.before;
            for (int i = 0; i < puts; ++i) command += editor.put;
            ::unlink(sb().scratch("out").c_str());
            int status = 0;
            const std::string said = run(env + " sh -c " + shell_quote(command + editor.after), status);
            EXPECT_EQ(status, 0) << context << ": " << said;
            std::string text = "one";
            for (int i = 0; i < puts && c.inserted; ++i) text += c.inserted;
            EXPECT_EQ(exists(sb().scratch("out")) ? read_file(sb().scratch("out")) : "", text + "\n")
                << context << ": " << said;
            if (c.said) {
                EXPECT_NE(said.find(c.said), std::string::npos) << context << ": " << said;
            }
            // Remembered: asked once in an editor that puts twice.
            EXPECT_EQ(fetch_runs(), c.again ? 1 : c.runs) << context << ": " << said;
        }
    }
}
