#include "x11_clipboard.hpp"

#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <cstring>

#include "sys.hpp"
#include "x11_timing.hpp"

namespace {

// The X server itself answers at once; this only catches one that hangs.
constexpr std::chrono::milliseconds SERVER_ANSWER{5000};
// Xlib's request limit without BIG-REQUESTS: larger pieces would only make
// each write to the server longer, and the loop waits for it.
constexpr std::size_t LARGEST_PIECE = 256 * 1024;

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

AppError X11Clipboard::lost() const {
    return AppError::message("Die Verbindung zum X-Server " + display_ +
                             " ist abgebrochen; die X11-Sitzung ist nicht mehr erreichbar.");
}

Result<void> X11Clipboard::start(bool beside_wayland) {
    static constexpr const char* names[] = {
        "CLIPBOARD",   "TARGETS",  "TIMESTAMP", "INCR", "UTF8_STRING", "text/plain;charset=utf-8", "application/octet-stream",
        "x-kde-passwordManagerHint", "VELLCOPY_STAMP", "VELLCOPY_TRANSFER_0", "VELLCOPY_TRANSFER_1", "VELLCOPY_TRANSFER_2",
        "VELLCOPY_TRANSFER_3"};
    xcb_atom_t* slots[] = {&atoms_.clipboard,   &atoms_.targets,  &atoms_.timestamp, &atoms_.incr,
                           &atoms_.utf8_string, &atoms_.text_plain_utf8, &atoms_.octet_stream,
                           &atoms_.secret_hint, &atoms_.stamp,   &atoms_.transfers[0], &atoms_.transfers[1],
                           &atoms_.transfers[2], &atoms_.transfers[3]};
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

Result<void*> X11Clipboard::await_reply(unsigned int sequence, bool* refused) {
    const auto deadline = Clock::now() + SERVER_ANSWER;
    for (;;) {
        xcb_flush(connection_);
        void* reply = nullptr;
        xcb_generic_error_t* error = nullptr;
        if (xcb_poll_for_reply(connection_, sequence, &reply, &error) != 0 && (reply || error)) {
            if (reply) return reply;
            if (refused) {
                std::free(error);
                *refused = true;
                return nullptr;
            }
            const int code = error->error_code;
            std::free(error);
            return fail(AppError::message("Der X-Server " + display_ + " hat eine Anfrage der Brücke abgelehnt (X-Fehler " +
                                          std::to_string(code) + ")."));
        }
        if (xcb_connection_has_error(connection_) != 0) return fail(lost());
        const int left = milliseconds_until(deadline);
        if (left == 0) return fail(AppError::message("Der X-Server " + display_ + " antwortet nicht."));
        struct pollfd fd = {xcb_get_file_descriptor(connection_), POLLIN, 0};
        if (const auto ready = poll_fds(&fd, 1, left); !ready) {
            return fail(AppError::io("Warten auf den X-Server fehlgeschlagen", ready.error()));
        }
    }
}

Result<X11Clipboard::Event> X11Clipboard::await_event(Clock::time_point deadline,
                                                     const std::function<bool(const xcb_generic_event_t&)>& wanted,
                                                     Until until) {
    for (;;) {
        xcb_flush(connection_);
        while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
            Event event(raw, &std::free);
            if ((event->response_type & 0x7f) == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
                if (note_owner(*event)) owner_changed_ = true;
            } else if (wanted(*event)) {
                return event;
            } else {
                pending_.push_back(std::move(event));
            }
        }
        if (xcb_connection_has_error(connection_) != 0) return fail(lost());
        const int left = milliseconds_until(deadline);
        if (left == 0 || (until == Until::OwnerChange && owner_changed_)) return Event(nullptr, &std::free);
        struct pollfd fd = {xcb_get_file_descriptor(connection_), POLLIN, 0};
        if (const auto ready = poll_fds(&fd, 1, left); !ready) {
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

Result<xcb_timestamp_t> X11Clipboard::server_time() {
    // An empty append changes nothing but tells the time of the change:
    // the way to a timestamp that is not CurrentTime.
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, atoms_.stamp, XCB_ATOM_INTEGER, 32, 0, nullptr);
    auto event = await_event(Clock::now() + SERVER_ANSWER, [&](const xcb_generic_event_t& e) {
        const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(e);
        return (e.response_type & 0x7f) == XCB_PROPERTY_NOTIFY && notify.window == window_ && notify.atom == atoms_.stamp;
    });
    if (!event) return fail(std::move(event.error()));
    if (!*event) return fail(AppError::message("Der X-Server " + display_ + " antwortet nicht."));
    return reinterpret_cast<const xcb_property_notify_event_t*>(event->get())->time;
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
    xcb_flush(connection_);
    fds.push_back({xcb_get_file_descriptor(connection_), POLLIN, 0});
    // Events a wait has already taken off the socket make no descriptor
    // ready; the timer stands in for them, and for the next deadline.
    if (pending_.empty()) {
        if (xcb_generic_event_t* raw = xcb_poll_for_queued_event(connection_)) pending_.emplace_back(raw, &std::free);
    }
    if (!pending_.empty() || owner_changed_) {
        arm_timer(timer_.get(), 0);
    } else if (!transfers_.empty()) {
        auto first = transfers_.front().deadline;
        for (const Outgoing& transfer : transfers_) first = std::min(first, transfer.deadline);
        arm_timer(timer_.get(), std::max(1, milliseconds_until(first)));
    } else {
        disarm_timer(timer_.get());
    }
    fds.push_back({timer_.get(), POLLIN, 0});
}

Result<DesktopEvent> X11Clipboard::dispatch(std::span<const pollfd> ready) {
    for (const pollfd& fd : ready) {
        if (fd.fd == timer_.get() && (fd.revents & POLLIN)) {
            std::uint64_t expirations = 0;
            static_cast<void>(read_some(timer_.get(), &expirations, sizeof expirations));
        }
    }
    DesktopEvent outcome = DesktopEvent::None;
    if (owner_changed_) {
        owner_changed_ = false;
        outcome = DesktopEvent::NewSelection;
    }
    while (!pending_.empty()) {
        Event event = std::move(pending_.front());
        pending_.pop_front();
        handle(*event, outcome);
    }
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
        Event event(raw, &std::free);
        handle(*event, outcome);
    }
    if (xcb_connection_has_error(connection_) != 0) return fail(lost());
    expire_transfers();
    xcb_flush(connection_);
    return outcome;
}

void X11Clipboard::handle(const xcb_generic_event_t& event, DesktopEvent& outcome) {
    const std::uint8_t type = event.response_type & 0x7f;
    if (type == 0) {
        // Requests to a requestor's window fail once it is gone.
        const auto& error = reinterpret_cast<const xcb_generic_error_t&>(event);
        if (error.error_code == XCB_WINDOW) drop_requestor(error.resource_id);
        return;
    }
    if (type == xfixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
        if (note_owner(event)) outcome = DesktopEvent::NewSelection;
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
            if (outcome == DesktopEvent::None) outcome = DesktopEvent::OfferEnded;
            break;
        }
        case XCB_SELECTION_REQUEST:
            answer(reinterpret_cast<const xcb_selection_request_event_t&>(event));
            break;
        case XCB_PROPERTY_NOTIFY: {
            const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
            if (notify.window != window_ && notify.state == XCB_PROPERTY_DELETE) next_piece(notify.window, notify.atom);
            break;
        }
        default:
            break;  // a late answer to a read that gave up, and the like
    }
}

Result<void> X11Clipboard::offer(std::shared_ptr<const std::string> content, std::string_view type) {
    xcb_atom_t content_type = type.starts_with("text/") ? atoms_.text_plain_utf8 : atoms_.octet_stream;
    if (!type.starts_with("text/") && type != "application/octet-stream") {
        // An image type, named only when an image is offered.
        auto named = await_reply(
            xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(type.size()), type.data()).sequence);
        if (!named) return fail(std::move(named.error()));
        content_type = static_cast<xcb_intern_atom_reply_t*>(*named)->atom;
        std::free(*named);
    }
    auto time = server_time();
    if (!time) return fail(std::move(time.error()));
    xcb_set_selection_owner(connection_, window_, atoms_.clipboard, *time);
    auto owner = current_owner();
    if (!owner) return fail(std::move(owner.error()));
    if (*owner != window_) {
        return fail(AppError::message("Die X11-Zwischenablage auf " + display_ + " ließ sich nicht übernehmen."));
    }
    content_ = std::move(content);
    content_type_ = content_type;
    own_time_ = *time;
    owning_ = true;
    owner_ = window_;
    return {};
}

void X11Clipboard::withdraw() {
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
