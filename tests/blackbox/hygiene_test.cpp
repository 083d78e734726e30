// Every descriptor a program opens is close-on-exec and closed again, on
// the paths that succeed and on those that fail.
#include <pty.h>
#include <sys/ioctl.h>

#include <regex>
#include <set>

#include "sandbox.hpp"

using namespace bb;

namespace {

struct Leak {
    // Whole trace lines, so that a failure shows which file was opened.
    std::vector<std::string> without_cloexec;
    std::set<int> left_open;
};

// Replays the trace in order: a successful open adds its descriptor and a close removes it, so
// what remains at the end was never closed.
Leak descriptors_in(const std::string& trace) {
    Leak leak;
    // The digits up to the line end admit successful opens only; a failed one ends in "= -1 ENOENT
    // (...)" and does not match.
    const std::regex open_call(R"(^openat\(.*\) = (\d+)$)");
    const std::regex close_call(R"(^close\((\d+)\))");
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, open_call)) {
            if (line.find("O_CLOEXEC") == std::string::npos) leak.without_cloexec.push_back(line);
            // Numbers are reused, so order matters: open 3, close 3, open 3 leaves 3 in the set.
            leak.left_open.insert(std::stoi(match[1]));
        } else if (std::regex_search(line, match, close_call)) {
            leak.left_open.erase(std::stoi(match[1]));
        }
    }
    return leak;
}

}  // namespace

TEST_F(BlackBox, DescriptorsAreCloseOnExecAndClosedOnEveryPath) {
    if (!has_strace()) return;
    ASSERT_EQ(sb().copy("s", "content").status, 0);
    ::mkdir(sb().slot_path("dir").c_str(), 0700);
    // vellterm's terminal: a pty whose few bytes fit in its buffer.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    // setsid comes first, because only a session leader without a controlling terminal can take
    // one with TIOCSCTTY.
    const auto terminal = [slave] {
        ::unsetenv("TMUX");
        ::unsetenv("STY");
        ::setsid();
        ::ioctl(slave, TIOCSCTTY, 0);
    };
    // The new session has no controlling terminal, and none is given to it.
    const auto no_terminal = [] {
        ::unsetenv("TMUX");
        ::unsetenv("STY");
        ::setsid();
    };
    struct Case {
        const char* what;
        Invocation inv;
        int status;
    };
    // The "dir" cases use the directory made above in place of a slot file, so copy fails at its
    // last step, the rename onto it.
    const std::vector<Case> cases = {
        {"copy stores", {.program = "vellcopy", .args = {"s"}, .input = "x"}, 0},
        {"copy rename fails", {.program = "vellcopy", .args = {"dir"}, .input = "x"}, 1},
        {"copy name too long", {.program = "vellcopy", .args = {std::string(250, 'n')}, .input = "x"}, 1},
        {"copy with closed stdin", {.program = "vellcopy", .args = {"s"}, .child_setup = [] { ::close(0); }}, 0},
        {"paste", {.program = "vellpaste", .args = {"s"}}, 0},
        {"paste missing", {.program = "vellpaste", .args = {"nope"}}, 1},
        {"paste directory", {.program = "vellpaste", .args = {"dir"}}, 1},
        {"paste usage", {.program = "vellpaste", .args = {"a", "b"}}, 2},
        {"term", {.program = "vellterm", .args = {"s"}, .child_setup = terminal}, 0},
        {"term without a terminal", {.program = "vellterm", .args = {"s"}, .child_setup = no_terminal}, 1},
        {"term directory", {.program = "vellterm", .args = {"dir"}, .child_setup = terminal}, 1},
    };
    // Taken by copy, since the strace arguments are added to it.
    for (Case c : cases) {
        c.inv.strace = {"-qq", "-e", "trace=openat,close", "-o", sb().scratch("trace")};
        const auto result = sb().run(c.inv);
        EXPECT_EQ(result.status, c.status) << c.what << ": " << result.err;
        const Leak leak = descriptors_in(read_file(sb().scratch("trace")));
        // The streamed text is evaluated only when the check fails, so front() is not reached on
        // an empty list; the same holds for begin() below.
        EXPECT_TRUE(leak.without_cloexec.empty()) << c.what << ": " << leak.without_cloexec.front();
        std::set<int> leaked;
        for (const int fd : leak.left_open) {
            // With stdin closed, an open can land on descriptor 0, so the standard three are not
            // counted.
            if (fd > 2) leaked.insert(fd);
        }
        EXPECT_TRUE(leaked.empty()) << c.what << ": descriptor " << *leaked.begin() << " left open";
    }
    ::close(master);
    ::close(slave);
}
