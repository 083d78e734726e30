/*
 * Connects to a Wayland compositor, finds a seat and a data-control manager, and turns clipboard
 * events into flags that the bridge's loop collects. A bounded round trip gathers the globals,
 * join builds the client and start takes in the present selection. After that the loop alternates:
 * add_poll_fds opens a prepared read and lists the descriptors, the loop polls, and dispatch ends
 * that read, moves the transfers on and returns what the listeners noted. Our own offers stay in
 * sources_ until the compositor cancels them or withdraw drops them.
 */
#include "wayland_clipboard.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <wayland-client.h>

#include "sys.hpp"
#include "wait.hpp"
#include "wayland_data_control.hpp"

namespace {

using wayland_data_control::Clock;
using wayland_data_control::COMPOSITOR_ANSWER_MS;
using wayland_data_control::ExtDataControl;
using wayland_data_control::WlrDataControl;

// Text goes out under all five names, so that a reader asking for any of them finds it; the last
// three are the X11 ones.
const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

AppError connection_lost() {
    return AppError::message("Die Verbindung zum Wayland-Compositor ist abgebrochen.");
}

struct Globals {
    wl_seat* seat = nullptr;
    std::uint32_t ext_name = 0;
    std::uint32_t wlr_name = 0;
};

void global_added(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& globals = *static_cast<Globals*>(data);
    // Binds the first seat and passes over later ones. The managers are only noted, because the
    // choice between them waits until all globals are in.
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals.seat) {
        globals.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ExtDataControl::manager_interface()->name) == 0) {
        globals.ext_name = name;
    } else if (std::strcmp(interface, WlrDataControl::manager_interface()->name) == 0) {
        globals.wlr_name = name;
    }
}

// Needed although it does nothing: libwayland aborts on an event whose listener entry is null.
void global_removed(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {global_added, global_removed};

// The compositor answers a sync after the requests sent before it, so once the flag is set their
// events have been dispatched too.
void sync_done(void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener SYNC_LISTENER = {sync_done};

// A round trip of the start-up, before the loop exists and before any other
// client can take part: bounded, so that a hung compositor ends the start.
bool start_roundtrip(wl_display* display) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &SYNC_LISTENER, &done);
    const auto deadline = Clock::now() + std::chrono::milliseconds(COMPOSITOR_ANSWER_MS);
    bool alive = true;
    // wl_display_prepare_read fails while events are still queued, so these are dispatched first.
    // Once it succeeds, each way on has to read or cancel.
    while (alive && !done) {
        while (alive && wl_display_prepare_read(display) != 0) alive = wl_display_dispatch_pending(display) >= 0;
        if (!alive) break;
        // The dispatch just above may have run sync_done already; polling now could wait for
        // nothing until the deadline.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        pollfd fd = {wl_display_get_fd(display), POLLIN, 0};
        // EAGAIN means that the socket could not take all the requests. POLLOUT then wakes the
        // wait when there is room, and the next turn flushes the rest.
        if (wl_display_flush(display) < 0 && errno == EAGAIN) fd.events |= POLLOUT;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const auto ready = left > 0 ? wait_for({&fd, 1}, static_cast<int>(left)) : SysResult<int>(0);
        if (ready && *ready > 0 && (fd.revents & POLLIN)) {
            alive = wl_display_read_events(display) >= 0 && wl_display_dispatch_pending(display) >= 0;
        } else {
            wl_display_cancel_read(display);
            alive = ready && *ready > 0 && !(fd.revents & (POLLERR | POLLHUP | POLLNVAL));
        }
    }
    wl_callback_destroy(callback);
    return alive && done;
}

}  // namespace

namespace wayland_data_control {

template <class P>
DataControlClipboard<P>::~DataControlClipboard() {
    // An open read has to be cancelled, and the proxies destroyed, while the connection still
    // exists.
    if (prepared_) wl_display_cancel_read(display_);
    for (auto& offer : announced_) P::destroy(offer.proxy);
    if (current_) P::destroy(current_->proxy);
    for (auto& source : sources_) P::destroy(source.proxy);
    if (device_) P::destroy(device_);
    P::destroy(manager_);
    wl_seat_destroy(seat_);
    wl_registry_destroy(registry_);
    static_cast<void>(wl_display_flush(display_));
    wl_display_disconnect(display_);
}

template <class P>
Result<void> DataControlClipboard<P>::start() {
    auto timer = open_timer_fd();
    if (!timer) return fail(AppError::io("Zeitgeber konnte nicht eingerichtet werden", timer.error()));
    timer_ = std::move(*timer);
    device_ = P::get_device(manager_, seat_);
    P::add_listener(device_, &DEVICE_LISTENER, this);
    // The compositor announces the present selection to a new device, so after this trip current_
    // holds it, or is empty if there is none.
    if (!start_roundtrip(display_)) return fail(connection_lost());
    if (finished_) return fail(device_finished());
    // What the first trip found is the starting state; without this the first dispatch would
    // report it as a change.
    new_selection_ = false;
    offer_ended_ = false;
    return {};
}

template <class P>
void DataControlClipboard<P>::add_poll_fds(std::vector<pollfd>& fds) {
    // Events already queued (none, unless something read without
    // dispatching) are handled before waiting; what they did is
    // reported without a wait, by the timer.
    while (!broken_ && wl_display_prepare_read(display_) != 0) {
        broken_ = wl_display_dispatch_pending(display_) < 0;
        if (broken_ || new_selection_ || offer_ended_ || read_done_) {
            arm_timer(timer_.get(), 1);
            timer_armed_ = true;
        }
    }
    // Remembers that a read is open. dispatch, withdraw or the destructor ends it, and each looks
    // here first so that it is ended once.
    prepared_ = !broken_;
    short display_events = POLLIN;
    if (wl_display_flush(display_) < 0 && errno == EAGAIN) display_events |= POLLOUT;
    fds.push_back({wl_display_get_fd(display_), display_events, 0});
    for (const Serving& serving : serving_) fds.push_back({serving.fd.get(), POLLOUT, 0});
    if (reading_) fds.push_back({reading_->fd.get(), POLLIN, 0});
    fds.push_back({timer_.get(), POLLIN, 0});
}

template <class P>
Result<DesktopEvents> DataControlClipboard<P>::dispatch(std::span<const pollfd> ready) {
    if (broken_) return fail(connection_lost());
    const int display_fd = wl_display_get_fd(display_);
    short display_ready = 0;
    for (const pollfd& fd : ready) {
        if (fd.fd == display_fd) display_ready = fd.revents;
    }
    if (prepared_) {
        // Cleared before the read, because wl_display_read_events uses up the prepared read even
        // when it fails, and the destructor must not cancel it again.
        prepared_ = false;
        if (display_ready & POLLIN) {
            if (wl_display_read_events(display_) < 0) return fail(connection_lost());
        } else {
            wl_display_cancel_read(display_);
            if (display_ready & (POLLERR | POLLHUP | POLLNVAL)) return fail(connection_lost());
        }
    }
    serve(ready);
    for (const pollfd& fd : ready) {
        // An owner that closes its end may show up as POLLHUP without POLLIN, and take_piece then
        // sees the end of the data. reading_ is tested anew for each descriptor, as take_piece may
        // have finished the read.
        if (reading_ && fd.fd == reading_->fd.get() && (fd.revents & (POLLIN | POLLERR | POLLHUP))) take_piece();
        if (fd.fd == timer_.get() && (fd.revents & POLLIN)) {
            std::uint64_t expirations = 0;
            static_cast<void>(read_some(timer_.get(), &expirations, sizeof expirations));
        }
    }
    // Comes after the transfers have moved, so that bytes taken in this turn count as progress
    // before a transfer is judged silent.
    drop_stalled();
    // A newer selection announced here drops the read above.
    if (wl_display_dispatch_pending(display_) < 0) return fail(connection_lost());
    if (finished_) return fail(device_finished());
    DesktopEvents events;
    events.new_selection = std::exchange(new_selection_, false);
    events.offer_ended = std::exchange(offer_ended_, false);
    events.read = std::exchange(read_done_, std::nullopt);
    arm_deadline();
    return events;
}

template <class P>
Result<void> DataControlClipboard<P>::offer(std::shared_ptr<const HeldSlot> content, std::string_view type) {
    typename P::Source* proxy = P::create_source(manager_);
    if (!proxy) return fail(AppError::io("Angebot für den Wayland-Compositor konnte nicht angelegt werden",
                                         OsError::from_errno(errno)));
    // Whatever the desktop held is older than this.
    cancel_read();
    std::vector<std::string> types;
    if (type.starts_with("text/")) {
        types.assign(std::begin(TEXT_TYPES), std::end(TEXT_TYPES));
    } else {
        types.emplace_back(type);
    }
    // The types have to be offered before set_selection, after which the protocol forbids adding
    // more. The list is sorted for is_ours, which sorts the other side too.
    for (const std::string& offered : types) P::offer(proxy, offered.c_str());
    std::sort(types.begin(), types.end());
    sources_.push_back({proxy, std::move(content), std::move(types)});
    P::add_listener(proxy, &SOURCE_LISTENER, this);
    P::set_selection(device_, proxy);
    return {};
}

template <class P>
void DataControlClipboard<P>::withdraw() {
    // If a dispatch follows without a new add_poll_fds, it finds prepared_ cleared and neither
    // reads nor cancels.
    if (prepared_) {
        wl_display_cancel_read(display_);
        prepared_ = false;
    }
    cancel_read();
    // A source that goes away takes the selection with it only while it
    // is the selection: another client's newer copy stays.
    for (auto& source : sources_) P::destroy(source.proxy);
    sources_.clear();
    static_cast<void>(wl_display_flush(display_));
}

template <class P>
std::string DataControlClipboard<P>::description() const {
    return std::string("Wayland-Zwischenablage über ") + P::name +
           ", in beide Richtungen; die primäre Auswahl (mittlere Maustaste) wird nicht übertragen.";
}

template <class P>
void DataControlClipboard<P>::on_data_offer(void* data, typename P::Device*, typename P::Offer* proxy) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // The types follow in events of their own, so the offer waits in announced_, where
    // on_offer_type adds them until a selection event claims it.
    self->announced_.push_back({proxy, {}});
    P::add_listener(proxy, &OFFER_LISTENER, self);
}

template <class P>
void DataControlClipboard<P>::on_selection(void* data, typename P::Device*, typename P::Offer* proxy) {
    auto* self = static_cast<DataControlClipboard*>(data);
    // The read of the selection before, if it still runs, is of an
    // older copy.
    self->cancel_read();
    if (self->current_) P::destroy(self->current_->proxy);
    self->current_ = self->take_announced(proxy);
    // The compositor ends a source of ours before it announces whatever
    // replaced it: a selection with our types while one of ours still
    // stands is ours coming back, and is neither read nor reported.
    if (!self->sources_.empty() && self->current_ && self->is_ours(self->current_->types)) {
        if (self->current_) P::destroy(self->current_->proxy);
        self->current_.reset();
        return;
    }
    self->new_selection_ = true;
}

template <class P>
void DataControlClipboard<P>::on_primary_selection(void* data, typename P::Device*, typename P::Offer* proxy) {
    auto* self = static_cast<DataControlClipboard*>(data);
    if (auto offer = self->take_announced(proxy)) P::destroy(offer->proxy);
}

template <class P>
void DataControlClipboard<P>::on_cancelled(void* data, typename P::Source* proxy) {
    auto* self = static_cast<DataControlClipboard*>(data);
    auto& sources = self->sources_;
    const auto source =
        std::find_if(sources.begin(), sources.end(), [&](const OwnSource& s) { return s.proxy == proxy; });
    if (source == sources.end()) return;
    // Readers that asked before keep being served from the content.
    // One ended means that every older one has as well.
    const auto last = source + 1;
    // With sources A and B, the end of A merely removes A; the end of B removes both and is
    // reported, since no offer of ours is left.
    if (last == sources.end()) self->offer_ended_ = true;
    for (auto ended = sources.begin(); ended != last; ++ended) P::destroy(ended->proxy);
    sources.erase(sources.begin(), last);
}

template <class P>
void DataControlClipboard<P>::drop_stalled() {
    const auto now = Clock::now();
    std::erase_if(serving_, [&](const Serving& s) { return expired(s.started, s.last_progress, now); });
    if (reading_ && expired(reading_->started, reading_->last_progress, now)) read_ended(false);
}

template <class P>
void DataControlClipboard<P>::arm_deadline() {
    auto first = Clock::time_point::max();
    const auto note = [&](Clock::time_point started, Clock::time_point last_progress) {
        // With a start at 0 s and the last bytes at 29 s, silence would end it at 31 s and the
        // total limit at 30 s, so 30 s is noted.
        first = std::min({first, last_progress + std::chrono::milliseconds(SILENCE_MS),
                          started + std::chrono::milliseconds(WHOLE_TRANSFER_MS)});
    };
    for (const Serving& s : serving_) note(s.started, s.last_progress);
    if (reading_) note(reading_->started, reading_->last_progress);
    if (read_done_) first = Clock::now();
    if (first == Clock::time_point::max()) {
        // Once per change, not once per wake-up of the loop: it runs
        // before a slot's change is taken in.
        if (std::exchange(timer_armed_, false)) disarm_timer(timer_.get());
        return;
    }
    // Rounded up, so that the timer does not fire just before expired() turns true. The minimum is
    // 1 because a timerfd set to zero is switched off, not due.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    arm_timer(timer_.get(), static_cast<int>(std::max<long long>(wait, 1)));
    timer_armed_ = true;
}

// For the other files of the class, which call it.
template void DataControlClipboard<ExtDataControl>::arm_deadline();
template void DataControlClipboard<WlrDataControl>::arm_deadline();

}  // namespace wayland_data_control

namespace {

using wayland_data_control::DataControlClipboard;

template <class P>
Result<std::unique_ptr<ClipboardProtocol>> join(wl_display* display, wl_registry* registry, wl_seat* seat,
                                                std::uint32_t name, std::size_t descriptors) {
    // Version 1 keeps the wlr protocol from sending primary selections, which came with version 2
    // and for which WlrDataControl has no handler.
    auto* manager = static_cast<typename P::Manager*>(wl_registry_bind(registry, name, P::manager_interface(), 1));
    // From here the clipboard owns the connection and its proxies; if start fails, its destructor
    // releases them.
    auto clipboard = std::make_unique<DataControlClipboard<P>>(display, registry, seat, manager, descriptors);
    if (auto started = clipboard->start(); !started) return fail(std::move(started.error()));
    return std::unique_ptr<ClipboardProtocol>(std::move(clipboard));
}

}  // namespace

Result<WaylandJoin> connect_wayland(const char* name, std::size_t descriptors) {
    wl_display* display = wl_display_connect(name);
    if (!display) {
        return fail(AppError::io(std::string("Der Wayland-Compositor (") + (name ? name : "WAYLAND_DISPLAY") +
                                     ") ist nicht erreichbar",
                                 OsError::from_errno(errno)));
    }
    wl_registry* registry = wl_display_get_registry(display);
    Globals globals;
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
    if (!start_roundtrip(display)) {
        wl_display_disconnect(display);
        return fail(connection_lost());
    }
    const bool data_control = globals.ext_name || globals.wlr_name;
    if (globals.seat && data_control) {
        auto joined = globals.ext_name
                          ? join<ExtDataControl>(display, registry, globals.seat, globals.ext_name, descriptors)
                          : join<WlrDataControl>(display, registry, globals.seat, globals.wlr_name, descriptors);
        // Nothing to release here: the clipboard made in join has already closed the connection.
        if (!joined) return fail(std::move(joined.error()));
        return WaylandJoin{std::move(*joined), false};
    }
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    // Here data_control can be true only without a seat, as both together were handled above.
    return WaylandJoin{nullptr, data_control};
}
