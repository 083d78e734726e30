/*
 * Forks a child that sets its session, descriptors, user and environment before executing the
 * program, while the parent returns at once.
 */
#include "spawn.hpp"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>

pid_t spawn(const Spawn& how) {
    // argv points into these strings, so they must live until the exec.
    std::vector<std::string> copy = how.words;
    std::vector<char*> argv;
    for (auto& word : copy) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        const int out = ::open(how.out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int err = how.err == how.out ? out : ::open(how.err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        if (how.close_others) {
            // Comes after the dup2 calls, so the descriptors opened above can go too.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != how.keep_fd) ::close(fd);
            }
        }
        // Groups change first: once setuid drops root, the child may no longer change them.
        if (how.uid && (::setgroups(0, nullptr) != 0 || ::setgid(*how.uid) != 0 || ::setuid(*how.uid) != 0)) {
            ::_exit(126);
        }
        for (const auto& name : how.unset) ::unsetenv(name.c_str());
        for (const auto& [name, value] : how.env) ::setenv(name.c_str(), value.c_str(), 1);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    // This is -1 when fork failed; otherwise the caller has to reap the child.
    return pid;
}
