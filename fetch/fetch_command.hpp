// The command of vellfetch: write a slot of the machine the user sits at
// to standard output, on a host reached with ssh.
#pragma once

#include "app_error.hpp"

inline constexpr const char FETCH_TOOL_LABEL[] = "fetch";

[[nodiscard]] Result<void> run_fetch();
