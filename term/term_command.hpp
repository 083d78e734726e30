// The command of vellterm: put one slot on the clipboard of the terminal
// the user sits at.
#pragma once

#include "app_error.hpp"

inline constexpr const char TERM_TOOL_LABEL[] = "term";

[[nodiscard]] Result<void> run_term();
