#include "bridge.hpp"

#include <sys/signalfd.h>
#include <sys/wait.h>

#include <vector>

#include "slot_file.hpp"
#include "slot_replace.hpp"
#include "store_watch.hpp"
#include "sys.hpp"
#include "transfer_rules.hpp"

namespace {

constexpr const char LABEL[] = "desktop: ";
// More offers than this only exist when the desktop never took one away;
// the oldest are ended then.
constexpr std::size_t MAX_OFFERS = 4;

// A failed transfer is written to the journal and the bridge goes on; the
// next copy on either side may well succeed.
void report(const AppError& error) { static_cast<void>(write_all(2, LABEL + error_text(error) + '\n')); }

sigset_t handled_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaddset(&set, signal);
    return set;
}

class Bridge {
public:
    Bridge(const BridgeSetup& setup, StoreWatch watch)
        : setup_(setup), slot_path_(setup.store_dir + '/' + setup.slot_name), watch_(std::move(watch)) {}
    ~Bridge() { stop_children(); }

    Result<void> run(int signals) {
        if (setup_.display == DisplayKind::Wayland) {
            // An empty desktop (a fresh session, or after a restart of this
            // bridge, whose offer ended with it) gets the slot; otherwise the
            // desktop's newer copy arrives through the watch.
            auto current = read_wayland_clipboard();
            if (!current) return fail(std::move(current.error()));
            if (current->kind == DesktopContent::Kind::Nothing) slot_changed();
            auto notify = make_pipe();
            if (!notify) return fail(AppError::io("Pipe für wl-paste konnte nicht angelegt werden", notify.error()));
            auto watcher = start_wayland_watch(notify->write.get());
            if (!watcher) return fail(std::move(watcher.error()));
            watcher_ = *watcher;
            notify_ = std::move(notify->read);
        } else {
            slot_changed();
        }
        for (;;) {
            struct pollfd fds[] = {{signals, POLLIN, 0}, {watch_.fd(), POLLIN, 0}, {notify_.get(), POLLIN, 0}};
            const auto ready = poll_fds(fds, notify_.get() >= 0 ? 3 : 2, -1);
            if (!ready) return fail(AppError::io("Warten auf Ereignisse fehlgeschlagen", ready.error()));
            if (fds[0].revents & POLLIN) {
                auto go_on = handle_signal(signals);
                if (!go_on) return fail(std::move(go_on.error()));
                if (!*go_on) return {};
            }
            if (fds[1].revents & POLLIN) {
                auto touched = watch_.slot_touched();
                if (!touched) return fail(std::move(touched.error()));
                if (*touched) slot_changed();
            }
            if (notify_.get() >= 0 && (fds[2].revents & (POLLIN | POLLHUP))) {
                char lines[512];
                const auto got = read_some(notify_.get(), lines, sizeof lines);
                if (!got || *got == 0) return fail(watch_ended());
                desktop_changed();
            }
        }
    }

private:
    // Whether to go on: false after a stop signal.
    Result<bool> handle_signal(int signals) {
        struct signalfd_siginfo info {};
        const auto got = read_some(signals, &info, sizeof info);
        if (!got) return fail(AppError::io("Signal konnte nicht gelesen werden", got.error()));
        if (info.ssi_signo != SIGCHLD) return false;
        for (std::size_t i = 0; i < offers_.size();) {
            const auto ended = reap_child(offers_[i]);
            if (ended && !*ended) {
                ++i;
                continue;
            }
            state_.offer_ended(offers_[i]);
            offers_.erase(offers_.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if (watcher_ > 0) {
            const auto ended = reap_child(watcher_);
            if (!ended || *ended) {
                watcher_ = -1;
                return fail(watch_ended());
            }
        }
        return true;
    }

    AppError watch_ended() const {
        return AppError::message("wl-paste --watch hat sich beendet; die Wayland-Sitzung ist nicht mehr erreichbar.");
    }

    void desktop_changed() {
        auto content = read_wayland_clipboard();
        if (!content) return report(content.error());
        if (content->kind != DesktopContent::Kind::Text) {
            // An empty clipboard leaves the slot as it is, and a secret never
            // reaches it; the next slot is offered whatever it holds.
            state_.desktop_holds_other();
            return;
        }
        auto slot = read_slot(slot_path_);
        if (!slot) return report(slot.error());
        std::optional<std::string> in_slot;
        if (*slot) in_slot = std::move((*slot)->bytes);
        if (!state_.take_from_desktop(content->bytes, in_slot)) return;
        if (auto stored = replace_slot(setup_.store_dir, setup_.slot_name, content->bytes); !stored) {
            report(stored.error());
        }
    }

    void slot_changed() {
        auto slot = read_slot(slot_path_);
        if (!slot) return report(slot.error());
        if (!*slot || (*slot)->bytes.empty() || !state_.take_from_slot((*slot)->bytes)) return;
        auto offer = offer_on_desktop(setup_.display, (*slot)->file.get(), offer_type((*slot)->bytes));
        if (!offer) return report(offer.error());
        offers_.push_back(*offer);
        state_.offered(*offer, std::move((*slot)->bytes));
        if (offers_.size() > MAX_OFFERS) send_signal(offers_.front(), SIGTERM);
    }

    void stop_children() {
        std::vector<pid_t> children = offers_;
        if (watcher_ > 0) children.push_back(watcher_);
        for (const pid_t child : children) send_signal(child, SIGTERM);
        for (const pid_t child : children) static_cast<void>(wait_for_child(child));
        offers_.clear();
        watcher_ = -1;
    }

    const BridgeSetup& setup_;
    std::string slot_path_;
    StoreWatch watch_;
    TransferState state_;
    UniqueFd notify_;
    pid_t watcher_ = -1;
    std::vector<pid_t> offers_;
};

}  // namespace

Result<void> run_bridge(const BridgeSetup& setup) {
    // Taken from a signalfd in the loop instead of by handlers, so that a
    // stop always finds the loop between two transfers.
    const sigset_t signals = handled_signals();
    static_cast<void>(block_signals(signals));
    auto signal_fd = open_signal_fd(signals);
    if (!signal_fd) return fail(AppError::io("signalfd konnte nicht eingerichtet werden", signal_fd.error()));
    auto watch = StoreWatch::open(setup.runtime_dir, setup.store_dir, setup.slot_name);
    if (!watch) return fail(std::move(watch.error()));
    Bridge bridge(setup, std::move(*watch));
    return bridge.run(signal_fd->get());
}
