// Removes this run's temporary file when a termination signal arrives
// while it exists: any catchable signal whose default action ends the
// process (an interrupt, a hangup, a timer, a resource limit, a fault, a
// real-time signal). The process then still ends by that signal. The store
// is usually RAM-backed, where a leftover holds its memory until the user's
// last logout.
#pragma once

#include <signal.h>

#include <string>

// Takes over the termination signals that were not ignored at start, for
// the rest of the process (see the destructor); one at a time per process.
class TerminationSignalCleanup {
public:
    TerminationSignalCleanup();
    ~TerminationSignalCleanup();
    TerminationSignalCleanup(const TerminationSignalCleanup&) = delete;
    TerminationSignalCleanup& operator=(const TerminationSignalCleanup&) = delete;

    // Both only while the termination signals are held, so that the file
    // system and the record of what to remove never disagree when one
    // arrives.
    void arm(const std::string& temp_path);
    void disarm();

private:
    std::string path_;
    // The handlers this process had installed before (a sanitizer's), the
    // only actions put back.
    struct sigaction before_[_NSIG];
    bool restore_[_NSIG]{};
};

// Holds the termination signals back for its lifetime; one that arrives
// meanwhile is handled when it ends.
class TerminationSignalsHeld {
public:
    TerminationSignalsHeld();
    ~TerminationSignalsHeld();
    TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
    TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

private:
    sigset_t before_;
};

// Ignores SIGXFSZ for its lifetime, unless it was ignored already: a write
// past the file-size limit (ulimit -f) then fails with EFBIG, which the
// ordinary error path reports, rather than ending the process.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored();
    ~FileSizeSignalIgnored();
    FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
    FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

private:
    struct sigaction before_;
};
