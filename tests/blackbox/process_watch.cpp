#include "process_watch.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <sstream>
#include <string>

#include "sandbox.hpp"

namespace bb {

long cpu_ticks(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The fields after the command's name, which may hold spaces; user
    // time is field 14, system time 15.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    // The state, field 3, comes first after the name, so counting starts at 3. Values 200 and 50
    // in fields 14 and 15 give 250.
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
}

long cpu_ticks_over(pid_t pid, unsigned seconds) {
    const long before = cpu_ticks(pid);
    ::sleep(seconds);
    return cpu_ticks(pid) - before;
}

bool ends_within(pid_t pid, int& status, int milliseconds) {
    return wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, milliseconds);
}

void end_group(pid_t& pid) {
    // Negated, 0 would signal the caller's own group and -1 would signal process 1.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    if (!ends_within(pid, status, 5000)) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::kill(-pid, SIGKILL);
    pid = -1;
}

int end_child(pid_t& pid) {
    int status = 0;
    if (pid <= 0) return status;
    ::kill(pid, SIGTERM);
    if (!ends_within(pid, status, 5000)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    pid = -1;
    return status;
}

::testing::AssertionResult stops_on_sigterm(pid_t& pid, int milliseconds) {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (!ends_within(pid, status, milliseconds)) {
        // The pid stays set, as the child still runs and has yet to be reaped.
        return ::testing::AssertionFailure() << "still running " << milliseconds << " ms after SIGTERM";
    }
    pid = -1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "wait status " << status;
    return ::testing::AssertionSuccess();
}

}  // namespace bb
