// The X11 clipboard (CLIPBOARD) through libxcb and XFixes: told of every
// new owner without polling, read with ConvertSelection into a property of
// a window made for that read, offered by owning the selection; large
// content in either direction goes by INCR.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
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
        xcb_atom_t clipboard, targets, timestamp, incr, utf8_string, text_plain_utf8, text_plain, text, octet_stream,
            secret_hint, stamp;
        // Each read takes the next one, so that a late answer to an earlier
        // read, written into its own property, never mixes into this one;
        // each read's window of its own keeps out the owners that go on.
        xcb_atom_t transfers[4];
        // image/png, image/jpeg, image/gif, image/webp.
        xcb_atom_t images[4];
    };

    X11Clipboard(xcb_connection_t* connection, std::string display, int screen, UniqueFd timer);
    // The atoms, XFixes, the window and the current owner.
    [[nodiscard]] Result<void> start(bool beside_wayland);
    ~X11Clipboard() override;
    X11Clipboard(const X11Clipboard&) = delete;
    X11Clipboard& operator=(const X11Clipboard&) = delete;

    void add_poll_fds(std::vector<pollfd>& fds) override;
    [[nodiscard]] Result<DesktopEvents> dispatch(std::span<const pollfd> ready) override;
    [[nodiscard]] Result<std::optional<DesktopContent>> read_selection() override;
    [[nodiscard]] Result<void> offer(std::shared_ptr<const HeldSlot> content, std::string_view type) override;
    void draft_into(const std::string& store_dir, const std::string& slot_name) override {
        store_dir_ = store_dir;
        slot_name_ = slot_name;
    }
    void withdraw() override;
    [[nodiscard]] std::string description() const override;

private:
    using Event = std::unique_ptr<xcb_generic_event_t, decltype(&std::free)>;

    // One answer to a requestor, given out a piece at a time (INCR).
    struct Outgoing {
        xcb_window_t requestor;
        xcb_atom_t property;
        xcb_atom_t type;
        std::shared_ptr<const HeldSlot> content;
        std::size_t sent = 0;
        bool finished = false;  // the empty piece that ends it is out
        Clock::time_point deadline;
    };

    // The read of the current selection, a step at a time as its owner's
    // answers and the server's replies come in: the targets, the password
    // manager's hint when listed, the names of unknown targets when no
    // known text type is among them, and the text.
    struct Incoming {
        enum class Stage { Targets, Hint, Names, Text, Image } stage = Stage::Targets;
        xcb_window_t window = XCB_WINDOW_NONE;     // the requestor, this read's alone
        xcb_atom_t target = XCB_ATOM_NONE;         // converted now
        xcb_timestamp_t asked = XCB_CURRENT_TIME;  // the owner's time it was converted with
        std::size_t max_bytes = 0;
        bool answered = false;        // the owner has put its answer
        bool incr = false;            // and it comes in pieces
        bool piece_waiting = false;   // a piece came while the one before was being taken
        std::optional<unsigned int> property_reply;
        std::string bytes;
        // The text or image of an INCR transfer, written into a replacement
        // of the slot piece by piece instead of into `bytes`; removed with
        // the read if it is not taken. `taken` and `head`: how much came in
        // all, and how it began.
        std::optional<SlotDraft> draft;
        std::size_t taken = 0;
        std::string head;
        std::vector<xcb_atom_t> targets;
        std::size_t names_asked = 0;  // of `targets`, in order
        std::optional<unsigned int> name_reply;
        Clock::time_point started;
        Clock::time_point deadline;  // of this step, and never after the whole read's
    };

    // An offer on its way: the server's time to take the selection by
    // first, then whether it was taken.
    struct Offering {
        std::shared_ptr<const HeldSlot> content;
        xcb_atom_t type;
        std::optional<unsigned int> owner_reply;
        Clock::time_point deadline;
    };

    // The target that a slot offered under `type` is served as.
    [[nodiscard]] xcb_atom_t type_atom(std::string_view type) const;
    [[nodiscard]] AppError lost() const;
    [[nodiscard]] AppError refused(const xcb_generic_error_t& error) const;
    [[nodiscard]] AppError silent() const;
    // Start-up only: the reply to be freed, or the server's refusal.
    [[nodiscard]] Result<void*> await_reply(unsigned int sequence);
    [[nodiscard]] Result<std::optional<xcb_window_t>> current_owner();
    // Whether the event tells of a new owner that is not this bridge.
    bool note_owner(const xcb_generic_event_t& event);
    void handle(const xcb_generic_event_t& event);
    // Takes the replies that have come; whether any had.
    bool take_replies();
    void expire(Clock::time_point now);
    void arm_deadline();

    // Reading (x11_read.cpp).
    void cancel_read();
    void drop_incoming();
    void convert(xcb_atom_t target, std::size_t max_bytes);
    void take_property();
    void got_notify(const xcb_selection_notify_event_t& notify);
    void got_new_piece();
    void got_property(const xcb_get_property_reply_t& property);
    void got_name(const xcb_get_atom_name_reply_t* name);
    // A conversion has ended: its bytes, nothing when the owner refused it,
    // sent too much or stalled.
    void converted(std::optional<std::string> bytes, xcb_atom_t type);
    void choose_text();
    void read_ended(DesktopContent content);
    void step_deadline(std::chrono::milliseconds step);

    // Offering (x11_serve.cpp).
    void got_stamp(xcb_timestamp_t time);
    void got_owner(xcb_window_t owner);
    // Serving (x11_serve.cpp).
    void answer(const xcb_selection_request_event_t& request);
    [[nodiscard]] bool put_answer(const xcb_selection_request_event_t& request, xcb_atom_t property);
    void next_piece(xcb_window_t requestor, xcb_atom_t property);
    // The piece of the slot from `at` on, into piece_.
    [[nodiscard]] SysResult<std::size_t> read_piece(const HeldSlot& slot, std::size_t at);
    void drop_requestor(xcb_window_t requestor);
    void expire_transfers(Clock::time_point now);
    void stop_watching(xcb_window_t requestor);

    xcb_connection_t* connection_;
    std::string display_;
    int screen_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_window_t root_ = XCB_WINDOW_NONE;
    Atoms atoms_{};
    std::uint8_t xfixes_event_ = 0;
    bool xwayland_ = false;
    std::size_t max_piece_ = 0;
    UniqueFd timer_;
    // An event taken off the socket while nothing was waiting for it: the
    // timer stands in for the socket, which is not ready for it.
    Event queued_{nullptr, &std::free};
    // Events are handled a batch at a time, so that a flood of them never
    // keeps the loop from its signals; the rest waits for the next turn.
    bool more_events_ = false;

    // The newest owner XFixes told of, and when it took the selection.
    xcb_window_t owner_ = XCB_WINDOW_NONE;
    xcb_timestamp_t owner_time_ = XCB_CURRENT_TIME;
    xcb_atom_t transfer_ = XCB_ATOM_NONE;
    unsigned int reads_ = 0;
    std::optional<Incoming> incoming_;
    // Where the text or image being read is written as it comes in.
    std::string store_dir_;
    std::string slot_name_;
    // What dispatch reports next.
    bool new_selection_ = false;
    bool offer_ended_ = false;
    std::optional<Result<DesktopContent>> read_done_;
    std::optional<AppError> offer_failed_;

    std::optional<Offering> offering_;
    // Ours while `owning_`; in-flight transfers keep their own reference.
    std::shared_ptr<const HeldSlot> content_;
    // What a piece is read into from the slot's file before it is sent.
    std::unique_ptr<char[]> piece_;
    xcb_atom_t content_type_ = XCB_ATOM_NONE;
    xcb_timestamp_t own_time_ = XCB_CURRENT_TIME;
    bool owning_ = false;
    std::vector<Outgoing> transfers_;
};
