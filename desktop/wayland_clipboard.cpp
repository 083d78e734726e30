#include "wayland_clipboard.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "ext-data-control-client.h"
#include "sys.hpp"
#include "transfer_rules.hpp"
#include "wait.hpp"
#include "wlr-data-control-client.h"

namespace {

using Clock = std::chrono::steady_clock;

// A client that sends or takes nothing for this long is given up: an owner
// that never writes, a reader that never reads.
constexpr int SILENCE_MS = 2000;
// And one that trickles is given up after this long in all.
constexpr int WHOLE_TRANSFER_MS = 30000;
constexpr std::size_t HINT_MAX_BYTES = 4096;
// A reader's pipe is widened to this where the kernel allows it (1 MiB is
// the default limit for a user's pipe): fewer wake-ups of both sides for a
// large copy. Each write offers as much.
constexpr std::size_t SERVE_CHUNK = std::size_t{1} << 20;
// Content up to this size goes into the pipe in one write, without asking
// the pipe first.
constexpr std::size_t LARGE_CONTENT = 64 * 1024;
// The most of a copy held at once while it is written into the slot's
// replacement as it comes: one pipe's worth, in the same pages each time.
constexpr std::size_t DRAFT_PIECE = SERVE_CHUNK;
// Readers served at once. Each holds a pipe the reader handed over; one
// more beyond this pushes out the one that has taken nothing for longest,
// so that a flood of readers that never read cannot take every descriptor.
constexpr std::size_t MAX_SERVING = 64;
// Descriptors kept free besides the readers': the bridge's own (the
// connection, the store watch, the signals, the timer, a read's pipe) and
// the ones that come with the compositor's events, which libwayland takes
// up to 28 at a time and ends the connection when it cannot.
constexpr std::size_t DESCRIPTOR_RESERVE = 128;
// The compositor answers a round trip at once unless it hangs.
constexpr int COMPOSITOR_ANSWER_MS = 5000;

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
    while (alive && !done) {
        while (alive && wl_display_prepare_read(display) != 0) alive = wl_display_dispatch_pending(display) >= 0;
        if (!alive) break;
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        pollfd fd = {wl_display_get_fd(display), POLLIN, 0};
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

// One transfer of an offer of ours to a reader, written as far as the
// reader takes it whenever the loop finds its pipe writable.
struct Serving {
    UniqueFd fd;
    std::shared_ptr<const HeldSlot> content;
    std::size_t at = 0;
    // The reader's pipe in all, when it is a pipe and the content large.
    std::size_t pipe_size = 0;
    Clock::time_point started;
    Clock::time_point last_progress;
};

// The read of one type of the current selection, taken from its pipe
// whenever the loop finds it readable.
struct Reading {
    enum class Stage { Hint, Text, Image } stage;
    UniqueFd fd;
    std::size_t max_bytes;
    // Room for the most that is taken, reserved at once: only the pages
    // written to are ever memory, each written once, straight from the pipe
    // (no zero fill, no growing with the old and the new buffer held at
    // once, no joining of pieces at the end).
    std::string bytes;
    // The text or image, also written into a replacement of the slot as it
    // comes in; removed with the read if it is not taken.
    std::optional<SlotDraft> draft;
    // With a draft, `bytes` is only the piece at hand: these tell how much
    // came in all, and how it began.
    std::size_t taken = 0;
    std::string head;
    // For the hint and the text together.
    Clock::time_point started;
    Clock::time_point last_progress;
};

template <class P>
class DataControlClipboard final : public ClipboardProtocol {
public:
    DataControlClipboard(wl_display* display, wl_registry* registry, wl_seat* seat, typename P::Manager* manager,
                         std::size_t descriptors)
        : display_(display), registry_(registry), seat_(seat), manager_(manager),
          serve_cap_(std::clamp<std::size_t>(descriptors > DESCRIPTOR_RESERVE ? descriptors - DESCRIPTOR_RESERVE : 1, 1,
                                             MAX_SERVING)) {}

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
        if (!start_roundtrip(display_)) return fail(connection_lost());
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
            if (broken_ || new_selection_ || offer_ended_ || read_done_) {
                arm_timer(timer_.get(), 1);
                timer_armed_ = true;
            }
        }
        prepared_ = !broken_;
        short display_events = POLLIN;
        if (wl_display_flush(display_) < 0 && errno == EAGAIN) display_events |= POLLOUT;
        fds.push_back({wl_display_get_fd(display_), display_events, 0});
        for (const Serving& serving : serving_) fds.push_back({serving.fd.get(), POLLOUT, 0});
        if (reading_) fds.push_back({reading_->fd.get(), POLLIN, 0});
        fds.push_back({timer_.get(), POLLIN, 0});
    }

    Result<DesktopEvents> dispatch(std::span<const pollfd> ready) override {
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
            if (reading_ && fd.fd == reading_->fd.get() && (fd.revents & (POLLIN | POLLERR | POLLHUP))) take_piece();
            if (fd.fd == timer_.get() && (fd.revents & POLLIN)) {
                std::uint64_t expirations = 0;
                static_cast<void>(read_some(timer_.get(), &expirations, sizeof expirations));
            }
        }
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

    Result<std::optional<DesktopContent>> read_selection() override {
        cancel_read();
        if (!current_) return std::optional<DesktopContent>(DesktopContent{});
        // Types, hint and text all come from this one offer object, which
        // stands for one selection: a newer selection is a new object.
        if (has_type(current_->types, SECRET_HINT_TYPE)) {
            if (auto begun = begin_receive(Reading::Stage::Hint, std::string(SECRET_HINT_TYPE), Clock::now()); !begun) {
                return fail(std::move(begun.error()));
            }
            return std::optional<DesktopContent>{};
        }
        return read_text(Clock::now());
    }

    Result<void> offer(std::shared_ptr<const HeldSlot> content, std::string_view type) override {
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
        for (const std::string& offered : types) P::offer(proxy, offered.c_str());
        std::sort(types.begin(), types.end());
        sources_.push_back({proxy, std::move(content), std::move(types)});
        P::add_listener(proxy, &SOURCE_LISTENER, this);
        P::set_selection(device_, proxy);
        return {};
    }

    void draft_into(const std::string& store_dir, const std::string& slot_name) override {
        store_dir_ = store_dir;
        slot_name_ = slot_name;
    }

    void withdraw() override {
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
        std::size_t pipe_size = 0;
        if (source->content->size() > LARGE_CONTENT) {
            widen_pipe(reader.get(), static_cast<int>(SERVE_CHUNK));
            pipe_size = pipe_capacity(reader.get()).value_or(0);
        }
        auto& serving = self->serving_;
        if (serving.size() >= self->serve_cap_) {
            serving.erase(std::min_element(serving.begin(), serving.end(), [](const Serving& a, const Serving& b) {
                return a.last_progress < b.last_progress;
            }));
        }
        const auto now = Clock::now();
        serving.push_back({std::move(reader), source->content, 0, pipe_size, now, now});
        // Most content fits into the pipe at once: then its descriptor is
        // given back before the next event.
        if (self->write_some_of(serving.back())) serving.pop_back();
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
        std::shared_ptr<const HeldSlot> content;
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

    void cancel_read() {
        reading_.reset();
        read_done_.reset();
    }

    // The text of the current selection, once its hint (if any) has been
    // read; `started` is when the read of this selection began.
    // Without any text type, a PNG is the copy.
    Result<std::optional<DesktopContent>> read_text(Clock::time_point started) {
        const std::vector<std::string>& types = current_->types;
        auto type = pick_text_type(types);
        const Reading::Stage stage = type ? Reading::Stage::Text : Reading::Stage::Image;
        if (!type && has_type(types, IMAGE_TYPE)) type = std::string(IMAGE_TYPE);
        if (!type) {
            return std::optional<DesktopContent>(
                DesktopContent{types.empty() ? DesktopContent::Kind::Nothing : DesktopContent::Kind::Other, {}});
        }
        if (auto begun = begin_receive(stage, *type, started); !begun) return fail(std::move(begun.error()));
        return std::optional<DesktopContent>{};
    }

    // Asks the owner of the current selection for one type, into a pipe
    // whose end of ours the loop reads.
    Result<void> begin_receive(Reading::Stage stage, const std::string& type, Clock::time_point started) {
        // Only this end is read as the loop finds it ready; the owner's end
        // is as it expects a pipe's to be, blocking.
        auto pipe = make_pipe();
        if (pipe) {
            if (const auto error = set_nonblocking(pipe->read.get())) pipe = std::unexpected(*error);
        }
        if (!pipe) {
            return fail(AppError::io("Pipe für die Wayland-Zwischenablage konnte nicht angelegt werden", pipe.error()));
        }
        // As wide as a served pipe: fewer wake-ups on both sides.
        if (stage != Reading::Stage::Hint) widen_pipe(pipe->read.get(), static_cast<int>(SERVE_CHUNK));
        P::receive(current_->proxy, type.c_str(), pipe->write.get());
        pipe->write.reset();
        // Sent by the loop when the compositor does not take it at once.
        static_cast<void>(wl_display_flush(display_));
        const std::size_t max_bytes = stage == Reading::Stage::Hint ? HINT_MAX_BYTES : MAX_TRANSFER_BYTES;
        reading_.emplace(Reading{stage, std::move(pipe->read), max_bytes, {}, {}, 0, {}, started, Clock::now()});
        // Without a draft (none asked for, or the store cannot take one
        // now), the bridge stores the bytes at the end and reports why not.
        if (stage != Reading::Stage::Hint && !store_dir_.empty()) {
            if (auto draft = SlotDraft::begin(store_dir_, slot_name_)) reading_->draft.emplace(std::move(*draft));
        }
        // One byte beyond the most: that is how too much shows.
        reading_->bytes.reserve(reading_->draft ? DRAFT_PIECE : max_bytes + 1);
        arm_deadline();
        return {};
    }

    // Takes what the owner has written so far; at its end, or when it
    // sends too much, the read is done.
    void take_piece() {
        Reading& reading = *reading_;
        for (;;) {
            std::optional<OsError> failed;
            bool ended = false;
            const std::size_t kept = reading.draft ? 0 : reading.bytes.size();
            const std::size_t room_end = reading.draft ? DRAFT_PIECE : reading.max_bytes + 1;
            reading.bytes.resize_and_overwrite(room_end, [&](char* data, std::size_t room) {
                auto got = read_some(reading.fd.get(), data + kept, room - kept);
                if (!got) {
                    failed = got.error();
                    return kept;
                }
                ended = *got == 0;
                return kept + *got;
            });
            if (ended) return read_ended(true);
            if (!failed) {
                reading.last_progress = Clock::now();
                if (!reading.draft) {
                    if (reading.bytes.size() > reading.max_bytes) return read_ended(false);
                    continue;
                }
                const std::string_view piece = reading.bytes;
                if (reading.head.size() < PNG_SIGNATURE_BYTES) {
                    reading.head.append(piece.substr(0, PNG_SIGNATURE_BYTES - reading.head.size()));
                }
                reading.taken += piece.size();
                if (reading.taken > reading.max_bytes) return read_ended(false);
                // What came before is in the file only: a copy that cannot
                // be written there is not taken.
                if (auto appended = reading.draft->append(piece); !appended) {
                    read_done_ = fail(std::move(appended.error()));
                    reading_.reset();
                    return;
                }
                continue;
            }
            if (failed->is(EAGAIN)) return;
            read_done_ = fail(AppError::io("Die Wayland-Zwischenablage konnte nicht gelesen werden", *failed));
            reading_.reset();
            return;
        }
    }

    // `whole`: the owner sent everything and closed its end; otherwise it
    // sent too much or stalled, and what it sent is no copy.
    void read_ended(bool whole) {
        Reading reading = std::move(*reading_);
        reading_.reset();
        if (reading.stage == Reading::Stage::Hint) {
            // A hint that cannot be read counts as set.
            if (!whole || hint_means_secret(reading.bytes)) {
                read_done_ = DesktopContent{DesktopContent::Kind::Secret, {}};
                return;
            }
            auto text = read_text(reading.started);
            if (!text) {
                read_done_ = fail(std::move(text.error()));
            } else if (*text) {
                read_done_ = std::move(**text);
            }
            return;
        }
        if (!whole) {
            read_done_ = DesktopContent{DesktopContent::Kind::Other, {}};
        } else if (reading.draft ? reading.taken == 0 : reading.bytes.empty()) {
            read_done_ = DesktopContent{};
        } else if (reading.stage == Reading::Stage::Text) {
            if (reading.draft) reading.bytes.clear();
            read_done_ = DesktopContent{DesktopContent::Kind::Text, std::move(reading.bytes), std::move(reading.draft)};
        } else {
            // Only what is a PNG by its signature.
            const bool png = is_png(reading.draft ? reading.head : reading.bytes);
            if (reading.draft) reading.bytes.clear();
            read_done_ = DesktopContent{png ? DesktopContent::Kind::Image : DesktopContent::Kind::Other,
                                        png ? std::move(reading.bytes) : std::string(),
                                        png ? std::move(reading.draft) : std::nullopt};
        }
    }

    // Writes to the reader as far as its pipe takes: whether the transfer
    // is over (all written, or the reader has gone).
    bool write_some_of(Serving& serving) {
        if (!scratch_) scratch_ = std::make_unique_for_overwrite<char[]>(SERVE_CHUNK);
        for (;;) {
            const std::size_t left = serving.content->size() - serving.at;
            if (left == 0) return true;
            std::size_t count = std::min(left, SERVE_CHUNK);
            // Only what the pipe has room for is read from the file: what a
            // write leaves over would be read again.
            if (serving.pipe_size > 0) {
                const std::size_t queued = queued_bytes(serving.fd.get()).value_or(0);
                if (queued >= serving.pipe_size) return false;
                count = std::min(count, serving.pipe_size - queued);
            }
            const auto got = serving.content->read_at(serving.at, scratch_.get(), count);
            // A slot written over or cut in place since it was offered ends
            // the transfer here.
            if (!got || *got == 0) return true;
            const auto put = write_some(serving.fd.get(), scratch_.get(), *got);
            // Full for now: the next wake-up goes on. Anything else (the
            // reader has gone) ends this transfer.
            if (!put) return !put.error().is(EAGAIN);
            serving.at += *put;
            serving.last_progress = Clock::now();
        }
    }

    void serve(std::span<const pollfd> ready) {
        for (const pollfd& fd : ready) {
            if (!(fd.revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            const auto serving = std::find_if(serving_.begin(), serving_.end(),
                                              [&](const Serving& s) { return s.fd.get() == fd.fd; });
            if (serving != serving_.end() && write_some_of(*serving)) serving_.erase(serving);
        }
    }

    static bool expired(Clock::time_point started, Clock::time_point last_progress, Clock::time_point now) {
        return now - last_progress >= std::chrono::milliseconds(SILENCE_MS) ||
               now - started >= std::chrono::milliseconds(WHOLE_TRANSFER_MS);
    }

    void drop_stalled() {
        const auto now = Clock::now();
        std::erase_if(serving_, [&](const Serving& s) { return expired(s.started, s.last_progress, now); });
        if (reading_ && expired(reading_->started, reading_->last_progress, now)) read_ended(false);
    }

    // The timer wakes the loop when the first running transfer would be
    // given up.
    void arm_deadline() {
        auto first = Clock::time_point::max();
        const auto note = [&](Clock::time_point started, Clock::time_point last_progress) {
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
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        arm_timer(timer_.get(), static_cast<int>(std::max<long long>(wait, 1)));
        timer_armed_ = true;
    }

    wl_display* display_;
    wl_registry* registry_;
    wl_seat* seat_;
    typename P::Manager* manager_;
    typename P::Device* device_ = nullptr;
    UniqueFd timer_;
    // Whether the timer may be running (it also stops by itself).
    bool timer_armed_ = false;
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
    std::size_t serve_cap_;
    // What a write to a reader is read into from the slot's file; one for
    // all of them, as the loop serves one at a time.
    std::unique_ptr<char[]> scratch_;
    // The read of the current selection while it runs; what it found, until
    // dispatch reports it.
    std::optional<Reading> reading_;
    // Where the text or image being read is written as it comes in.
    std::string store_dir_;
    std::string slot_name_;
    std::optional<Result<DesktopContent>> read_done_;
};

template <class P>
Result<std::unique_ptr<ClipboardProtocol>> join(wl_display* display, wl_registry* registry, wl_seat* seat,
                                                std::uint32_t name, std::size_t descriptors) {
    auto* manager = static_cast<typename P::Manager*>(wl_registry_bind(registry, name, P::manager_interface(), 1));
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
        if (!joined) return fail(std::move(joined.error()));
        return WaylandJoin{std::move(*joined), false};
    }
    if (globals.seat) wl_seat_destroy(globals.seat);
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return WaylandJoin{nullptr, data_control};
}
