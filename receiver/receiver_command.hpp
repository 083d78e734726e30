// The command of vellcopy-receiver: takes the slots that vellterm pushes
// home from ssh sessions, until SIGTERM.
#pragma once

#include "app_error.hpp"

inline constexpr const char RECEIVER_TOOL_LABEL[] = "receiver";

[[nodiscard]] Result<void> run_receiver(int argument_count);
