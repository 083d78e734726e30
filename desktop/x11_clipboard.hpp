// The X11 clipboard (CLIPBOARD) through libxcb and XFixes: told of every
// new owner without polling, read with ConvertSelection into a property of
// a window of our own, offered by owning the selection; large content in
// either direction goes by INCR.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard_protocol.hpp"
#include "unique_fd.hpp"

// `beside_wayland`: a Wayland compositor runs in this session (named in the
// environment, or reached at its socket), so an X server without the
// XWAYLAND extension (Xwayland before 23.1) is taken for its Xwayland.
[[nodiscard]] Result<std::unique_ptr<ClipboardProtocol>> connect_x11(const char* display, bool beside_wayland);

class X11Clipboard : public ClipboardProtocol {
public:
    using Clock = std::chrono::steady_clock;

    struct Atoms {
        xcb_atom_t clipboard, targets, timestamp, incr, utf8_string, text_plain_utf8, octet_stream, secret_hint,
            stamp;
        // Each read takes the next one, so that a late answer to an earlier
        // read, written into its own property, never mixes into this one.
        xcb_atom_t transfers[4];
    };

    X11Clipboard(xcb_connection_t* connection, std::string display, int screen, UniqueFd timer);
    // The atoms, XFixes, the window and the current owner.
    [[nodiscard]] Result<void> start(bool beside_wayland);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    void add_poll_fds(std::vector<pollfd>& fds) override;
    [[nodiscard]] Result<DesktopEvent> dispatch(std::span<const pollfd> ready) override;
    [[nodiscard]] Result<DesktopContent> read_selection() override;
    [[nodiscard]] Result<void> offer(std::shared_ptr<const std::string> content, std::string_view type) override;
    void withdraw() override;
    [[nodiscard]] std::string description() const override;

private:
    using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

    // One answer to a requestor, given out a piece at a time (INCR).
    struct Outgoing {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const std::string> content;
        std::size_t sent = 0;
        bool finished = false;  // the empty piece that ends it is out
        Clock::time_point deadline;
    };

    // What one conversion brought: nothing when the owner refused it, sent
    // too much or stalled, or the owner changed meanwhile.
    struct Converted {
        std::optional<std::string> bytes;
        xcb_atom_t type = XCB_ATOM_NONE;
    };

    [[nodiscard]] AppError lost() const;
    // The reply to be freed; a refusal is an error, or null when `refused`
    // is there to be set.
    [[nodiscard]] Result<void*> await_reply(unsigned int sequence, bool* refused = nullptr);
    // The next event that `wanted` accepts, before the deadline; the others
    // are kept for dispatch. Nothing when the deadline passed or, for a
    // read, once another client has taken the selection.
    enum class Until { Deadline, OwnerChange };
    [[nodiscard]] Result<Event> await_event(Clock::time_point deadline,
                                            const std::function<bool(const xcb_generic_event_t&)>& wanted,
                                            Until until = Until::Deadline);
    [[nodiscard]] Result<std::optional<xcb_window_t>> current_owner();
    [[nodiscard]] Result<std::optional<DesktopContent>> read_once();
    [[nodiscard]] Result<Converted> convert(xcb_atom_t target, std::size_t max_bytes);
    [[nodiscard]] Result<std::optional<std::string>> take_property(std::size_t max_bytes, xcb_atom_t* type);
    [[nodiscard]] Result<std::optional<std::string>> read_incr(std::size_t max_bytes, std::size_t expected);
    [[nodiscard]] Result<std::vector<std::string>> atom_names(const std::vector<xcb_atom_t>& atoms);
    [[nodiscard]] Result<xcb_timestamp_t> server_time();
    // Whether the event tells of a new owner that is not this bridge.
    bool note_owner(const xcb_generic_event_t& event);
    void handle(const xcb_generic_event_t& event, DesktopEvent& outcome);

    // Serving (x11_serve.cpp).
    void answer(const xcb_selection_request_event_t& request);
    [[nodiscard]] bool put_answer(const xcb_selection_request_event_t& request, xcb_atom_t property);
    void next_piece(xcb_window_t requestor, xcb_atom_t property);
    void drop_requestor(xcb_window_t requestor);
    void expire_transfers();
    void stop_watching(xcb_window_t requestor);

    xcb_connection_t* connection_;
    std::string display_;
    int screen_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    Atoms atoms_{};
    std::uint8_t xfixes_event_ = 0;
    bool xwayland_ = false;
    std::size_t max_piece_ = 0;
    UniqueFd timer_;
    std::deque<Event> pending_;
    std::map<xcb_atom_t, std::string> names_;

    // The newest owner XFixes told of, and when it took the selection.
    xcb_window_t owner_ = XCB_WINDOW_NONE;
    xcb_timestamp_t owner_time_ = XCB_CURRENT_TIME;
    // A new owner seen while reading: dispatch reports it.
    bool owner_changed_ = false;
    xcb_atom_t transfer_ = XCB_ATOM_NONE;
    unsigned int reads_ = 0;

    // Ours while `owning_`; in-flight transfers keep their own reference.
    std::shared_ptr<const std::string> content_;
    xcb_atom_t content_type_ = XCB_ATOM_NONE;
    xcb_timestamp_t own_time_ = XCB_CURRENT_TIME;
    bool owning_ = false;
    std::vector<Outgoing> transfers_;
};
