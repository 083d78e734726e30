// One desktop clipboard protocol (Wayland data-control, or X11 through
// XFixes), driven by the bridge's single poll loop: no thread, and every
// wait on another client has a deadline.
#pragma once

#include <poll.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"

// What a read of the desktop clipboard found.
struct DesktopContent {
    enum class Kind { Text, Secret, Other, Nothing } kind = Kind::Nothing;
    std::string bytes;  // for Text only
};

// What the desktop did, as far as the bridge must act on it.
enum class DesktopEvent {
    None,
    NewSelection,  // another client's selection became current: read it
    OfferEnded,    // ours was replaced or cleared
};

class ClipboardProtocol {
public:
    virtual ~ClipboardProtocol() = default;
    // Appends the descriptors to wait on: the connection, and any transfer
    // being served or read. Flushes pending requests first.
    virtual void add_poll_fds(std::vector<pollfd>& fds) = 0;
    // Handles whatever is ready among the descriptors it added (their
    // revents filled in). NewSelection wins over OfferEnded when both
    // happened. The connection's loss is an error of one line.
    [[nodiscard]] virtual Result<DesktopEvent> dispatch(std::span<const pollfd> ready) = 0;
    // Reads the newest selection: its types, the password manager's hint
    // and its text all come from that one selection, each read bounded.
    [[nodiscard]] virtual Result<DesktopContent> read_selection() = 0;
    // Takes the clipboard with `content` under `type` (a text type, an
    // image type, or "application/octet-stream"); served from that memory
    // until another client takes the clipboard.
    [[nodiscard]] virtual Result<void> offer(std::shared_ptr<const std::string> content, std::string_view type) = 0;
    // Gives the clipboard up if it is ours; called first on a stop.
    virtual void withdraw() = 0;
    // For the journal line at start: which path serves and what it cannot see.
    [[nodiscard]] virtual std::string description() const = 0;
};
