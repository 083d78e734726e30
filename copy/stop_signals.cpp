#include "stop_signals.hpp"

#include <unistd.h>

#include <atomic>

#include "sys.hpp"

namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Read by the handler, so a lock-free pointer rather than the string.
constinit std::atomic<const char*> armed_path{nullptr};

sigset_t stop_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : STOP_SIGNALS) ::sigaddset(&set, signal);
    return set;
}

// Only async-signal-safe calls, made directly: nothing here may allocate
// or take a lock the interrupted code could hold.
extern "C" void remove_temp_and_stop(int signal) {
    if (const char* path = armed_path.load()) static_cast<void>(::unlink(path));
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigemptyset(&fallback.sa_mask);
    static_cast<void>(::sigaction(signal, &fallback, nullptr));
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    static_cast<void>(::sigprocmask(SIG_UNBLOCK, &only, nullptr));
    static_cast<void>(::raise(signal));
}

}  // namespace

StopSignalCleanup::StopSignalCleanup() {
    struct sigaction handler {};
    handler.sa_handler = remove_temp_and_stop;
    // A second stop signal must not cut the first one's removal short.
    handler.sa_mask = stop_signal_set();
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
        before_[i] = signal_action(STOP_SIGNALS[i]);
        // nohup and background jobs ignore some of these on purpose.
        if (before_[i].sa_handler == SIG_IGN) continue;
        set_signal_action(STOP_SIGNALS[i], handler);
        taken_[i] = true;
    }
}

StopSignalCleanup::~StopSignalCleanup() {
    for (std::size_t i = 0; i < std::size(STOP_SIGNALS); ++i) {
        if (taken_[i]) set_signal_action(STOP_SIGNALS[i], before_[i]);
    }
}

void StopSignalCleanup::arm(const std::string& temp_path) {
    path_ = temp_path;
    armed_path.store(path_.c_str());
}

void StopSignalCleanup::disarm() { armed_path.store(nullptr); }

StopSignalsHeld::StopSignalsHeld() : before_(block_signals(stop_signal_set())) {}

StopSignalsHeld::~StopSignalsHeld() { set_signal_mask(before_); }
