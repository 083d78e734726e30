#include "termination_signals.hpp"

#include <unistd.h>

#include "sys.hpp"

namespace {

// Every catchable signal whose default action ends the process, but
// SIGPIPE, which is ignored for the whole run (a closed pipe is reported as
// EPIPE). A real fault of this process is delivered even when held, and
// ends it with the file left, like SIGKILL; a fault signal sent with kill
// is held like any other.
constexpr int FIXED_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP, SIGABRT,   SIGBUS,  SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

}  // namespace

const sigset_t& termination_signal_set() {
    static const sigset_t set = [] {
        sigset_t signals;
        ::sigemptyset(&signals);
        for (const int signal : FIXED_SIGNALS) ::sigaddset(&signals, signal);
        // The C library keeps the few real-time signals below SIGRTMIN for itself.
        for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) ::sigaddset(&signals, signal);
        return signals;
    }();
    return set;
}

// Should the kernel refuse the mask, nothing is held: the run goes on as
// it would without this guard, and nothing is looked for or put back.
TerminationSignalsHeld::TerminationSignalsHeld() : watched_(termination_signal_set()) {
    const auto before = block_signals(termination_signal_set());
    held_ = before.has_value();
    if (!held_) {
        ::sigemptyset(&before_);
        ::sigemptyset(&watched_);
        return;
    }
    before_ = *before;
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (::sigismember(&before_, signal) == 1) ::sigdelset(&watched_, signal);
    }
}

TerminationSignalsHeld::~TerminationSignalsHeld() {
    if (held_) set_signal_mask(before_);
}

void TerminationSignalsHeld::end_if_pending(const std::string& path) {
    if (!held_) return;
    const sigset_t pending = pending_signals();
    // Member by member: sigisemptyset of glibc 2.36 misses the signals from
    // 32 on (its word is cut to an int).
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (::sigismember(&pending, signal) != 1 || ::sigismember(&watched_, signal) != 1) continue;
        // A held signal stays pending even when its action is to ignore it
        // (nohup, or SIGINT and SIGQUIT in a background job); the action is
        // looked up only now, once per signal.
        if (signal_action(signal).sa_handler == SIG_IGN) {
            ::sigdelset(&watched_, signal);
            continue;
        }
        unlink_path(path);
        struct sigaction fallback {};
        fallback.sa_handler = SIG_DFL;
        ::sigemptyset(&fallback.sa_mask);
        set_signal_action(signal, fallback);
        set_signal_mask(before_);
        // Still alive: the default action ignores it as the first process of
        // a PID namespace. Going on would write the rest into a file that no
        // longer has a name, only to fail at the rename.
        ::_exit(128 + signal);
    }
}

void TerminationSignalsHeld::discard_file_size_signal() { discard_pending_signal(SIGXFSZ); }
