// Representative runs of both programs under valgrind's memcheck: no
// invalid access, no uninitialised use, no leak. Valgrind needs the
// dynamically linked builds to see every allocation.
#include <unistd.h>

#include "sandbox.hpp"

using namespace bb;

// Runs a table of good and refused calls of the three programs under valgrind, and expects the
// usual exit status and an empty memcheck log from them. The table's order matters: its first row
// stores the slot "s" that a later vellpaste row reads.
TEST_F(BlackBox, MemcheckFindsNothing) {
#ifndef VELLCOPY_DYNAMIC_BIN
    GTEST_SKIP() << "no dynamically linked builds (sanitized tree)";
#endif
    if (::access("/usr/bin/valgrind", X_OK) != 0) GTEST_SKIP() << "valgrind is not installed";
    if (!native("valgrind runs programs of its own architecture only")) return;
    ::mkdir(sb().store_dir().c_str(), 0700);
    ::mkdir(sb().slot_path("dir").c_str(), 0700);
    ::symlink("/etc/hostname", sb().slot_path("link").c_str());
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string tmux = {};  // $TMUX for vellterm, which always runs without a terminal
    };
    // 100000 bytes is above the 74991 that vellterm sends, so the "big" rows meet a slot that is
    // too large.
    write_file(sb().slot_path("big"), std::string(100000, 'x'));
    const Case cases[] = {
        {"vellcopy", {"s"}, random_bytes(300000, 4), 0},
        {"vellcopy", {}, "", 0},
        {"vellcopy", {"a", "b"}, "", 2},
        {"vellcopy", {"a/b"}, "", 2},
        {"vellcopy", {"dir"}, "x", 1},
        {"vellcopy", {std::string(250, 'n')}, "x", 1},
        {"vellpaste", {"s"}, "", 0},
        {"vellpaste", {"missing"}, "", 1},
        {"vellpaste", {"link"}, "", 2},
        {"vellpaste", {"dir"}, "", 1},
        {"vellpaste", {"\xFF"}, "", 2},
        {"vellterm", {"default"}, "", 1},
        {"vellterm", {"big"}, "", 1},
        {"vellterm", {"link"}, "", 2},
        {"vellterm", {"missing"}, "", 1},
        {"vellterm", {"big", "more"}, "", 2},
        {"vellterm", {"default"}, "", 1, sb().scratch("gone.sock") + ",1,0"},
    };
    for (const Case& c : cases) {
        const std::string log = sb().scratch("memcheck.log");
        // Valgrind's own exit code 99 differs from the statuses 0, 1 and 2 in the table, so a
        // finding also shows up as a wrong status. Its report goes to a file and stays out of the
        // program's standard error.
        Invocation inv{.program = c.program + "-dynamic", .args = c.args, .input = c.input,
                       .wrapper = {"valgrind", "-q", "--tool=memcheck", "--leak-check=full",
                                   "--errors-for-leak-kinds=definite,indirect", "--error-exitcode=99",
                                   "--log-file=" + log}};
        // A new session has no controlling terminal, so vellterm cannot write to the terminal the
        // tests run in.
        if (c.program == "vellterm") {
            inv.child_setup = [&c] {
                ::setsid();
                ::unsetenv("STY");
                if (c.tmux.empty()) {
                    ::unsetenv("TMUX");
                } else {
                    ::setenv("TMUX", c.tmux.c_str(), 1);
                }
            };
        }
        const auto result = sb().run(inv);
        EXPECT_EQ(result.status, c.status) << c.program << " " << testing::PrintToString(c.args) << ": " << result.err;
        // With -q valgrind writes nothing when it has nothing to report, so one byte in the log is
        // a finding.
        EXPECT_EQ(read_file(log), "") << c.program << " " << testing::PrintToString(c.args);
    }
}
