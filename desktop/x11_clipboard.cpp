#include "x11_clipboard.hpp"

#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "sys.hpp"
#include "wait.hpp"
#include "x11_timing.hpp"

namespace {

// Events handled in one turn of the loop.
constexpr int EVENTS_PER_TURN = 256;
// Each piece costs the requestor a round trip, so larger ones are faster,
// up to about this size; beyond it requestors took longer over each one
// than the round trips saved (measured against xclip -o with 64 KiB to
// 16 MiB pieces). The loop waits while the server takes a piece in.
constexpr std::size_t LARGEST_PIECE = 1024 * 1024;

}  // namespace

Result<std::unique_ptr<ClipboardProtocol>> connect_x11(const char* display, bool beside_wayland) {
    const char* from_environment = std::getenv("DISPLAY");
    const std::string name = display ? display : from_environment ? from_environment : "";
    int screen = 0;
    xcb_connection_t* connection = xcb_connect(display, &screen);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return fail(AppError::message("Der X-Server " + name + " ist nicht erreichbar."));
    }
    auto timer = open_timer_fd();
    if (!timer) {
        xcb_disconnect(connection);
        return fail(AppError::io("Zeitgeber für die X11-Zwischenablage konnte nicht eingerichtet werden", timer.error()));
    }
    auto clipboard = std::make_unique<X11Clipboard>(connection, name, screen, std::move(*timer));
    if (auto started = clipboard->start(beside_wayland); !started) return fail(std::move(started.error()));
    return std::unique_ptr<ClipboardProtocol>(std::move(clipboard));
}

X11Clipboard::X11Clipboard(xcb_connection_t* connection, std::string display, int screen, UniqueFd timer)
    : connection_(connection), display_(std::move(display)), screen_(screen), timer_(std::move(timer)) {}

X11Clipboard::~X11Clipboard() { xcb_disconnect(connection_); }

xcb_atom_t X11Clipboard::type_atom(std::string_view type) const {
    if (type.starts_with("text/")) return atoms_.text_plain_utf8;
    static constexpr std::string_view images[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};
    static_assert(std::size(images) == std::size(Atoms{}.images));
    for (std::size_t i = 0; i < std::size(images); ++i) {
        if (type == images[i]) return atoms_.images[i];
    }
    return atoms_.octet_stream;
}

AppError X11Clipboard::lost() const {
    return AppError::message("Die Verbindung zum X-Server " + display_ +
                             " ist abgebrochen; die X11-Sitzung ist nicht mehr erreichbar.");
}

Result<void> X11Clipboard::start(bool beside_wayland) {
    // The text types among them let a read decide without asking the
    // server for the name of every target an owner lists; the image types
    // are those a slot can go out as.
    static constexpr const char* names[] = {
        "CLIPBOARD", "TARGETS", "TIMESTAMP", "INCR", "UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "TEXT",
        "application/octet-stream", "x-kde-passwordManagerHint", "VELLCOPY_STAMP", "VELLCOPY_TRANSFER_0",
        "VELLCOPY_TRANSFER_1", "VELLCOPY_TRANSFER_2", "VELLCOPY_TRANSFER_3", "image/png", "image/jpeg", "image/gif",
        "image/webp"};
    xcb_atom_t* slots[] = {&atoms_.clipboard,    &atoms_.targets,      &atoms_.timestamp,    &atoms_.incr,
                           &atoms_.utf8_string,  &atoms_.text_plain_utf8, &atoms_.text_plain, &atoms_.text,
                           &atoms_.octet_stream, &atoms_.secret_hint,  &atoms_.stamp,        &atoms_.transfers[0],
                           &atoms_.transfers[1], &atoms_.transfers[2], &atoms_.transfers[3], &atoms_.images[0],
                           &atoms_.images[1],    &atoms_.images[2],    &atoms_.images[3]};
    static_assert(std::size(names) == std::size(slots));
    std::vector<xcb_intern_atom_cookie_t> cookies;
    for (const char* name : names) {
        cookies.push_back(xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name));
    }
    // Xwayland from 23.1 on names itself by an extension; older ones are
    // known by the Wayland session around them, which the caller found.
    const auto xwayland = xcb_query_extension(connection_, 8, "XWAYLAND");
    const auto xfixes = xcb_query_extension(connection_, 6, "XFIXES");
    for (std::size_t i = 0; i < cookies.size(); ++i) {
        auto reply = await_reply(cookies[i].sequence);
        if (!reply) return fail(std::move(reply.error()));
        *slots[i] = static_cast<xcb_intern_atom_reply_t*>(*reply)->atom;
        std::free(*reply);
    }
    auto found = await_reply(xwayland.sequence);
    if (!found) return fail(std::move(found.error()));
    xwayland_ = static_cast<xcb_query_extension_reply_t*>(*found)->present != 0 || beside_wayland;
    std::free(*found);
    found = await_reply(xfixes.sequence);
    if (!found) return fail(std::move(found.error()));
    const bool has_xfixes = static_cast<xcb_query_extension_reply_t*>(*found)->present != 0;
    std::free(*found);
    if (!has_xfixes) {
        return fail(AppError::message("Der X-Server " + display_ +
                                      " bietet die Erweiterung XFIXES nicht; ohne sie bleibt jede Kopie unbemerkt."));
    }
    // The server has answered by now, so the extension data that libxcb
    // fetches on its own comes at once.
    xfixes_event_ = xcb_get_extension_data(connection_, &xcb_xfixes_id)->first_event;
    auto version = await_reply(xcb_xfixes_query_version(connection_, 1, 0).sequence);
    if (!version) return fail(std::move(version.error()));
    std::free(*version);
    const std::size_t max_request = xcb_get_maximum_request_length(connection_) * std::size_t{4};
    // A ChangeProperty request carries 24 bytes besides the content.
    max_piece_ = std::min(LARGEST_PIECE, max_request - 32);

    auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    for (int i = 0; i < screen_ && screens.rem > 1; ++i) xcb_screen_next(&screens);
    const xcb_screen_t* screen = screens.data;
    root_ = screen->root;
    window_ = xcb_generate_id(connection_);
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(connection_, 0, window_, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    xcb_xfixes_select_selection_input(connection_, window_, atoms_.clipboard,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    auto owner = current_owner();
    if (!owner) return fail(std::move(owner.error()));
    owner_ = owner->value_or(XCB_WINDOW_NONE);
    return {};
}

AppError X11Clipboard::refused(const xcb_generic_error_t& error) const {
    return AppError::message("Der X-Server " + display_ + " hat eine Anfrage der Brücke abgelehnt (X-Fehler " +
                             std::to_string(error.error_code) + ").");
}

AppError X11Clipboard::silent() const { return AppError::message("Der X-Server " + display_ + " antwortet nicht."); }

// Only the start-up waits here, before the loop exists and before any other
// client takes part: the server answers these at once unless it hangs,
// which the bound catches.
Result<void*> X11Clipboard::await_reply(unsigned int sequence) {
    const auto deadline = Clock::now() + SERVER_ANSWER;
    for (;;) {
        xcb_flush(connection_);
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0 && (reply || error)) {
            if (reply) return reply;
            const AppError refusal = refused(*error);
            std::free(error);
            return fail(refusal);
        }
        if (xcb_connection_has_error(connection_) != 0) return fail(lost());
        const int left = milliseconds_until(deadline);
        if (left == 0) return fail(silent());
        pollfd fd = {xcb_get_file_descriptor(connection_), POLLIN, 0};
        if (const auto ready = wait_for({&fd, 1}, left); !ready) {
            return fail(AppError::io("Warten auf den X-Server fehlgeschlagen", ready.error()));
        }
    }
}

Result<std::optional<xcb_window_t>> X11Clipboard::current_owner() {
    auto reply = await_reply(xcb_get_selection_owner(connection_, atoms_.clipboard).sequence);
    if (!reply) return fail(std::move(reply.error()));
    const xcb_window_t owner = static_cast<xcb_get_selection_owner_reply_t*>(*reply)->owner;
    std::free(*reply);
    if (owner == XCB_WINDOW_NONE) return std::optional<xcb_window_t>{};
    return std::optional<xcb_window_t>(owner);
}

bool X11Clipboard::note_owner(const xcb_generic_event_t& event) {
    const auto& notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event);
    if (notify.selection != atoms_.clipboard || notify.owner == window_) return false;
    // Told of after the bridge took the selection again, but older.
    if (owning_ && !not_before(notify.selection_timestamp, own_time_)) return false;
    owner_ = notify.owner;
    owner_time_ = notify.selection_timestamp;
    return true;
}

void X11Clipboard::add_poll_fds(std::vector<pollfd>& fds) {
    // Replies and events already taken off the socket make it no longer
    // ready; they are handled now, or the timer stands in for them.
    while (take_replies()) {
    }
    xcb_flush(connection_);
    if (!queued_) queued_.reset(xcb_poll_for_queued_event(connection_));
    fds.push_back({xcb_get_file_descriptor(connection_), POLLIN, 0});
    arm_deadline();
    fds.push_back({timer_.get(), POLLIN, 0});
}

void X11Clipboard::arm_deadline() {
    if (queued_ || more_events_ || new_selection_ || offer_ended_ || read_done_ || offer_failed_) {
        return arm_timer(timer_.get(), 0);
    }
    auto first = Clock::time_point::max();
    for (const Outgoing& transfer : transfers_) first = std::min(first, transfer.deadline);
    if (incoming_) first = std::min(first, incoming_->deadline);
    if (offering_) first = std::min(first, offering_->deadline);
    if (first == Clock::time_point::max()) return disarm_timer(timer_.get());
    arm_timer(timer_.get(), std::max(1, milliseconds_until(first)));
}

Result<DesktopEvents> X11Clipboard::dispatch(std::span<const pollfd> ready) {
    for (const pollfd& fd : ready) {
        if (fd.fd == timer_.get() && (fd.revents & POLLIN)) {
            std::uint64_t expirations = 0;
            static_cast<void>(read_some(timer_.get(), &expirations, sizeof expirations));
        }
    }
    int handled = 0;
    if (queued_) {
        const Event event = std::move(queued_);
        queued_.reset();
        handle(*event);
        ++handled;
    }
    more_events_ = false;
    while (!more_events_) {
        Event event(xcb_poll_for_event(connection_), &std::free);
        if (!event) break;
        handle(*event);
        more_events_ = ++handled >= EVENTS_PER_TURN;
    }
    if (xcb_connection_has_error(connection_) != 0) return fail(lost());
    while (take_replies()) {
    }
    if (xcb_connection_has_error(connection_) != 0) return fail(lost());
    expire(Clock::now());
    xcb_flush(connection_);
    DesktopEvents events;
    events.new_selection = std::exchange(new_selection_, false);
    events.offer_ended = std::exchange(offer_ended_, false);
    events.read = std::exchange(read_done_, std::nullopt);
    events.offer_failed = std::exchange(offer_failed_, std::nullopt);
    return events;
}

bool X11Clipboard::take_replies() {
    bool took = false;
    const auto poll_reply = [&](std::optional<unsigned int>& sequence, void** reply, xcb_generic_error_t** error) {
        if (!sequence || xcb_poll_for_reply(connection_, *sequence, reply, error) == 0) return false;
        sequence.reset();
        took = true;
        return true;
    };
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (incoming_ && poll_reply(incoming_->property_reply, &reply, &error)) {
        if (reply) {
            got_property(*static_cast<const xcb_get_property_reply_t*>(reply));
        } else {
            read_done_ = fail(error ? refused(*error) : lost());
            drop_incoming();
        }
    } else if (incoming_ && poll_reply(incoming_->name_reply, &reply, &error)) {
        // An owner may list an atom that does not exist; it names nothing.
        got_name(static_cast<const xcb_get_atom_name_reply_t*>(reply));
    } else if (offering_ && poll_reply(offering_->owner_reply, &reply, &error)) {
        if (reply) {
            got_owner(static_cast<const xcb_get_selection_owner_reply_t*>(reply)->owner);
        } else {
            offer_failed_ = error ? refused(*error) : lost();
            offering_.reset();
        }
    }
    std::free(reply);
    std::free(error);
    return took;
}

void X11Clipboard::expire(Clock::time_point now) {
    expire_transfers(now);
    if (incoming_ && incoming_->deadline <= now) {
        // Given up: whatever it was to bring is taken as nothing.
        for (auto* sequence : {&incoming_->property_reply, &incoming_->name_reply}) {
            if (*sequence) xcb_discard_reply(connection_, **sequence);
            sequence->reset();
        }
        converted(std::nullopt, XCB_ATOM_NONE);
    }
    if (offering_ && offering_->deadline <= now) {
        offering_.reset();
        offer_failed_ = silent();
    }
}

void X11Clipboard::handle(const xcb_generic_event_t& event) {
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == 0) {
        // Requests to a requestor's window fail once it is gone.
        const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
        if (error.error_code == XCB_WINDOW) drop_requestor(error.resource_id);
        return;
    }
    if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
        if (note_owner(event)) {
            // Whatever was being read is of an older selection.
            cancel_read();
            new_selection_ = true;
        }
        return;
    }
    switch (type) {
        case XCB_SELECTION_CLEAR: {
            const auto& clear = reinterpret_cast<const xcb_selection_clear_event_t&>(event);
            if (!owning_ || clear.selection != atoms_.clipboard || clear.owner != window_ ||
                !not_before(clear.time, own_time_)) {
                break;
            }
            owning_ = false;
            content_.reset();
            offer_ended_ = true;
            break;
        }
        case XCB_SELECTION_REQUEST:
            answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
            break;
        case XCB_SELECTION_NOTIFY:
            got_notify(reinterpret_cast<const xcb_selection_notify_event_t&>(event));
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (incoming_ && notify.window == incoming_->window) {
                if (notify.atom == transfer_ && notify.state == XCB_PROPERTY_NEW_VALUE) got_new_piece();
            } else if (notify.window != window_) {
                if (notify.state == XCB_PROPERTY_DELETE) next_piece(notify.window, notify.atom);
            } else if (notify.atom == atoms_.stamp) {
                got_stamp(notify.time);
            }
            // Anything else on our window is dropped: any client may change
            // its properties, as often as it likes.
            break;
        }
        default:
            break;  // a late answer to a read that gave up, and the like
    }
}

Result<void> X11Clipboard::offer(std::shared_ptr<const HeldSlot> content, std::string_view type) {
    // Whatever the desktop held is older than this.
    cancel_read();
    // An empty append changes nothing but tells the time of the change:
    // the way to a timestamp that is not CurrentTime. The selection is
    // taken when it comes.
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
    offering_ = Offering{std::move(content), type_atom(type), std::nullopt, Clock::now() + SERVER_ANSWER};
    return {};
}

void X11Clipboard::withdraw() {
    offering_.reset();
    cancel_read();
    // With the time it was taken at, the server ignores this when another
    // client has taken the selection since.
    if (owning_) xcb_set_selection_owner(connection_, XCB_WINDOW_NONE, atoms_.clipboard, own_time_);
    owning_ = false;
    content_.reset();
    transfers_.clear();
    xcb_flush(connection_);
}

std::string X11Clipboard::description() const {
    if (xwayland_) {
        return "X11-Zwischenablage über Xwayland auf " + display_ +
               ": Kopien reiner Wayland-Programme sieht die Brücke nur, wenn der Compositor sie an Xwayland "
               "weitergibt, und ihre Ablage erreicht Wayland-Programme nur auf demselben Weg.";
    }
    return "X11-Zwischenablage (CLIPBOARD) auf " + display_ + "; die Mausauswahl (PRIMARY) wird nicht übertragen.";
}
