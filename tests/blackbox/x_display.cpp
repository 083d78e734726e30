#include "x_display.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "terminal.hpp"
#include "../support/spawn.hpp"

namespace bb {

std::string isolate_x11() {
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    std::strcpy(loopback.ifr_name, "lo");
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &loopback) == 0 &&
                    (loopback.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &loopback) == 0);
    ::close(fd);
    if (!up) return std::string("bringing up the loopback: ") + std::strerror(errno);
    // The mount point is the machine's own folder, which the servers of
    // other cases, not isolated like these, use as it is: made here, it
    // gets the mode every X server expects, whatever the umask.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0) ::chmod("/tmp/.X11-unix", 01777);
    if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0) {
        return std::string("tmpfs on /tmp/.X11-unix: ") + std::strerror(errno);
    }
    return private_keymap_folder();
}

std::string private_keymap_folder() {
    if (::access(KEYMAP_FOLDER, F_OK) != 0) return {};
    if (::mount("tmpfs", KEYMAP_FOLDER, "tmpfs", 0, "mode=1777") != 0) {
        return std::string("tmpfs on ") + KEYMAP_FOLDER + ": " + std::strerror(errno);
    }
    return {};
}

pid_t start(const std::vector<std::string>& words, const std::vector<std::string>& env, int keep_fd,
            const std::string& log) {
    std::vector<std::pair<std::string, std::string>> variables;
    for (const std::string& pair : env) {
        const auto equals = pair.find('=');
        variables.emplace_back(pair.substr(0, equals), equals == std::string::npos ? "" : pair.substr(equals + 1));
    }
    return spawn({.words = words, .out = log, .err = log, .unset = {"TMUX", "STY"}, .env = variables,
                  .close_others = true, .keep_fd = keep_fd});
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 30; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        ::usleep(100000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

Display::Display(const std::string& log) {
    static const std::string isolated = isolate_x11();
    if (!isolated.empty()) throw std::runtime_error(isolated);
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    // -noreset: on a reset, when its last client leaves, the server would
    // write to the display-number pipe again, find it closed and end.
    pid_ = start({"Xvfb", "-displayfd", std::to_string(ready[1]), "-noreset", "-nolisten", "tcp", "-nolisten", "local",
                  "-screen", "0", "800x600x24"},
                 {}, ready[1], log);
    ::close(ready[1]);
    pollfd fd{ready[0], POLLIN, 0};
    char number[16] = {};
    if (::poll(&fd, 1, 15000) == 1 && ::read(ready[0], number, sizeof number - 1) > 0) {
        // Built in place: GCC 12 sees a false overlap in ":" + std::string.
        name_.assign(1, ':');
        name_.append(number, std::strcspn(number, "\n"));
    }
    // Open while the server runs: it may write the number again, and
    // ends when it cannot.
    ready_ = ready[0];
    if (name_.empty()) {
        stop(pid_);
        ::close(ready_);
        throw std::runtime_error("Xvfb did not start");
    }
}

Display::~Display() {
    stop(pid_);
    ::close(ready_);
}

std::string Display::selection(const std::string& which) const {
    return output_of("DISPLAY=" + name_ + " timeout 5 xclip -o -selection " + which + " 2>/dev/null");
}

void Display::set_selection(const std::string& which, const std::string& text) const {
    // xclip stays as the owner in the background; it ends with the server.
    std::system(("printf %s " + shell_quote(text) + " | DISPLAY=" + name_ + " xclip -i -selection " + which +
                 " >/dev/null 2>&1")
                    .c_str());
}

}  // namespace bb
