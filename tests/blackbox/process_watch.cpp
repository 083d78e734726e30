#include "process_watch.hpp"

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
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i >= 14) ticks += std::stol(field);
    }
    return ticks;
}

}  // namespace bb
