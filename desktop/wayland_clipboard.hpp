// The Wayland clipboard through the compositor's data-control protocol,
// which lets a client without a window watch and set the selection.
#pragma once

#include <cstddef>
#include <memory>

#include "app_error.hpp"
#include "clipboard_protocol.hpp"

struct WaylandJoin {
    // Null when the compositor is reachable but lacks what the bridge needs.
    std::unique_ptr<ClipboardProtocol> clipboard;
    // Then: it offers data-control, but no seat whose clipboard it could
    // reach (a headless compositor without input devices).
    bool lacks_seat = false;
};

// Connects to the compositor named by `display` (nullptr: the environment's)
// and joins its first seat's clipboard, the selection current at that moment
// ready to be read. A failure when it cannot be reached at all.
// `descriptors` is the process's limit of open descriptors.
[[nodiscard]] Result<WaylandJoin> connect_wayland(const char* display, std::size_t descriptors);
