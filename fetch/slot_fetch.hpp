// The fetch of a slot from home through the session's agent channel: the
// request, the first answer, the further connections, and the chunks in
// order to standard output as they come.
#pragma once

#include <string>

#include "app_error.hpp"

// Writes the home slot `name` to standard output, byte for byte; success
// only once every byte is written.
[[nodiscard]] Result<void> fetch_home(const std::string& socket, const std::string& name);
