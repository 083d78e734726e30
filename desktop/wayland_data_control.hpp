// The Wayland clipboard's client, written once over both data-control
// protocols: the class of wayland_clipboard.cpp (the connection, and the
// offers), wayland_read.cpp (reading a selection) and wayland_serve.cpp
// (serving one of ours to a reader). Only they include it.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <wayland-client.h>

#include "clipboard_protocol.hpp"
#include "ext-data-control-client.h"
#include "wlr-data-control-client.h"

// A namespace of its own, not an anonymous one: the three files share the
// class, and its names stay apart from the X11 client's in the same bridge.
namespace wayland_data_control {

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

    ~DataControlClipboard() override;

    // Binds the device and takes in the selection current now.
    Result<void> start();

    void add_poll_fds(std::vector<pollfd>& fds) override;
    Result<DesktopEvents> dispatch(std::span<const pollfd> ready) override;
    Result<std::optional<DesktopContent>> read_selection() override;
    Result<void> offer(std::shared_ptr<const HeldSlot> content, std::string_view type) override;
    void draft_into(const std::string& store_dir, const std::string& slot_name) override {
        store_dir_ = store_dir;
        slot_name_ = slot_name;
    }

    void withdraw() override;
    std::string description() const override;

    static void on_data_offer(void* data, typename P::Device*, typename P::Offer* proxy);
    static void on_selection(void* data, typename P::Device*, typename P::Offer* proxy);
    static void on_primary_selection(void* data, typename P::Device*, typename P::Offer* proxy);

    static void on_finished(void* data, typename P::Device*) { static_cast<DataControlClipboard*>(data)->finished_ = true; }

    static void on_offer_type(void* data, typename P::Offer* proxy, const char* type) {
        auto* self = static_cast<DataControlClipboard*>(data);
        for (auto& offer : self->announced_) {
            if (offer.proxy == proxy) offer.types.emplace_back(type);
        }
    }

    static void on_send(void* data, typename P::Source* proxy, const char*, std::int32_t fd);
    static void on_cancelled(void* data, typename P::Source* proxy);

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
    Result<std::optional<DesktopContent>> read_text(Clock::time_point started);

    // Asks the owner of the current selection for one type, into a pipe
    // whose end of ours the loop reads.
    Result<void> begin_receive(Reading::Stage stage, const std::string& type, Clock::time_point started);

    // Takes what the owner has written so far; at its end, or when it
    // sends too much, the read is done.
    void take_piece();

    // `whole`: the owner sent everything and closed its end; otherwise it
    // sent too much or stalled, and what it sent is no copy.
    void read_ended(bool whole);

    // Writes to the reader as far as its pipe takes: whether the transfer
    // is over (all written, or the reader has gone).
    bool write_some_of(Serving& serving);

    void serve(std::span<const pollfd> ready);

    static bool expired(Clock::time_point started, Clock::time_point last_progress, Clock::time_point now) {
        return now - last_progress >= std::chrono::milliseconds(SILENCE_MS) ||
               now - started >= std::chrono::milliseconds(WHOLE_TRANSFER_MS);
    }

    void drop_stalled();

    // The timer wakes the loop when the first running transfer would be
    // given up.
    void arm_deadline();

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

}  // namespace wayland_data_control
