// Shell completion offers the caller's stored slots, and nothing else:
// never temporary files or names the programs would refuse, never through
// a store that is a link, and it creates nothing.
#include <unistd.h>

#include "sandbox.hpp"
#include "terminal.hpp"

using namespace bb;

namespace {

const std::string COMPLETIONS = VELL_COMPLETIONS_DIR;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

class Completion : public BlackBox {
protected:
    void SetUp() override {
        BlackBox::SetUp();
        if (IsSkipped()) return;
        ::mkdir(sb().store_dir().c_str(), 0700);
        for (const char* name : {"alpha", "beta", "b-2", ".alpha.tmp-0123456789abcdef", "not.valid", "with space"}) {
            write_file(sb().slot_path(name), "x");
        }
    }

    // Types `line` and a tab into an interactive shell on a real terminal
    // and returns the screen once `expected` shows, or after a few seconds.
    std::string typed_in_terminal(const std::string& shell, const std::string& setup, const std::string& line,
                                  const std::string& expected) {
        // A server of its own each time: one just killed may still hold its socket.
        const Terminal terminal(sb().scratch("tmux-" + std::to_string(++sessions_) + ".sock"), shell);
        terminal.keys(shell_quote(setup) + " Enter");
        terminal.keys(shell_quote(line) + " Tab");
        return terminal.wait_for(expected);
    }
    int sessions_ = 0;
};

}  // namespace

TEST_F(Completion, BashOffersValidSlotNamesOnly) {
    const std::string script = COMPLETIONS + "/vellcopy.bash";
    auto complete = [&](const std::string& program, const std::string& word) {
        return output_of("bash --norc --noprofile -c " +
                         shell_quote("source " + shell_quote(script) + "; COMP_WORDS=(" + program + " " +
                                     shell_quote(word) + "); COMP_CWORD=1; _vellcopy_slots; "
                                     "printf '%s\\n' \"${COMPREPLY[@]}\"; complete -p " + program));
    };
    EXPECT_EQ(complete("vellpaste", ""), "alpha\nb-2\nbeta\ncomplete -F _vellcopy_slots vellpaste\n");
    EXPECT_EQ(complete("vellcopy", "b"), "b-2\nbeta\ncomplete -F _vellcopy_slots vellcopy\n");
    EXPECT_EQ(complete("vellterm", "a"), "alpha\ncomplete -F _vellcopy_slots vellterm\n");

    // A store that is a link is not followed; a missing one is not created.
    ::system(("rm -rf " + shell_quote(sb().store_dir())).c_str());
    EXPECT_EQ(complete("vellpaste", ""), "\ncomplete -F _vellcopy_slots vellpaste\n");
    EXPECT_FALSE(exists(sb().store_dir()));
    const std::string elsewhere = sb().scratch("elsewhere");
    ::mkdir(elsewhere.c_str(), 0700);
    write_file(elsewhere + "/secret", "x");
    ::symlink(elsewhere.c_str(), sb().store_dir().c_str());
    EXPECT_EQ(complete("vellpaste", ""), "\ncomplete -F _vellcopy_slots vellpaste\n");
}

TEST_F(Completion, TabInARealBash) {
    if (!installed("/usr/bin/tmux")) GTEST_SKIP() << "tmux is not installed";
    const std::string screen = typed_in_terminal("bash --norc --noprofile -i",
                                                 "PS1='$ '; source " + COMPLETIONS + "/vellcopy.bash", "vellpaste al",
                                                 "vellpaste alpha");
    EXPECT_NE(screen.find("$ vellpaste alpha"), std::string::npos) << screen;
}

TEST_F(Completion, TabInARealZsh) {
    if (!installed("/usr/bin/tmux") || !installed("/usr/bin/zsh")) GTEST_SKIP() << "tmux or zsh is not installed";
    for (const std::string program : {"vellpaste", "vellterm"}) {
        const std::string screen =
            typed_in_terminal("zsh -f -i",
                              "PS1='$ '; fpath=(" + COMPLETIONS + " $fpath); autoload -Uz compinit; compinit -u -D",
                              program + " b", "b-2");
        // Two candidates: zsh lists both and completes neither temporary file
        // nor refused name.
        EXPECT_NE(screen.find("b-2"), std::string::npos) << program << "\n" << screen;
        EXPECT_NE(screen.find("beta"), std::string::npos) << program << "\n" << screen;
        EXPECT_EQ(screen.find("not.valid"), std::string::npos) << program << "\n" << screen;
    }
}

TEST_F(Completion, FishOffersValidSlotNamesOnly) {
    if (!installed("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
    const std::string paths = "set -p fish_function_path " + COMPLETIONS + "; set -p fish_complete_path " + COMPLETIONS;
    for (const std::string program : {"vellcopy", "vellpaste", "vellterm"}) {
        EXPECT_EQ(output_of("fish --no-config -c " + shell_quote(paths + "; complete -C '" + program + " '") + " | LC_ALL=C sort"),
                  "alpha\nb-2\nbeta\n");
    }
}
