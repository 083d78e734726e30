// The editor, multiplexer and shell recipes, each loaded from an install
// prefix the way a user loads it, against the real program: bytes land in
// the slot exactly, come back exactly, and a missing slot is one readable
// message, never a hang.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "sandbox.hpp"
#include "terminal.hpp"

using namespace bb;

namespace {

bool installed(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A terminal program acts some time after its keys arrive: up to 5 s.
template <class Done>
void wait_until(Done done) {
    for (int i = 0; i < 50 && !done(); ++i) ::usleep(100000);
}

// The failure shows, and only once however often it is met.
void expect_reported_once(const std::string& said, const std::string& message) {
    const auto first = said.find(message);
    EXPECT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(message, first + 1), std::string::npos) << "reported more than once: " << said;
}

class Integration : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        prefix_ = sb().scratch("prefix");
        ASSERT_EQ(std::system(("cmake --install " + shell_quote(programs_build_dir()) + " --prefix " + shell_quote(prefix_) +
                               " >/dev/null").c_str()),
                  0);
        env_ = "HOME=" + shell_quote(sb().scratch("")) + " PATH=" + shell_quote(prefix_ + "/bin") + ":\"$PATH\" ";
    }

    bool needs(const std::string& program) {
        if (installed(program)) return true;
        std::cout << "[  SKIPPED ] " << program << " is not installed\n";
        return false;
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

    std::string prefix_;
    std::string env_;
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

TEST_F(Integration, TmuxCopyModeStoresTheSelectionAndPTypesTheSlot) {
    if (!needs("tmux")) return;
    // The user's own tmux.conf, with vi keys, sourcing the recipe; a tmux
    // client inside an outer terminal, so keys go through its key tables.
    const std::string conf = sb().scratch("tmux.conf");
    // Keys sent at once would arrive faster than anyone types, and tmux
    // takes such input as a paste that runs no binding.
    write_file(conf, "set -g mode-keys vi\nset -g assume-paste-time 0\nsource-file " + recipe("vellcopy.tmux.conf") + "\n", 0644);
    const std::string inner = "tmux -S " + shell_quote(sb().scratch("inner.sock")) + " ";
    const std::string pane = "printf \"hello world\\nsecond line\\n\"; exec cat";
    struct Stop {
        std::string server;
        ~Stop() { output_of(server + "kill-server 2>/dev/null"); }
    } stop_inner{inner};
    const Terminal outer(sb().scratch("outer.sock"),
                         "env -u TMUX " + env_ + inner + "-f " + shell_quote(conf) + " new-session " + shell_quote(pane));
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

TEST_F(Integration, ShellWidgetsCopyTheLineAndInsertTheSlot) {
    if (!needs("tmux")) return;
    struct Shell {
        const char* program;
        std::string start;
        std::string recipe;
    };
    const Shell shells[] = {
        {"zsh", "zsh -f -i", "vellcopy.zsh"},
        {"bash", "bash --norc --noprofile -i", "vellcopy.bash"},
    };
    for (const Shell& shell : shells) {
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
