// Shell completion offers the caller's stored slots, and nothing else:
// never temporary files or names the programs would refuse, never through
// a store that is a link, and it creates nothing.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sandbox.hpp"

using namespace bb;

namespace {

const std::string COMPLETIONS = VELL_COMPLETIONS_DIR;

bool installed(const char* path) { return ::access(path, X_OK) == 0; }

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command and returns what it printed.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
        ::pclose(pipe);
    }
    return out;
}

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
        const std::string tmux = "tmux -S " + shell_quote(sb().scratch("tmux.sock")) + " -f /dev/null ";
        std::system((tmux + "new-session -d -x 120 -y 20 " + shell_quote(shell)).c_str());
        std::system((tmux + "send-keys " + shell_quote(setup) + " Enter").c_str());
        std::system((tmux + "send-keys " + shell_quote(line) + " Tab").c_str());
        std::string screen;
        for (int i = 0; i < 50 && screen.find(expected) == std::string::npos; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            screen = output_of(tmux + "capture-pane -p");
        }
        std::system((tmux + "kill-server 2>/dev/null").c_str());
        return screen;
    }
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
    const std::string screen =
        typed_in_terminal("zsh -f -i",
                          "PS1='$ '; fpath=(" + COMPLETIONS + " $fpath); autoload -Uz compinit; compinit -u -D",
                          "vellpaste b", "b-2");
    // Two candidates: zsh lists both and completes neither temporary file
    // nor refused name.
    EXPECT_NE(screen.find("b-2"), std::string::npos) << screen;
    EXPECT_NE(screen.find("beta"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("not.valid"), std::string::npos) << screen;
}

TEST_F(Completion, FishOffersValidSlotNamesOnly) {
    if (!installed("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
    const std::string paths = "set -p fish_function_path " + COMPLETIONS + "; set -p fish_complete_path " + COMPLETIONS;
    for (const std::string program : {"vellcopy", "vellpaste"}) {
        EXPECT_EQ(output_of("fish --no-config -c " + shell_quote(paths + "; complete -C '" + program + " '") + " | LC_ALL=C sort"),
                  "alpha\nb-2\nbeta\n");
    }
}
