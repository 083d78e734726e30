// What both programs do around their command: a sane process start, one
// error line on failure, and the exit status.
#pragma once

#include <string_view>

#include "app_error.hpp"

using Command = Result<void> (*)();

// Never returns.
[[noreturn]] void run_program(std::string_view tool_label, char** argv, Command command);
