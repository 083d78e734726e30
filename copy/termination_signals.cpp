#include "termination_signals.hpp"

#include <unistd.h>

#include <atomic>

#include "sys.hpp"

namespace {

// Every catchable signal whose default action ends the process, but two:
// SIGPIPE is ignored for the whole run (a closed pipe is reported as
// EPIPE), and SIGXFSZ is ignored while the temporary file is written. The
// fault signals are here too: one sent with kill ends the process like any
// other, and a real fault re-raised with the default action still ends it,
// core dump included.
constexpr int FIXED_SIGNALS[] = {
    SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
    SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,  SIGSYS,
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

template <class Visit>
void for_each_termination_signal(Visit visit) {
    for (const int signal : FIXED_SIGNALS) visit(signal);
    // Real-time signals end the process too; the C library keeps the few
    // below SIGRTMIN for itself.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) visit(signal);
}

const sigset_t& termination_signal_set() {
    static const sigset_t set = [] {
        sigset_t signals;
        ::sigemptyset(&signals);
        for_each_termination_signal([&](int signal) { ::sigaddset(&signals, signal); });
        return signals;
    }();
    return set;
}

// Read by the handler, so a lock-free pointer rather than the string.
constinit std::atomic<const char*> armed_path{nullptr};
// What the handler puts back when the default action let the process live.
constinit struct sigaction taken_action {};

// Only async-signal-safe calls, made directly: nothing here may allocate
// or take a lock the interrupted code could hold.
extern "C" void remove_temp_and_end(int signal) {
    const char* path = armed_path.load();
    if (path) static_cast<void>(::unlink(path));
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    static_cast<void>(::sigaction(signal, &fallback, nullptr));
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &only, nullptr));
    static_cast<void>(::raise(signal));
    // Still alive: the default action ignores the signal here, as it does
    // for all but SIGKILL and SIGSTOP in the first process of a PID
    // namespace (a container). Going on would write the rest into a file
    // that no longer has a name, only to fail at the rename.
    if (path) ::_exit(128 + signal);
    // Nothing was armed, so ignoring it is exactly the default; the next
    // one may come while a file exists.
    static_cast<void>(::sigaction(signal, &taken_action, nullptr));
}

}  // namespace

TerminationSignalCleanup::TerminationSignalCleanup() {
    taken_action.sa_handler = remove_temp_and_end;
    // A second signal must not cut the first one's removal short.
    taken_action.sa_mask = termination_signal_set();
    taken_action.sa_flags = SA_RESTART;
    // One exchange per signal instead of a look and a change; held, so that
    // a signal ignored at start cannot reach the handler in between.
    TerminationSignalsHeld held;
    for_each_termination_signal([&](int signal) {
        const struct sigaction before = exchange_signal_action(signal, taken_action);
        // nohup and background jobs ignore some of these on purpose; one
        // that came meanwhile is discarded with the ignoring.
        if (before.sa_handler == SIG_IGN) {
            set_signal_action(signal, before);
        } else if (before.sa_handler != SIG_DFL) {
            before_[signal] = before;
            restore_[signal] = true;
        }
    });
}

// Handlers do not survive exec, so every signal taken over from the
// default stays with the handler: with nothing armed it does exactly what
// the default action does, and leaving it saves a system call per signal
// on every run. Only a handler this process had installed before (a
// sanitizer's) is put back.
TerminationSignalCleanup::~TerminationSignalCleanup() {
    disarm();
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (restore_[signal]) set_signal_action(signal, before_[signal]);
    }
}

void TerminationSignalCleanup::arm(const std::string& temp_path) {
    path_ = temp_path;
    armed_path.store(path_.c_str());
}

void TerminationSignalCleanup::disarm() { armed_path.store(nullptr); }

TerminationSignalsHeld::TerminationSignalsHeld() : before_(block_signals(termination_signal_set())) {}

TerminationSignalsHeld::~TerminationSignalsHeld() { set_signal_mask(before_); }

FileSizeSignalIgnored::FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    before_ = exchange_signal_action(SIGXFSZ, ignore);
}

FileSizeSignalIgnored::~FileSizeSignalIgnored() {
    if (before_.sa_handler != SIG_IGN) set_signal_action(SIGXFSZ, before_);
}
