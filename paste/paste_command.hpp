// The command of vellpaste: write one slot to standard output.
#pragma once

#include "app_error.hpp"

inline constexpr const char PASTE_TOOL_LABEL[] = "paste";

[[nodiscard]] Result<void> run_paste();
