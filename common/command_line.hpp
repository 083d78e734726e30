// The command line of both programs: at most one argument, the slot name.
#pragma once

#include <string>
#include <string_view>

#include "app_error.hpp"

// Called once by the program frame before the command runs.
void store_argument_vector(char** argv);

// Reads the stored argument vector.
[[nodiscard]] Result<std::string> parse_command_line(std::string_view tool_label);
// The same rules on a given null-terminated vector (argv may be null).
[[nodiscard]] Result<std::string> parse_argument_vector(std::string_view tool_label, const char* const* argv);
