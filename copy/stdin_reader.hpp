// Reads all of standard input into memory.
#pragma once

#include "app_error.hpp"
#include "input_buffer.hpp"

inline constexpr const char STDIN_READ_FAILED_TEXT[] = "stdin konnte nicht gelesen werden";

[[nodiscard]] Result<InputBuffer> read_all_stdin();
