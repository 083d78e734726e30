#include "first_process.hpp"

#include <signal.h>
#include <unistd.h>

#include "sys.hpp"
#include "termination_signals.hpp"

namespace {

extern "C" void end_at_once(int signal) { ::_exit(128 + signal); }

}  // namespace

void end_promptly_as_first_process() {
    if (::getpid() != 1) return;
    struct sigaction handler {};
    handler.sa_handler = end_at_once;
    ::sigemptyset(&handler.sa_mask);
    // Held meanwhile, so a signal ignored at start cannot reach the handler
    // in between; a sanitizer's handler is put back too.
    const TerminationSignalsHeld held;
    for (int signal = 1; signal < _NSIG; ++signal) {
        if (::sigismember(&termination_signal_set(), signal) != 1) continue;
        const struct sigaction before = exchange_signal_action(signal, handler);
        if (before.sa_handler != SIG_DFL) set_signal_action(signal, before);
    }
}
