// The command of vellcopy: store all of standard input as a slot.
#pragma once

#include "app_error.hpp"

inline constexpr const char COPY_TOOL_LABEL[] = "copy";

[[nodiscard]] Result<void> run_copy();
