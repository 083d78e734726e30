// The content of an open slot as text a terminal can take: read with a
// bound, then checked. Nothing of a refused slot is ever sent.
#pragma once

#include <string>

#include "app_error.hpp"

[[nodiscard]] Result<std::string> read_terminal_text(int slot, const std::string& name, const std::string& path);
