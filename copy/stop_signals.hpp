// Removes this run's temporary file when a stop signal (interrupt,
// termination, hangup, quit) arrives while it exists; the process then
// still ends by that signal. The store is usually RAM-backed, where a
// leftover holds its memory until the user's last logout.
#pragma once

#include <signal.h>

#include <string>

// Takes over the stop signals that were not ignored at start for its
// lifetime; one at a time per process.
class StopSignalCleanup {
public:
    StopSignalCleanup();
    ~StopSignalCleanup();
    StopSignalCleanup(const StopSignalCleanup&) = delete;
    StopSignalCleanup& operator=(const StopSignalCleanup&) = delete;

    // Both only while the stop signals are held, so that the file system
    // and the record of what to remove never disagree when one arrives.
    void arm(const std::string& temp_path);
    void disarm();

private:
    std::string path_;
    struct sigaction before_[4]{};
    bool taken_[4]{};
};

// Holds the stop signals back for its lifetime; one that arrives meanwhile
// is handled when it ends.
class StopSignalsHeld {
public:
    StopSignalsHeld();
    ~StopSignalsHeld();
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

private:
    sigset_t before_;
};
