#include "bridge.hpp"

#include <malloc.h>
#include <sys/signalfd.h>

#include <span>
#include <utility>
#include <vector>

#include "slot_file.hpp"
#include "slot_replace.hpp"
#include "store_watch.hpp"
#include "sys.hpp"
#include "transfer_rules.hpp"
#include "wait.hpp"

namespace {

constexpr const char LABEL[] = "desktop: ";

// A failed transfer is written to the journal and the bridge goes on; the
// next copy on either side may well succeed.
void report(const AppError& error) { static_cast<void>(write_all(2, LABEL + error_text(error) + '\n')); }

sigset_t stop_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, signal);
    return set;
}

class Bridge {
public:
    Bridge(const BridgeSetup& setup, StoreWatch watch, std::unique_ptr<ClipboardProtocol> desktop)
        : setup_(setup), slot_path_(setup.store_dir + '/' + setup.slot_name), watch_(std::move(watch)),
          desktop_(std::move(desktop)) {
        desktop_->draft_into(setup_.store_dir, setup_.slot_name);
    }

    Result<void> run(int signals) {
        // The selection current at the start is taken like a new one; an
        // empty desktop (a fresh session, or after a restart of this bridge,
        // whose offer ended with it) gets the slot instead.
        starting_ = true;
        begin_read();
        std::vector<pollfd> fds;
        for (;;) {
            fds.assign({{signals, POLLIN, 0}, {watch_.fd(), POLLIN, 0}});
            desktop_->add_poll_fds(fds);
            const auto ready = wait_for(fds, -1);
            if (!ready) return fail(AppError::io("Warten auf Ereignisse fehlgeschlagen", ready.error()));
            if (fds[0].revents & POLLIN) {
                // Our offer goes first, so that nothing is left offering a
                // slot the user may think is no longer bridged.
                desktop_->withdraw();
                return {};
            }
            // The desktop before the slot: a desktop copy is dated by the
            // moment its announcement is taken in, and compared with the
            // slot as it is then.
            auto events = desktop_->dispatch(std::span<const pollfd>(fds).subspan(2));
            if (!events) return fail(std::move(events.error()));
            if (events->offer_failed) {
                state_.desktop_holds_other();
                report(*events->offer_failed);
            }
            if (events->new_selection) {
                begin_read();
            } else {
                if (events->offer_ended) state_.desktop_holds_other();
                if (events->read) {
                    if (*events->read) {
                        took(std::move(**events->read));
                    } else {
                        starting_ = false;
                        report(events->read->error());
                    }
                }
            }
            if (fds[1].revents & POLLIN) {
                auto touched = watch_.slot_touched();
                if (!touched) return fail(std::move(touched.error()));
                if (*touched) slot_changed();
            }
        }
    }

private:
    // A new desktop selection: the slot as it is now decides later whether
    // the copy is still the newer one, however long its transfer takes.
    void begin_read() {
        announced_ = identify_slot(slot_path_);
        auto content = desktop_->read_selection();
        if (!content) {
            starting_ = false;
            return report(content.error());
        }
        if (*content) took(std::move(**content));
    }

    // What the desktop's selection held, once read.
    void took(DesktopContent content) {
        const bool starting = std::exchange(starting_, false);
        if (content.kind != DesktopContent::Kind::Text && content.kind != DesktopContent::Kind::Image) {
            // An empty clipboard leaves the slot as it is, and a secret never
            // reaches it; the next slot is offered whatever it holds.
            state_.desktop_holds_other();
            if (starting && content.kind == DesktopContent::Kind::Nothing) slot_changed();
            return;
        }
        auto holds = content.draft ? slot_holds(slot_path_, *content.draft) : slot_holds(slot_path_, content.bytes);
        if (!holds) report(holds.error());
        // An unchanged slot stays as it is; a draft written meanwhile goes.
        if (!state_.take_from_desktop(holds && *holds)) return state_.desktop_in_slot(slot_version(slot_path_));
        bool superseded = false;
        SlotIdentity written;
        // Written while it came in, the copy is only renamed over the slot
        // here, with the same check for a newer one.
        auto stored =
            content.draft
                ? content.draft->commit(&announced_, &superseded, &written)
                : replace_slot(setup_.store_dir, setup_.slot_name, content.bytes, &announced_, &superseded, &written);
        if (!stored) {
            report(stored.error());
        } else if (superseded) {
            // A copy into the slot came after the desktop's was announced:
            // it is the newer one, and goes to the desktop.
            state_.desktop_holds_other();
            slot_changed();
        } else if (const SlotVersion version = slot_version(slot_path_); version.identity == written) {
            // Our own replacement is known without reading it back; a newer
            // one made since is another file, and is read.
            last_read_ = version;
            state_.desktop_in_slot(version);
        }
    }

    void slot_changed() {
        // The watch reports more than the slot's replacements (a write in
        // place ends with a close; the store made again); an unchanged slot
        // is not read again, which would hold its content twice.
        const SlotVersion version = slot_version(slot_path_);
        if (version.identity.exists && version == last_read_) return;
        last_read_ = version;
        auto slot = hold_slot(slot_path_);
        if (!slot) return report(slot.error());
        if (!*slot || (*slot)->size() == 0 || state_.holds_desktop_copy(version)) return;
        // Read once, on the way to the offer: its type, and whether it holds
        // what the desktop already has from us.
        const auto look = look_at(**slot, state_.standing_offer());
        if (!look) return report(look.error());
        // Changed in place while it was looked at: the watch tells of it
        // again, and the slot as it is then is offered.
        if (!*look || (*look)->same) return;
        // One open file, shared by the offer that serves it and by the
        // check whether the next slot is the same.
        auto held = std::make_shared<const HeldSlot>(std::move(**slot));
        if (auto offered = desktop_->offer(held, (*look)->type); !offered) {
            state_.desktop_holds_other();
            return report(offered.error());
        }
        state_.offered(std::move(held));
    }

    const BridgeSetup& setup_;
    std::string slot_path_;
    StoreWatch watch_;
    std::unique_ptr<ClipboardProtocol> desktop_;
    TransferState state_;
    SlotVersion last_read_;
    // The slot when the selection being read was announced.
    SlotIdentity announced_;
    // Until the selection found at the start is read.
    bool starting_ = false;
};

}  // namespace

Result<void> run_bridge(const BridgeSetup& setup, std::unique_ptr<ClipboardProtocol> desktop, std::string_view path_line) {
    // Content of up to 64 MiB comes and goes for as long as the session
    // lasts. A fixed threshold keeps every large buffer mapped on its own
    // and given back when freed; by default glibc raises it after the first
    // large free, and the next copies then stay in the heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Taken from a signalfd in the loop instead of by handlers: the loop
    // sees a stop at any moment, with transfers running or not, and ends
    // them after withdrawing the offer.
    const sigset_t signals = stop_signals();
    static_cast<void>(block_signals(signals));
    auto signal_fd = open_signal_fd(signals);
    if (!signal_fd) return fail(AppError::io("signalfd konnte nicht eingerichtet werden", signal_fd.error()));
    auto watch = StoreWatch::open(setup.runtime_dir, setup.store_dir, setup.slot_name);
    if (!watch) return fail(std::move(watch.error()));
    static_cast<void>(write_all(2, LABEL + std::string(path_line) + '\n'));
    Bridge bridge(setup, std::move(*watch), std::move(desktop));
    return bridge.run(signal_fd->get());
}
