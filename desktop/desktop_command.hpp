// The command of the desktop bridge: join the desktop clipboard and one
// slot ("default" when none is named) until stopped.
#pragma once

#include "app_error.hpp"

inline constexpr const char DESKTOP_TOOL_LABEL[] = "desktop";

[[nodiscard]] Result<void> run_desktop();
