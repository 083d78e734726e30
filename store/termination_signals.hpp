// Keeps this run's temporary file from outliving a termination signal: any
// catchable signal whose default action ends the process (an interrupt, a
// hangup, a timer, a resource limit, a fault sent with kill, a real-time
// signal). They are held back by the mask while the file exists, not
// caught, and looked at between the steps; the store is usually
// RAM-backed, where a leftover holds its memory until the user's last
// logout.
#pragma once

#include <signal.h>

#include <string>

// Holds the termination signals back for its lifetime, except those the
// caller holds already (a signalfd's: they stay the caller's). SIGXFSZ is
// one of them, so a write past the file-size limit fails with EFBIG and is
// reported like any other. The mask is put back at the end, and a signal
// that came meanwhile takes effect then.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

    // When a signal that is not ignored came meanwhile, removes the file at
    // `path` and ends the process by that signal; one call when none did.
    void end_if_pending(const std::string& path);
    // After a write failed with EFBIG: the SIGXFSZ that came with it ends nothing.
    void discard_file_size_signal();

private:
    bool held_ = false;
    sigset_t before_;
    sigset_t watched_;
};

// The signals held: every catchable one whose default action ends the
// process, but SIGPIPE.
[[nodiscard]] const sigset_t& termination_signal_set();
