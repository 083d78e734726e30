// Watching what a desktop case started: a condition polled up to a
// deadline, and the CPU time a process has used.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

namespace bb {

// True as soon as `done` is, false when `milliseconds` pass first.
template <class Done>
bool wait_until(Done done, int milliseconds = 5000) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        ::usleep(20000);
    }
    return true;
}

// CPU time the process has used, in clock ticks.
long cpu_ticks(pid_t pid);
// The CPU time it uses in the next `seconds`: a process that waits in
// poll uses none.
long cpu_ticks_over(pid_t pid, unsigned seconds);
// True when the child `pid` ends within `milliseconds`, its wait status
// then in `status`.
bool ends_within(pid_t pid, int& status, int milliseconds);
// Ends the child `pid` that leads a process group, with everything in the
// group (what it started under it: D-Bus, a compositor's helpers): SIGTERM,
// then SIGKILL when it has not ended within 5 s. `pid` is -1 afterwards;
// nothing happens when it is not above 0.
void end_group(pid_t& pid);
// The same for the child `pid` alone, giving its wait status (0 when
// there was none to end).
int end_child(pid_t& pid);
// Sends SIGTERM to the child `pid`: success when it ends within
// `milliseconds` with status 0. `pid` is -1 once it has ended.
::testing::AssertionResult stops_on_sigterm(pid_t& pid, int milliseconds);

}  // namespace bb
