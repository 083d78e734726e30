// A program a case starts in the background: forked and executed in a
// session of its own (never on the caller's terminal), its standard
// descriptors set and its environment changed as asked.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

struct Spawn {
    std::vector<std::string> words = {};
    std::string out = "/dev/null";  // standard output, appended to
    std::string err = "/dev/null";  // standard error, appended to
    std::vector<std::string> unset = {};  // taken out of the test's environment
    std::vector<std::pair<std::string, std::string>> env = {};  // then set on top of it
    std::optional<uid_t> uid = std::nullopt;  // run as this user and group, or end with 126
    // Descriptors from 3 on are closed but `keep_fd`, which the program is
    // to inherit; otherwise they are left as the test has them.
    bool close_others = false;
    int keep_fd = -1;
};

// The child's process id; it ends with 127 when the program cannot run.
pid_t spawn(const Spawn& how);
