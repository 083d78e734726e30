// The Wayland clipboard through the compositor's data-control protocol,
// which lets a client without a window watch and set the selection.
#pragma once

#include <cstddef>
#include <memory>

#include "app_error.hpp"
#include "clipboard_protocol.hpp"

// Connects to the compositor named by `display` (nullptr: the environment's)
// and joins its first seat's clipboard, the selection current at that moment
// ready to be read. A null clipboard when the compositor is reachable but
// offers no data-control protocol (or no seat); a failure when it cannot be
// reached at all. `descriptors` is the process's limit of open descriptors.
[[nodiscard]] Result<std::unique_ptr<ClipboardProtocol>> connect_wayland(const char* display, std::size_t descriptors);
