// One desktop clipboard protocol (Wayland data-control, or X11 through
// XFixes), driven by the bridge's single poll loop: no thread, and every
// wait on another client has a deadline.
#pragma once

#include <poll.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "slot_file.hpp"
#include "slot_replace.hpp"

// What a read of the desktop clipboard found.
struct DesktopContent {
    // Image: a PNG, from a copy that offers no text.
    enum class Kind { Text, Image, Secret, Other, Nothing } kind = Kind::Nothing;
    std::string bytes;  // for Text and Image only, unless in a draft
    // The content, written into a replacement of the slot while it came in,
    // when the protocol does that (`bytes` is then empty); otherwise the
    // bridge writes `bytes`.
    std::optional<SlotDraft> draft{};
};

// What the desktop did, as far as the bridge must act on it.
struct DesktopEvents {
    // Another client's selection became current (or the clipboard was
    // emptied); a read of the one before has been dropped.
    bool new_selection = false;
    // Ours was replaced or cleared.
    bool offer_ended = false;
    // The read begun by read_selection has ended: what it found.
    std::optional<Result<DesktopContent>> read;
    // An offer could not be made after all (the display server refused or
    // did not answer).
    std::optional<AppError> offer_failed;
};

class ClipboardProtocol {
public:
    virtual ~ClipboardProtocol() = default;
    // Appends the descriptors to wait on: the connection, the transfers
    // being served or read, and a timer for their deadlines. Flushes
    // pending requests first.
    virtual void add_poll_fds(std::vector<pollfd>& fds) = 0;
    // Handles whatever is ready among the descriptors it added (their
    // revents filled in), without waiting. The connection's loss is an
    // error of one line.
    [[nodiscard]] virtual Result<DesktopEvents> dispatch(std::span<const pollfd> ready) = 0;
    // Begins reading the newest selection, dropping any read before: its
    // types, the password manager's hint and its text all come from that
    // one selection. The content when it is known at once; otherwise the
    // read is a transfer of the loop, bounded in all and between pieces,
    // and dispatch reports its end.
    [[nodiscard]] virtual Result<std::optional<DesktopContent>> read_selection() = 0;
    // Takes the clipboard with the slot under `type` (a text type, an image
    // type, or "application/octet-stream"), dropping any read; served from
    // that file until another client takes the clipboard.
    [[nodiscard]] virtual Result<void> offer(std::shared_ptr<const HeldSlot> slot, std::string_view type) = 0;
    // Where a copy read from now on is written as it comes in, so that
    // storing it does not wait for its end. Never a secret: only the text or
    // image of a copy without the hint goes there.
    virtual void draft_into(const std::string& store_dir, const std::string& slot_name) {
        static_cast<void>(store_dir);
        static_cast<void>(slot_name);
    }
    // Gives the clipboard up if it is ours; called first on a stop.
    virtual void withdraw() = 0;
    // For the journal line at start: which path serves and what it cannot see.
    [[nodiscard]] virtual std::string description() const = 0;
};
