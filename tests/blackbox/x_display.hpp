// An X server of the case's own and the programs shown on it, none of them
// ever reaching the caller's terminal or display.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bb {

// Puts this process in a network namespace of its own with its loopback up
// (other cases of this process may need it), and a fresh tmpfs on
// /tmp/.X11-unix of this mount namespace. X clients try the abstract
// socket of a display number before its file, and abstract sockets belong
// to the network namespace: without one of its own a case could reach a
// display of the machine. Empty when done; otherwise what failed.
std::string isolate_x11();

// A fresh tmpfs on the folder where X servers put the keymap they compile
// at start, named after their display number only: servers of cases run
// at once, each in a socket folder of its own, all take display 0 and
// would write, read and remove one another's file. Does nothing where
// the folder does not exist; empty when done, otherwise what failed.
std::string private_keymap_folder();
inline constexpr char KEYMAP_FOLDER[] = "/var/lib/xkb";

// Starts a program with the given environment on top of the test's, in a
// session of its own (so never on the caller's terminal, nor in the
// caller's tmux or screen), its output appended to `log`.
pid_t start(const std::vector<std::string>& words, const std::vector<std::string>& env, int keep_fd = -1,
            const std::string& log = "/dev/null");
// SIGTERM, then SIGKILL when it has not ended within 3 s.
void stop(pid_t pid);

// Xvfb listening only on a socket in the tmpfs of isolate_x11(), on a
// display number it picks itself, so no other display is ever reached or
// disturbed. Throws std::runtime_error with the reason when it cannot run.
class Display {
public:
    explicit Display(const std::string& log);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& name() const { return name_; }
    // A selection's text as xclip reads it.
    std::string selection(const std::string& which) const;
    void set_selection(const std::string& which, const std::string& text) const;

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    std::string name_;
};

}  // namespace bb
