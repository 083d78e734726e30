// Runs another system's own tool and collects what it prints, with a time
// and size bound, so a tool that hangs or floods cannot stall the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app_error.hpp"

struct Captured {
    int status = -1;  // the exit status, or -1 when it ended by a signal
    std::string out;
    bool truncated = false;  // it printed more than the bound; `out` holds the bound
    int signal = 0;          // the signal that ended it, or 0
    bool timed_out = false;  // it was ended with SIGKILL at the bound
};

// For a tool that is handed something and speaks only when it fails (argv
// null-terminated, argv[0] looked up on PATH):
// `input` goes to its standard input, its standard output to /dev/null,
// and `out` keeps the first max_bytes of its standard error (the rest is
// read and dropped, never left to block the tool). A tool that
// has not ended after timeout_ms is ended with SIGKILL and comes back with
// timed_out set, for the caller to word. `failed` is the context of an
// operating-system error of the hand-over itself (a pipe, the wait).
[[nodiscard]] Result<Captured> run_fed(const char* const* argv, std::string_view input, std::size_t max_bytes,
                                       int timeout_ms, const std::string& failed);
// The error for a tool that could not be started, naming it.
[[nodiscard]] AppError spawn_failed(const char* program, const OsError& error);
