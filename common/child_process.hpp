// Runs another system's own tool and collects what it prints, with a time
// and size bound, so a tool that hangs or floods cannot stall the caller.
#pragma once

#include <cstddef>
#include <string>

#include "app_error.hpp"

struct Captured {
    int status = -1;  // the exit status, or -1 when it ended by a signal
    std::string out;
    bool truncated = false;  // it printed more than the bound; `out` holds the bound
};

// argv is null-terminated; argv[0] is looked up on PATH. Standard input is
// in_fd (-1: /dev/null), standard error /dev/null. Ends the child with SIGKILL after timeout_ms.
[[nodiscard]] Result<Captured> run_captured(const char* const* argv, int in_fd, std::size_t max_bytes, int timeout_ms);
// The error for a tool that could not be started, naming it.
[[nodiscard]] AppError spawn_failed(const char* program, const OsError& error);
