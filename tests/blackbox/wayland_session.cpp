/*
 * Runs a compositor, the desktop bridge and clipboard clients as OTHER_UID inside the test
 * sandbox, then checks that copied text did not end up in files on disk. prepare must succeed
 * first, since it fills in the directories and the bridge path; starting a compositor then sets
 * display_, which start hands to every later process. Output goes to log files in the scratch
 * directory, and waiting for readiness means polling those logs or the runtime directory. Copied
 * texts collect in texts_, and TearDown searches for them once the processes are stopped.
 */
#include "wayland_session.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "process_watch.hpp"

namespace bb {

namespace fs = std::filesystem;

bool WaylandSession::prepare(const std::vector<const char*>& tools) {
    BlackBox::SetUp();
    if (IsSkipped() || !can_switch_uid() || !needs(tools)) return false;
#ifndef VELL_DESKTOP_BIN
    std::cout << "[  SKIPPED ] built without the desktop bridge\n";
    return false;
#else
    sb().make_runtime_dir(OTHER_UID);
    runtime_ = sb().runtime_dir(OTHER_UID);
    home_ = sb().make_home(OTHER_UID);
    // One second of slack for the age test in copies_on_disk: if the clock reads 1000, files with
    // an mtime of 999 or later are still searched.
    started_ = std::time(nullptr) - 1;
    bridge_bin_ = sb().install_binary(VELL_DESKTOP_BIN, "vellcopy-desktop");
    ready_ = true;
    return true;
#endif
}

// Processes are stopped before the search, and the search runs before the base teardown because it
// reads home_ in the sandbox. When ready_ is false the search is skipped.
void WaylandSession::TearDown() {
    stop(bridge_);
    for (pid_t& copier : copiers_) stop(copier);
    stop(server_);
    if (ready_) {
        for (const std::string& file : copies_on_disk()) ADD_FAILURE() << "content of a copy on disk: " << file;
    }
    // The mounted file lives in the scratch directory, so it is detached before the base teardown.
    // MNT_DETACH works even if something still has it open.
    if (named_user_) ::umount2("/etc/passwd", MNT_DETACH);
    BlackBox::TearDown();
}

// Waits up to 20 seconds. Clearing ready_ on failure also turns off the disk search in TearDown.
bool WaylandSession::wait_for_socket(const std::string& log) {
    if (wait_until([&] { return !socket_name().empty(); }, 20000)) {
        display_ = "WAYLAND_DISPLAY=" + socket_name();
        return true;
    }
    ADD_FAILURE() << "no Wayland socket:\n" << read_file(sb().scratch(log));
    ready_ = false;
    return false;
}

bool WaylandSession::start_sway() {
    // The headless backend, software rendering and the input setting let this run without a GPU,
    // screen or input devices.
    server_ = start({"sway", "-c", "/dev/null"}, "sway.log",
                    {"WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"});
    return wait_for_socket("sway.log");
}

bool WaylandSession::start_kwin() {
    const std::string users = read_file("/etc/passwd");
    // Looks for the uid right after the password field, for example ":x:1234:". If it is absent,
    // an extended copy is bind-mounted over the file, so the real contents stay unchanged.
    if (users.find(":x:" + std::to_string(OTHER_UID) + ":") == std::string::npos) {
        const std::string copy = sb().scratch("passwd");
        write_file(copy,
                   users + "vellcopy-test:x:" + std::to_string(OTHER_UID) + ":" + std::to_string(OTHER_UID) +
                       "::/nonexistent:/usr/sbin/nologin\n",
                   0644);
        if (::mount(copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
            ADD_FAILURE() << "binding over /etc/passwd failed";
            ready_ = false;
            return false;
        }
        // Set only after the mount succeeded, so TearDown never unmounts something that was not
        // mounted here.
        named_user_ = true;
    }
    const std::string kwin = tool("/usr/bin/kwin_wayland", "kwin_wayland");
    // The socket name must keep the "wayland-" prefix that socket_name looks for.
    server_ = start({"dbus-run-session", "--", kwin, "--virtual", "--no-lockscreen", "--no-global-shortcuts",
                     "--no-kactivities", "--socket", "wayland-5"},
                    "kwin.log");
    return wait_for_socket("kwin.log");
}

// Returns a pid that is also the process group id, so callers can signal the whole group. display_
// is still empty while the compositor itself starts.
pid_t WaylandSession::start(const std::vector<std::string>& command, const std::string& log,
                            const std::vector<std::string>& extra, const std::string& input_file) {
    std::vector<std::string> session;
    if (!display_.empty()) session.push_back(display_);
    session.insert(session.end(), extra.begin(), extra.end());
    std::vector<std::string> env = session_environment(runtime_, home_, session);
    std::vector<std::string> words = command;
    const std::vector<char*> envp = exec_vector(env), argv = exec_vector(words);
    const std::string out = sb().scratch(log);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        // Opened before the uid changes, so the files need not be accessible to OTHER_UID.
        const int in = ::open(input_file.c_str(), O_RDONLY);
        const int to = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Exit code 126 means the setup failed, 127 that the program could not be executed.
        if (in < 0 || to < 0 || ::dup2(in, 0) < 0 || ::dup2(to, 1) < 0 || ::dup2(to, 2) < 0) ::_exit(126);
        // Groups and gid go first, because after setuid the process may no longer change them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(OTHER_UID) != 0 || ::setuid(OTHER_UID) != 0) ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    return pid;
}

// Returns stdout and stderr together. Every call reuses the same input and output files, so calls
// must not overlap.
std::string WaylandSession::run(const std::vector<std::string>& command, const std::string& input, int* status,
                                int milliseconds) {
    const std::string input_file = sb().scratch("input");
    write_file(input_file, input, 0644);
    const pid_t pid = start(command, "run.out", {}, input_file);
    int raw = 0;
    if (!wait_until([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, milliseconds)) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &raw, 0);
        // Marks a timeout. The status is then -1, as it is for death by signal; a normal exit with
        // code 3 gives 3.
        raw = -1;
    }
    if (status) *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return read_file(sb().scratch("run.out"));
}

void WaylandSession::stop(pid_t& pid) { end_group(pid); }

void WaylandSession::start_bridge(const std::string& first_line_start, const std::vector<std::string>& wrapper) {
    std::vector<std::string> command = wrapper;
    command.push_back(bridge_bin_);
    bridge_ = start(command, "bridge.err");
    // Waits for a complete line, so the prefix check does not see a half-written one.
    ASSERT_TRUE(wait_until([&] { return bridge_log().find('\n') != std::string::npos; })) << bridge_log();
    EXPECT_TRUE(bridge_log().starts_with(first_line_start)) << bridge_log();
}

std::string WaylandSession::bridge_log() { return read_file(sb().scratch("bridge.err")); }

// Counts newlines, so an unfinished last line is left out: "a\nb" gives 1.
long WaylandSession::log_lines() {
    const std::string log = bridge_log();
    return std::count(log.begin(), log.end(), '\n');
}

std::string WaylandSession::socket_name() const {
    for (const std::string& name : list_dir(runtime_)) {
        // A compositor keeps a lock file such as wayland-0.lock beside its socket wayland-0.
        if (name.starts_with("wayland-") && !name.ends_with(".lock")) return name;
    }
    return "";
}

void WaylandSession::vellcopy(const std::string& bytes) {
    remember(bytes);
    int status = 0;
    run({sb().binary("vellcopy")}, bytes, &status);
    ASSERT_EQ(status, 0);
}

void WaylandSession::wl_copy(const std::string& text) {
    remember(text);
#ifdef OFFER_CLIENT_BIN
    // wl-copy 2.1.0 would leave its buffer under /tmp when the compositor
    // ends at the end of the case.
    const std::string client = tool(OFFER_CLIENT_BIN, "offer_client");
    // Numbered by the clients started so far, so the third copy writes copy-2.out and no log is
    // overwritten. The client keeps running until TearDown.
    const std::string log = "copy-" + std::to_string(copiers_.size()) + ".out";
    copiers_.push_back(start({client, "text/plain;charset=utf-8", text, "text/plain", text}, log));
    EXPECT_TRUE(wait_until([&] { return read_file(sb().scratch(log)).find("ready") != std::string::npos; }));
#else
    run({"wl-copy"}, text);
#endif
}

std::string WaylandSession::tool(const std::string& built, const std::string& name) {
    const std::string copy = sb().binary(name);
    if (!exists(copy)) {
        fs::copy_file(built, copy, fs::copy_options::overwrite_existing);
        ::chmod(copy.c_str(), 0755);
    }
    return copy;
}

void WaylandSession::remember(const std::string& text) {
    // A very short text could occur by chance in an unrelated file and give a false match.
    if (text.size() >= 6) texts_.push_back(text);
}

std::vector<std::string> WaylandSession::copies_on_disk() const {
    std::vector<std::string> found;
    const auto look = [&](const fs::path& top, bool skip_sandboxes) {
        std::error_code error;
        fs::recursive_directory_iterator it(top, fs::directory_options::skip_permission_denied, error), end;
        for (; !error && it != end; it.increment(error)) {
            // Sandbox directories directly under /tmp are not entered; this session's home_ gets
            // its own pass below.
            if (skip_sandboxes && it.depth() == 0 && it->path().filename().string().starts_with("vellcopy-test-")) {
                it.disable_recursion_pending();
                continue;
            }
            struct stat status {};
            // Only regular files owned by OTHER_UID count, which leaves out logs created before
            // the uid switch. lstat keeps symlinks from being followed, and files above 256 MiB
            // are not read.
            if (::lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != OTHER_UID ||
                status.st_size > (256 << 20) || status.st_mtime < started_) {
                continue;
            }
            const std::string content = read_file(it->path());
            for (const std::string& text : texts_) {
                // A file is listed once per matching text, so it can appear several times.
                if (content.find(text) != std::string::npos) found.push_back(it->path());
            }
        }
    };
    look("/tmp", true);
    look(home_, false);
    return found;
}

}  // namespace bb
