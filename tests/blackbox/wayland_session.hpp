// A headless Wayland compositor run by the unprivileged test user, its
// runtime directory inside the sandbox, with the bridge and Debian's
// wl-clipboard as that user's clients: the session the desktop cases of
// more than one compositor share.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

#include "sandbox.hpp"

namespace bb {

class WaylandSession : public BlackBox {
protected:
    void TearDown() override;

    // The sandbox, the test user's runtime directory and home, and the
    // bridge's copy; false (the case skipped, saying why) when the case
    // cannot run or a tool is missing.
    bool prepare(const std::vector<const char*>& tools);

    // sway with its headless backend.
    bool start_sway();
    // KWin with its virtual backend, under a D-Bus session of its own.
    // Run from a copy: the installed file carries a capability the sandbox
    // cannot grant, and the copy keeps its name, by which the Qt platform
    // plugin built into it is found. D-Bus needs a name for the test user.
    bool start_kwin();

    // Starts a program as the test user in the session's environment, in
    // a process group of its own; its output goes to a scratch file.
    pid_t start(const std::vector<std::string>& command, const std::string& log,
                const std::vector<std::string>& extra = {}, const std::string& input_file = "/dev/null");
    // Runs a program as the test user to its end (at most `milliseconds`);
    // its output. The status is -1 when it did not end in time.
    std::string run(const std::vector<std::string>& command, const std::string& input = "", int* status = nullptr,
                    int milliseconds = 10000);
    // SIGTERM to its group, SIGKILL when it has not ended within 5 s.
    void stop(pid_t& pid);

    // The bridge finds the compositor's socket in the runtime directory by
    // itself, as under a user manager that was not told WAYLAND_DISPLAY. It
    // is ready once it has said which path it takes; that line is checked.
    // `wrapper`: a command it runs under (strace, say).
    void start_bridge(const std::string& first_line_start, const std::vector<std::string>& wrapper = {});
    std::string bridge_log();
    long log_lines();

    std::string socket_name() const;
    std::string store() const { return runtime_ + "/vellcopy"; }
    std::string slot_path() const { return store() + "/default"; }
    std::string slot() const { return read_file(slot_path()); }
    void vellcopy(const std::string& bytes);
    std::string desktop() { return run({"wl-paste", "--no-newline"}); }
    // A copy on the desktop by another client, served until the case ends.
    void wl_copy(const std::string& text);
    // A program of the suite, copied where the test user can run it.
    std::string tool(const std::string& built, const std::string& name);
    // Content of at least 6 bytes is looked for on disk at the end.
    void remember(const std::string& text);

    bool ready_ = false;
    std::string runtime_;
    std::string home_;
    std::string bridge_bin_;
    std::string display_;  // the WAYLAND_DISPLAY= entry, once a compositor runs
    pid_t server_ = -1;
    pid_t bridge_ = -1;
    std::vector<pid_t> copiers_;

private:
    // Files of the test user outside the store, written since the case
    // began, that hold a text this case copied.
    std::vector<std::string> copies_on_disk() const;
    bool wait_for_socket(const std::string& log);

    std::time_t started_ = 0;
    std::vector<std::string> texts_;
    bool named_user_ = false;
};

#define NEEDS_SESSION() \
    if (IsSkipped() || !ready_) return

}  // namespace bb
