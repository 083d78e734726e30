#include "wayland_clipboard.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "ext-data-control-client.h"
#include "sys.hpp"
#include "transfer_rules.hpp"
#include "wlr-data-control-client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client that sends or takes nothing for this long is given up: an owner
// that never writes, a reader that never reads.
constexpr int SILENCE_MS = 2000;
// And one that trickles is given up after this long in all.
constexpr int WHOLE_TRANSFER_MS = 30000;
constexpr std::size_t HINT_MAX_BYTES = 4096;
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;
// A reader's pipe is widened to this where the kernel allows it (1 MiB is
// the default limit for a user's pipe): fewer wake-ups of both sides for a
// large copy. Each write offers as much.
constexpr std::size_t SERVE_CHUNK = std::size_t{1} << 20;

const char* const TEXT_TYPES[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING", "TEXT", "STRING"};

AppError connection_lost() {
    return AppError::message("Die Verbindung zum Wayland-Compositor ist abgebrochen.");
}

// The two data-control protocols are the same but for their names: the
// standard one, and wlroots' older one that it was made from. The bridge's
// code is written once, over these names.
#define DATA_CONTROL_NAMES(prefix)                                                                           \
    using Manager = prefix##_manager_v1;                                                                     \
    using Device = prefix##_device_v1;                                                                       \
    using Source = prefix##_source_v1;                                                                       \
    using Offer = prefix##_offer_v1;                                                                         \
    using DeviceListener = prefix##_device_v1_listener;                                                      \
    using SourceListener = prefix##_source_v1_listener;                                                      \
    using OfferListener = prefix##_offer_v1_listener;                                                        \
    static const wl_interface* manager_interface() { return &prefix##_manager_v1_interface; }                \
    static Source* create_source(Manager* m) { return prefix##_manager_v1_create_data_source(m); }           \
    static Device* get_device(Manager* m, wl_seat* seat) { return prefix##_manager_v1_get_data_device(m, seat); } \
    static void destroy(Manager* m) { prefix##_manager_v1_destroy(m); }                                      \
    static void set_selection(Device* d, Source* s) { prefix##_device_v1_set_selection(d, s); }              \
    static void destroy(Device* d) { prefix##_device_v1_destroy(d); }                                        \
    static void add_listener(Device* d, const DeviceListener* l, void* data) {                               \
        prefix##_device_v1_add_listener(d, l, data);                                                         \
    }                                                                                                        \
    static void offer(Source* s, const char* type) { prefix##_source_v1_offer(s, type); }                    \
    static void destroy(Source* s) { prefix##_source_v1_destroy(s); }                                        \
    static void add_listener(Source* s, const SourceListener* l, void* data) {                               \
        prefix##_source_v1_add_listener(s, l, data);                                                         \
    }                                                                                                        \
    static void receive(Offer* o, const char* type, int fd) { prefix##_offer_v1_receive(o, type, fd); }      \
    static void destroy(Offer* o) { prefix##_offer_v1_destroy(o); }                                          \
    static void add_listener(Offer* o, const OfferListener* l, void* data) {                                 \
        prefix##_offer_v1_add_listener(o, l, data);                                                          \
    }

struct ExtDataControl {
    DATA_CONTROL_NAMES(ext_data_control)
    static constexpr const char* name = "ext-data-control-v1";
    template <class H>
    static DeviceListener device_listener() {
        return {H::on_data_offer, H::on_selection, H::on_finished, H::on_primary_selection};
    }
};

struct WlrDataControl {
    DATA_CONTROL_NAMES(zwlr_data_control)
    static constexpr const char* name = "wlr-data-control-unstable-v1";
    template <class H>
    static DeviceListener device_listener() {
        return {H::on_data_offer, H::on_selection, H::on_finished};
    }
};

#undef DATA_CONTROL_NAMES

struct Globals {
    wl_seat* seat = nullptr;
    std::uint32_t ext_name = 0;
    std::uint32_t wlr_name = 0;
};

void global_added(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto& globals = *static_cast<Globals*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && !globals.seat) {
        globals.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ExtDataControl::manager_interface()->name) == 0) {
        globals.ext_name = name;
    } else if (std::strcmp(interface, WlrDataControl::manager_interface()->name) == 0) {
        globals.wlr_name = name;
    }
}

void global_removed(void*, wl_registry*, std::uint32_t) {}

const wl_registry_listener REGISTRY_LISTENER = {global_added, global_removed};

// One transfer of an offer of ours to a reader, written as far as the
// reader takes it whenever the loop finds its pipe writable.
struct Serving {
    UniqueFd fd;
    std::shared_ptr<const std::string> content;
    std::size_t at = 0;
    Clock::time_point started;
    Clock::time_point last_progress;
};

template <class P>
class DataControlClipboard final : public ClipboardProtocol {
public:
    DataControlClipboard(wl_display* display, wl_registry* registry, wl_seat* seat, typename P::Manager* manager)
        : display_(display), registry_(registry), seat_(seat), manager_(manager) {}

    ~DataControlClipboard() override {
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

    // Binds the device and takes in the selection current now.
    Result<void> start() {
        auto timer = open_timer_fd();
        if (!timer) return fail(AppError::io("Zeitgeber konnte nicht eingerichtet werden", timer.error()));
        timer_ = std::move(*timer);
        device_ = P::get_device(manager_, seat_);
        P::add_listener(device_, &DEVICE_LISTENER, this);
        if (wl_display_roundtrip(display_) < 0) return fail(connection_lost());
        if (finished_) return fail(device_finished());
        new_selection_ = false;
        offer_ended_ = false;
        return {};
    }

    void add_poll_fds(std::vector<pollfd>& fds) override {
        // Events already queued (none, unless something read without
        // dispatching) are handled before waiting; what they did is
        // reported without a wait, by the timer.
        while (!broken_ && wl_display_prepare_read(display_) != 0) {
            broken_ = wl_display_dispatch_pending(display_) < 0;
            if (broken_ || new_selection_ || offer_ended_) arm_timer(timer_.get(), 1);
        }
        prepared_ = !broken_;
        short display_events = POLLIN;
        if (wl_display_flush(display_) < 0 && errno == EAGAIN) display_events |= POLLOUT;
        fds.push_back({wl_display_get_fd(display_), display_events, 0});
        for (const Serving& serving : serving_) fds.push_back({serving.fd.get(), POLLOUT, 0});
        fds.push_back({timer_.get(), POLLIN, 0});
    }

    Result<DesktopEvent> dispatch(std::span<const pollfd> ready) override {
        if (broken_) return fail(connection_lost());
        const int display_fd = wl_display_get_fd(display_);
        short display_ready = 0;
        for (const pollfd& fd : ready) {
            if (fd.fd == display_fd) display_ready = fd.revents;
        }
        if (prepared_) {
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
            if (fd.fd == timer_.get() && (fd.revents & POLLIN)) {
                std::uint64_t expirations = 0;
                static_cast<void>(read_some(timer_.get(), &expirations, sizeof expirations));
            }
        }
        drop_stalled();
        if (wl_display_dispatch_pending(display_) < 0) return fail(connection_lost());
        if (finished_) return fail(device_finished());
        const DesktopEvent event = new_selection_ ? DesktopEvent::NewSelection
                                   : offer_ended_ ? DesktopEvent::OfferEnded
                                                  : DesktopEvent::None;
        new_selection_ = false;
        offer_ended_ = false;
        return event;
    }

    Result<DesktopContent> read_selection() override {
        if (!current_) return DesktopContent{};
        // Types, hint and text all come from this one offer object, which
        // stands for one selection: a newer selection is a new object.
        const std::vector<std::string>& types = current_->types;
        if (has_type(types, SECRET_HINT_TYPE)) {
            auto hint = receive(std::string(SECRET_HINT_TYPE), HINT_MAX_BYTES);
            if (!hint) return fail(std::move(hint.error()));
            // A hint that cannot be read counts as set.
            if (!*hint || hint_means_secret(**hint)) return DesktopContent{DesktopContent::Kind::Secret, {}};
        }
        const auto type = pick_text_type(types);
        if (!type) return DesktopContent{types.empty() ? DesktopContent::Kind::Nothing : DesktopContent::Kind::Other, {}};
        auto text = receive(*type, MAX_TRANSFER_BYTES);
        if (!text) return fail(std::move(text.error()));
        if (!*text) return DesktopContent{DesktopContent::Kind::Other, {}};
        if ((*text)->empty()) return DesktopContent{};
        return DesktopContent{DesktopContent::Kind::Text, std::move(**text)};
    }

    Result<void> offer(std::shared_ptr<const std::string> content, std::string_view type) override {
        typename P::Source* proxy = P::create_source(manager_);
        if (!proxy) return fail(AppError::io("Angebot für den Wayland-Compositor konnte nicht angelegt werden",
                                             OsError::from_errno(errno)));
        std::vector<std::string> types;
        if (type.starts_with("text/")) {
            types.assign(std::begin(TEXT_TYPES), std::end(TEXT_TYPES));
        } else {
            types.emplace_back(type);
        }
        for (const std::string& offered : types) P::offer(proxy, offered.c_str());
        std::sort(types.begin(), types.end());
        sources_.push_back({proxy, std::move(content), std::move(types)});
        P::add_listener(proxy, &SOURCE_LISTENER, this);
        P::set_selection(device_, proxy);
        return {};
    }

    void withdraw() override {
        if (prepared_) {
            wl_display_cancel_read(display_);
            prepared_ = false;
        }
        // A source that goes away takes the selection with it only while it
        // is the selection: another client's newer copy stays.
        for (auto& source : sources_) P::destroy(source.proxy);
        sources_.clear();
        static_cast<void>(wl_display_flush(display_));
    }

    std::string description() const override {
        return std::string("Wayland-Zwischenablage über ") + P::name +
               ", in beide Richtungen; die primäre Auswahl (mittlere Maustaste) wird nicht übertragen.";
    }

    static void on_data_offer(void* data, typename P::Device*, typename P::Offer* proxy) {
        auto* self = static_cast<DataControlClipboard*>(data);
        self->announced_.push_back({proxy, {}});
        P::add_listener(proxy, &OFFER_LISTENER, self);
    }

    static void on_selection(void* data, typename P::Device*, typename P::Offer* proxy) {
        auto* self = static_cast<DataControlClipboard*>(data);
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

    static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* proxy) {
        auto* self = static_cast<DataControlClipboard*>(data);
        if (auto offer = self->take_announced(proxy)) P::destroy(offer->proxy);
    }

    static void on_finished(void* data, typename P::Device*) { static_cast<DataControlClipboard*>(data)->finished_ = true; }

    static void on_offer_type(void* data, typename P::Offer* proxy, const char* type) {
        auto* self = static_cast<DataControlClipboard*>(data);
        for (auto& offer : self->announced_) {
            if (offer.proxy == proxy) offer.types.emplace_back(type);
        }
    }

    static void on_send(void* data, typename P::Source* proxy, const char*, std::int32_t fd) {
        auto* self = static_cast<DataControlClipboard*>(data);
        UniqueFd reader(fd);
        const auto source = std::find_if(self->sources_.begin(), self->sources_.end(),
                                         [&](const OwnSource& s) { return s.proxy == proxy; });
        if (source == self->sources_.end() || set_nonblocking(reader.get())) return;
        if (source->content->size() > 64 * 1024) widen_pipe(reader.get(), static_cast<int>(SERVE_CHUNK));
        const auto now = Clock::now();
        self->serving_.push_back({std::move(reader), source->content, 0, now, now});
        self->arm_deadline();
    }

    static void on_cancelled(void* data, typename P::Source* proxy) {
        auto* self = static_cast<DataControlClipboard*>(data);
        auto& sources = self->sources_;
        const auto source =
            std::find_if(sources.begin(), sources.end(), [&](const OwnSource& s) { return s.proxy == proxy; });
        if (source == sources.end()) return;
        // Readers that asked before keep being served from the content.
        // One ended means that every older one has as well.
        const auto last = source + 1;
        if (last == sources.end()) self->offer_ended_ = true;
        for (auto ended = sources.begin(); ended != last; ++ended) P::destroy(ended->proxy);
        sources.erase(sources.begin(), last);
    }

private:
    struct AnnouncedOffer {
        typename P::Offer* proxy;
        std::vector<std::string> types;
    };
    struct OwnSource {
        typename P::Source* proxy;
        std::shared_ptr<const std::string> content;
        std::vector<std::string> types;  // sorted
    };

    // Whether a selection offering `types` is the newest offer of ours, as
    // far as the types tell.
    bool is_ours(std::vector<std::string> types) const {
        std::sort(types.begin(), types.end());
        return types == sources_.back().types;
    }

    static inline const typename P::DeviceListener DEVICE_LISTENER = P::template device_listener<DataControlClipboard>();
    static inline const typename P::SourceListener SOURCE_LISTENER = {on_send, on_cancelled};
    static inline const typename P::OfferListener OFFER_LISTENER = {on_offer_type};

    static AppError device_finished() {
        return AppError::message("Der Wayland-Compositor hat die Zwischenablage des Sitzes beendet.");
    }

    std::optional<AnnouncedOffer> take_announced(typename P::Offer* proxy) {
        if (!proxy) return std::nullopt;
        const auto found = std::find_if(announced_.begin(), announced_.end(),
                                        [&](const AnnouncedOffer& offer) { return offer.proxy == proxy; });
        if (found == announced_.end()) return AnnouncedOffer{proxy, {}};
        AnnouncedOffer offer = std::move(*found);
        announced_.erase(found);
        return offer;
    }

    // Reads one type of the current selection: nothing when its owner
    // sends more than `max_bytes`, or stops sending before the end.
    Result<std::optional<std::string>> receive(const std::string& type, std::size_t max_bytes) {
        // Only this end waits in poll; the owner's end is as it expects a
        // pipe's to be, blocking.
        auto pipe = make_pipe();
        if (pipe) {
            if (const auto error = set_nonblocking(pipe->read.get())) pipe = std::unexpected(*error);
        }
        if (!pipe) {
            return fail(AppError::io("Pipe für die Wayland-Zwischenablage konnte nicht angelegt werden", pipe.error()));
        }
        P::receive(current_->proxy, type.c_str(), pipe->write.get());
        pipe->write.reset();
        if (auto flushed = flush_bounded(); !flushed) return fail(std::move(flushed.error()));

        // Read in blocks and joined at the end: a string grown to a large
        // size would hold the old and the new buffer at once, three times
        // the content.
        std::vector<std::string> blocks;
        std::size_t total = 0;
        const auto started = Clock::now();
        for (;;) {
            if (blocks.empty() || blocks.back().size() == READ_BLOCK) {
                blocks.emplace_back();
                blocks.back().reserve(READ_BLOCK);
            }
            std::string& block = blocks.back();
            const std::size_t room = READ_BLOCK - block.size();
            block.resize(READ_BLOCK);
            auto got = read_some(pipe->read.get(), block.data() + (READ_BLOCK - room), room);
            block.resize(READ_BLOCK - room + (got ? *got : 0));
            if (got && *got == 0) break;
            if (got) {
                total += *got;
                if (total > max_bytes) return std::optional<std::string>{};
                continue;
            }
            if (!got.error().is(EAGAIN)) {
                return fail(AppError::io("Die Wayland-Zwischenablage konnte nicht gelesen werden", got.error()));
            }
            const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            if (waited >= WHOLE_TRANSFER_MS) return std::optional<std::string>{};
            struct pollfd fd = {pipe->read.get(), POLLIN, 0};
            const auto ready = poll_fds(&fd, 1, std::min<int>(SILENCE_MS, WHOLE_TRANSFER_MS - static_cast<int>(waited)));
            if (!ready) return fail(AppError::io("Warten auf die Wayland-Zwischenablage fehlgeschlagen", ready.error()));
            if (*ready == 0) return std::optional<std::string>{};
        }
        std::string text;
        text.reserve(total);
        for (std::string& block : blocks) {
            text += block;
            std::string().swap(block);
        }
        return std::optional<std::string>(std::move(text));
    }

    // Sends the requests written so far; a compositor that takes none of
    // them for a while counts as lost.
    Result<void> flush_bounded() {
        while (wl_display_flush(display_) < 0) {
            if (errno != EAGAIN) return fail(connection_lost());
            struct pollfd fd = {wl_display_get_fd(display_), POLLOUT, 0};
            const auto ready = poll_fds(&fd, 1, SILENCE_MS);
            if (!ready || *ready == 0) return fail(connection_lost());
        }
        return {};
    }

    void serve(std::span<const pollfd> ready) {
        const auto now = Clock::now();
        for (const pollfd& fd : ready) {
            if (!(fd.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            const auto serving = std::find_if(serving_.begin(), serving_.end(),
                                              [&](const Serving& s) { return s.fd.get() == fd.fd; });
            if (serving == serving_.end()) continue;
            bool done = false;
            while (!done) {
                const std::size_t left = serving->content->size() - serving->at;
                if (left == 0) {
                    done = true;
                    break;
                }
                const auto put = write_some(serving->fd.get(), serving->content->data() + serving->at,
                                            std::min(left, SERVE_CHUNK));
                if (!put) {
                    // Full for now: the next wake-up goes on. Anything else
                    // (the reader has gone) ends this transfer.
                    done = !put.error().is(EAGAIN);
                    break;
                }
                serving->at += *put;
                serving->last_progress = now;
            }
            if (done) serving_.erase(serving);
        }
    }

    void drop_stalled() {
        const auto now = Clock::now();
        std::erase_if(serving_, [&](const Serving& s) {
            return now - s.last_progress >= std::chrono::milliseconds(SILENCE_MS) ||
                   now - s.started >= std::chrono::milliseconds(WHOLE_TRANSFER_MS);
        });
        arm_deadline();
    }

    // The timer wakes the loop when the first running transfer would be
    // given up.
    void arm_deadline() {
        if (serving_.empty()) return disarm_timer(timer_.get());
        auto first = Clock::time_point::max();
        for (const Serving& s : serving_) {
            first = std::min({first, s.last_progress + std::chrono::milliseconds(SILENCE_MS),
                              s.started + std::chrono::milliseconds(WHOLE_TRANSFER_MS)});
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
        arm_timer(timer_.get(), static_cast<int>(std::max<long long>(wait, 1)));
    }

    wl_display* display_;
    wl_registry* registry_;
    wl_seat* seat_;
    typename P::Manager* manager_;
    typename P::Device* device_ = nullptr;
    UniqueFd timer_;
    bool prepared_ = false;
    bool broken_ = false;
    bool new_selection_ = false;
    bool offer_ended_ = false;
    bool finished_ = false;
    // Offers announced but not yet made the selection; the selection's.
    std::vector<AnnouncedOffer> announced_;
    std::optional<AnnouncedOffer> current_;
    // Ours, oldest first, until the compositor ends them.
    std::vector<OwnSource> sources_;
    std::vector<Serving> serving_;
};

template <class P>
Result<std::unique_ptr<ClipboardProtocol>> join(wl_display* display, wl_registry* registry, wl_seat* seat,
                                                std::uint32_t name) {
    auto* manager = static_cast<typename P::Manager*>(wl_registry_bind(registry, name, P::manager_interface(), 1));
    auto clipboard = std::make_unique<DataControlClipboard<P>>(display, registry, seat, manager);
    if (auto started = clipboard->start(); !started) return fail(std::move(started.error()));
    return std::unique_ptr<ClipboardProtocol>(std::move(clipboard));
}

}  // namespace

Result<WaylandJoin> connect_wayland(const char* name) {
    wl_display* display = wl_display_connect(name);
    if (!display) {
        return fail(AppError::io(std::string("Der Wayland-Compositor (") + (name ? name : "WAYLAND_DISPLAY") +
                                     ") ist nicht erreichbar",
                                 OsError::from_errno(errno)));
    }
    wl_registry* registry = wl_display_get_registry(display);
    Globals globals;
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &globals);
    if (wl_display_roundtrip(display) < 0) {
        wl_display_disconnect(display);
        return fail(connection_lost());
    }
    const bool data_control = globals.ext_name || globals.wlr_name;
    if (globals.seat && data_control) {
        auto joined = globals.ext_name ? join<ExtDataControl>(display, registry, globals.seat, globals.ext_name)
                                       : join<WlrDataControl>(display, registry, globals.seat, globals.wlr_name);
        if (!joined) return fail(std::move(joined.error()));
        return WaylandJoin{std::move(*joined), false};
    }
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return WaylandJoin{nullptr, data_control};
}
