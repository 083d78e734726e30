#include "receiver_command.hpp"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "agent_session.hpp"
#include "listen_sockets.hpp"
#include "onward_channel.hpp"
#include "store_location.hpp"
#include "sys.hpp"

namespace {

// These have to be blocked before they can be read from the signalfd: unblocked, their default
// action would end the process at any point.
sigset_t stop_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&set, signal);
    return set;
}

// The user's own agent, for the relaying socket: the one this receiver
// was started with, unless that is a socket of the receiver itself.
std::string upstream_agent(const std::string& folder) {
    const char* value = std::getenv("SSH_AUTH_SOCK");
    if (value == nullptr || *value == '\0') return {};
    const std::string path = value;
    // The slash keeps siblings out of the match: for the folder /a/b, /a/b/s is dropped and
    // /a/bc/s is kept.
    if (path.starts_with(folder + '/')) return {};
    return path;
}

int milliseconds_until(Clock::time_point when) {
    // Rounded up, so that 0.3 ms left waits 1 ms instead of spinning on a timeout of zero. A
    // deadline already past gives 0, and one far off 60000, which merely brings the loop round
    // early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

class Receiver {
public:
    Receiver(ListenSockets sockets, std::string upstream, std::vector<std::string> refused,
             std::vector<std::string> hidden)
        : sockets_(std::move(sockets)) {
        shared_.upstream_agent = std::move(upstream);
        shared_.refused_names = std::move(refused);
        shared_.hidden_names = std::move(hidden);
    }

    Result<void> run(int signals) {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({signals, POLLIN, 0});
            for (const Listener& listener : sockets_.listeners()) fds.push_back({listener.fd.get(), POLLIN, 0});
            // A read whose further connections did not all come gives its
            // slot up once its time is up, whether anyone comes or not.
            forget_stale_fetches(shared_);
            int timeout = -1;
            if (const auto stale = next_stale_fetch(shared_)) timeout = milliseconds_until(*stale);
            for (const auto& session : sessions_) {
                session->add_poll_fds(fds);
                const int left = milliseconds_until(session->deadline());
                timeout = timeout < 0 ? left : std::min(timeout, left);
            }
            const auto ready = poll_fds(fds.data(), fds.size(), timeout);
            if (!ready) return fail(AppError::io("Warten auf Ereignisse fehlgeschlagen", ready.error()));
            if (fds[0].revents & POLLIN) return {};

            std::size_t at = 1 + sockets_.listeners().size();
            for (auto session = sessions_.begin(); session != sessions_.end();) {
                const std::size_t count = (*session)->poll_fd_count();
                const bool goes_on = (*session)->handle(std::span<const pollfd>(fds).subspan(at, count));
                at += count;
                session = goes_on ? std::next(session) : sessions_.erase(session);
            }
            // A spread push opens its connections at once: they are taken
            // a backlog at a time, so that none waits a loop for each.
            for (std::size_t i = 0; i < sockets_.listeners().size(); ++i) {
                if (!(fds[1 + i].revents & POLLIN)) continue;
                for (int taken = 0; taken < LISTEN_BACKLOG && accept_from(sockets_.listeners()[i]); ++taken) {
                }
            }
        }
    }

private:
    // False once no connection is waiting.
    bool accept_from(const Listener& listener) {
        auto peer = accept_connection(listener.fd.get());
        if (!peer) return false;
        // The folder lets in only its owner; root, who is let in anyway,
        // has no business here either.
        const auto credentials = peer_credentials(peer->get());
        if (!credentials || credentials->uid != real_user_id()) return true;
        // The further pieces of a spread push hold no place: its first
        // connection holds one for them all.
        const std::size_t placed = sessions_.size() - shared_.pieces;
        const bool crowded = placed >= MAX_SESSIONS && !make_room();
        if (crowded && sessions_.size() - shared_.pieces >= MAX_SESSIONS + MAX_CROWDED) return true;
        std::string onward = crowded ? std::string() : onward_channel(credentials->pid, sockets_.folder());
        sessions_.push_back(std::make_unique<AgentSession>(std::move(*peer), listener.relays, listener.reads,
                                                           std::move(onward), shared_, crowded));
        return true;
    }

    // At the cap, the connection that has waited longest for a request of
    // its own gives its place up: a place is held by a push under way, not
    // by a peer that only keeps the connection open.
    bool make_room() {
        auto idlest = sessions_.end();
        std::optional<Clock::time_point> oldest;
        for (auto session = sessions_.begin(); session != sessions_.end(); ++session) {
            const auto since = (*session)->idle_since();
            if (since && (!oldest || *since < *oldest)) {
                oldest = since;
                idlest = session;
            }
        }
        if (idlest == sessions_.end()) return false;
        sessions_.erase(idlest);
        return true;
    }

    ListenSockets sockets_;
    ReceiverShared shared_;
    // Declared after shared_, which the sessions are handed, and so destroyed before it.
    std::list<std::unique_ptr<AgentSession>> sessions_;
};

}  // namespace

Result<void> run_receiver(int argument_count) {
    if (argument_count > 1) {
        return fail(AppError::usage("Zu viele Argumente.\nAufruf: vellcopy-receiver"));
    }
    // Taken from a signalfd in the loop, so that a stop always finds the
    // loop between two pushes, never inside the store's replace.
    const sigset_t signals = stop_signals();
    static_cast<void>(block_signals(signals));
    auto signal_fd = open_signal_fd(signals);
    if (!signal_fd) return fail(AppError::io("signalfd konnte nicht eingerichtet werden", signal_fd.error()));
    auto store_dir = locate_store_dir();
    if (!store_dir) return fail(std::move(store_dir.error()));
    const std::string runtime_dir = store_dir->substr(0, store_dir->rfind('/'));
    auto sockets = ListenSockets::open(runtime_dir);
    if (!sockets) return fail(std::move(sockets.error()));
    std::string upstream = upstream_agent(sockets->folder());
    const std::string relayed = upstream.empty() ? "ohne eigenen Agenten" : "mit dem Agenten " + upstream;
    static_cast<void>(write_all(2, std::string(RECEIVER_TOOL_LABEL) + ": nimmt Ablagen an über " + sockets->folder() +
                                       '/' + KEYLESS_SOCKET + " und " + sockets->folder() + '/' + RELAY_SOCKET + " (" +
                                       relayed + ").\n"));
    // Not said where the service manager passed only the sockets of an
    // older unit: nothing reads then.
    const auto& listeners = sockets->listeners();
    if (std::any_of(listeners.begin(), listeners.end(), [](const Listener& listener) { return listener.reads; })) {
        static_cast<void>(write_all(2, std::string(RECEIVER_TOOL_LABEL) + ": lässt Ablagen lesen über " +
                                           sockets->folder() + '/' + READING_SOCKET + " und " + sockets->folder() +
                                           '/' + READING_RELAY_SOCKET + ".\n"));
    }
    // Read once: a change takes effect with the next start of the service.
    const char* refused = std::getenv(REFUSE_VARIABLE);
    const char* hidden = std::getenv(HIDE_VARIABLE);
    Receiver receiver(std::move(*sockets), std::move(upstream), refused_slot_names(refused ? refused : ""),
                      refused_slot_names(hidden ? hidden : ""));
    return receiver.run(signal_fd->get());
}
