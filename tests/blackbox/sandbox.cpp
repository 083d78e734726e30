/*
 * Runs the programs under test apart from the user's own session and reports what they did. The
 * process enters a private mount namespace once; after that, a Sandbox builds a temporary tree,
 * copies the programs into it and binds its run directory over /run/user. A run forks one of those
 * copies, feeds its stdin and gathers its output, exit status or signal in an Outcome. The fixture
 * builds the Sandbox after checking that the namespace works, and the free functions at the end
 * handle files and environments.
 */
#include "sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>

#ifndef VELLCOPY_BIN
#error "VELLCOPY_BIN must name the built vellcopy"
#endif

namespace bb {
namespace {

namespace fs = std::filesystem;

// Reads errno when called, so it has to follow the failed call before anything else can change
// errno.
std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The kernel rejects a bad value when the write reaches it, so the flush has to happen here for
// the result to show it. A file that did not open also gives false.
bool write_proc(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// Enters a private mount namespace once per process; the result is why it
// failed, or empty.
const std::string& namespace_state() {
    // The lambda runs on the first call and its result is kept, failures included. SIGPIPE is
    // ignored so that writing to a program that has closed its stdin returns EPIPE instead of
    // killing the test process.
    static const std::string state = [] () -> std::string {
        ::signal(SIGPIPE, SIG_IGN);
        // Taken before unshare: in a new user namespace without a mapping, both calls return the
        // overflow id.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (uid == 0) {
            if (::unshare(CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWNS)");
        } else {
            // Without root, mounting needs the capabilities that come with a new user namespace.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno_text("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
            // The order matters: an unprivileged process may write gid_map only after setgroups is
            // denied. For uid 1000 the map is "1000 1000 1", which keeps that one id as it is and
            // leaves the others unmapped.
            if (!write_proc("/proc/self/setgroups", "deny") ||
                !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
                !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
                return "cannot map the own uid in a user namespace";
            }
        }
        // Where / is a shared mount, later mounts would otherwise propagate back to the host's
        // namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno_text("making / private");
        // Without /run/user there is nothing to bind over; a tmpfs on /run
        // inside this namespace provides one without touching the real /run.
        if (!fs::is_directory("/run/user")) {
            if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return errno_text("tmpfs on /run");
            fs::create_directory("/run/user");
        }
        return {};
    }();
    return state;
}

// The ELF machine field: which architecture a program is built for.
int machine_of(const std::string& path) {
    // Twenty bytes reach just past the field, which sits at offset 18. A file that is missing or
    // shorter gives -1.
    unsigned char header[20] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(header), sizeof header);
    if (in.gcount() != sizeof header) return -1;
    // Low byte first: 0x3E 0x00 gives 62, which is x86-64.
    return header[18] | header[19] << 8;
}

// The source goes through program_file(), so a build selected by the environment applies to each
// copy.
void copy_binary(const std::string& from, const std::string& to) {
    fs::copy_file(program_file(from), to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

// Uses write and _exit so that the forked child neither flushes stdio buffers inherited from the
// parent nor runs its exit handlers. Once stderr is redirected, the message lands in Outcome::err,
// with status 127.
[[noreturn]] void child_fail(const char* what) {
    const std::string text = std::string("sandbox child: ") + what + ": " + std::strerror(errno) + "\n";
    static_cast<void>(::write(2, text.data(), text.size()));
    ::_exit(127);
}

// The uid goes last, because after giving it up the process could no longer change its groups. The
// gid is the same number as the uid.
void drop_to(uid_t uid) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) child_fail("switching uid");
}

}  // namespace

// An empty variable counts as unset.
std::string programs_build_dir() {
    const char* other = std::getenv("VELL_PROGRAMS_BUILD_DIR");
    return other != nullptr && *other != '\0' ? other : VELL_BUILD_DIR;
}

// Moves a path from this build's tree to the same place in the other one: with /b and /q, /b/src/x
// becomes /q/src/x. The comparison includes the slash, so /b2/x is returned unchanged.
std::string program_file(const std::string& built) {
    const std::string own = VELL_BUILD_DIR;
    if (programs_build_dir() == own || built.compare(0, own.size() + 1, own + "/") != 0) return built;
    const std::string other = programs_build_dir() + built.substr(own.size());
    // A case must never quietly test this suite's own build instead.
    if (!fs::exists(other)) throw std::runtime_error(other + " is missing from the build under test");
    return other;
}

// A program built for another architecture than this test binary is taken to run through qemu. The
// answer is worked out once per process.
bool emulated() {
    static const bool other = machine_of(program_file(VELLCOPY_BIN)) != machine_of("/proc/self/exe");
    return other;
}

std::string Sandbox::unavailable_reason() { return namespace_state(); }

// Needs unavailable_reason() to have returned an empty string first: that call enters the
// namespace, and the bind below relies on it to stay invisible outside.
Sandbox::Sandbox() : uid_(::geteuid()) {
    // mkdtemp fills in the X characters in place, so this must be a writable array.
    char pattern[] = "/tmp/vellcopy-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error(errno_text("mkdtemp"));
    root_ = pattern;
    // Reachable by the unprivileged uid too, wherever the build tree lives.
    ::chmod(root_.c_str(), 0755);
    fs::create_directory(root_ + "/run");
    fs::create_directory(root_ + "/bin");
    fs::create_directory(root_ + "/scratch");
    ::chmod((root_ + "/run").c_str(), 0755);
    ::chmod((root_ + "/scratch").c_str(), 01777);
    copy_binary(VELLCOPY_BIN, binary("vellcopy"));
    copy_binary(VELLPASTE_BIN, binary("vellpaste"));
    copy_binary(VELLTERM_BIN, binary("vellterm"));
    copy_binary(VELLFETCH_BIN, binary("vellfetch"));
#ifdef VELLCOPY_DYNAMIC_BIN
    // Only the host build has them: they are for valgrind.
    if (!emulated()) {
        copy_binary(VELLCOPY_DYNAMIC_BIN, binary("vellcopy-dynamic"));
        copy_binary(VELLPASTE_DYNAMIC_BIN, binary("vellpaste-dynamic"));
        copy_binary(VELLTERM_DYNAMIC_BIN, binary("vellterm-dynamic"));
        copy_binary(VELLFETCH_DYNAMIC_BIN, binary("vellfetch-dynamic"));
    }
#endif
    // From here on, /run/user/N and root_/run/N are the same directory.
    if (::mount((root_ + "/run").c_str(), "/run/user", nullptr, MS_BIND, nullptr) != 0) {
        throw std::runtime_error(errno_text("binding over /run/user"));
    }
    // Has to follow the bind, or the directory would be created in the /run/user underneath and
    // then be hidden.
    make_runtime_dir(uid_);
}

Sandbox::~Sandbox() {
    // Detaching takes whatever a case mounted inside along with it.
    ::umount2("/run/user", MNT_DETACH);
    // Cleanup is best effort, so these calls report into an error code that nobody reads.
    std::error_code ignored;
    fs::permissions(root_, fs::perms::all, ignored);
    // A case may have removed permissions from its directories. Each one gets them back in the
    // loop body, before the iterator moves on and descends into it.
    for (const auto& entry : fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ignored)) {
        // Symlinks are left out because permissions() follows them and would change a target that
        // may lie outside the tree.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(root_, ignored);
}

std::string Sandbox::runtime_dir(uid_t uid) const { return "/run/user/" + std::to_string(uid); }

// An existing directory is reused. The mode is set by chmod at the end, so neither the umask nor
// an earlier mode affects it.
void Sandbox::make_runtime_dir(uid_t uid, mode_t mode) const {
    const std::string path = runtime_dir(uid);
    ::mkdir(path.c_str(), 0700);
    // The uid also serves as the gid, which may be unmapped in a user namespace: uid 1000 with gid
    // 100 cannot chown to group 1000. For the own uid that failure is accepted, since the owner is
    // already right.
    if (::chown(path.c_str(), uid, uid) != 0 && uid != uid_) throw std::runtime_error(errno_text("chown runtime dir"));
    ::chmod(path.c_str(), mode);
}

std::string Sandbox::scratch(const std::string& name) const { return root_ + "/scratch/" + name; }
std::string Sandbox::binary(const std::string& program) const { return root_ + "/bin/" + program; }

// The returned path is also where run() looks when Invocation::program has this name. An existing
// copy under that name is replaced.
std::string Sandbox::install_binary(const std::string& built, const std::string& program) const {
    const std::string copy = binary(program);
    copy_binary(built, copy);
    return copy;
}

// There is one home per sandbox, so a second call returns the same directory.
std::string Sandbox::make_home(uid_t uid) const {
    const std::string home = scratch("home");
    ::mkdir(home.c_str(), 0700);
    static_cast<void>(::chown(home.c_str(), uid, uid));
    return home;
}

// Blocks until the program has ended or was killed at the deadline. Input and both outputs share
// one poll loop, because serving them in turn could deadlock once a pipe fills up.
Outcome Sandbox::run(const Invocation& inv) const {
    std::string input_path;
    if (inv.input_kind == Input::File) {
        input_path = scratch("stdin-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
        write_file(input_path, inv.input, 0644);
    }
    std::vector<std::string> words;
    // strace takes precedence over a wrapper. The "--" ends its options, so what follows is read
    // as the command to trace.
    if (!inv.strace.empty()) {
        words.push_back("/usr/bin/strace");
        words.insert(words.end(), inv.strace.begin(), inv.strace.end());
        words.push_back("--");
    } else {
        words = inv.wrapper;
    }
    words.push_back(binary(inv.program));
    words.insert(words.end(), inv.args.begin(), inv.args.end());
    // Kept apart from the words so that a replaced argv[0] does not change which file is executed.
    const std::string file = words.front();
    // The sizes match only when nothing precedes the program. With a two-word wrapper and one
    // argument there are 4 words against 2, and the first belongs to the wrapper.
    if (inv.argv0 && words.size() == inv.args.size() + 1) words.front() = *inv.argv0;

    // Built before fork: the child of a threaded process must not allocate.
    std::vector<char*> argv;
    // These pointers refer into words, which must not change from here until exec.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec drops the original ends in the child, while the dup2 copies stay open.
    // Otherwise the program would hold the write end of its own stdin and never see end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error(errno_text("pipe"));
    }
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(errno_text("fork"));
    if (pid == 0) {
        if (inv.input_kind == Input::File) {
            const int fd = ::open(input_path.c_str(), O_RDONLY);
            if (fd < 0 || ::dup2(fd, 0) < 0) child_fail("stdin file");
        } else if (::dup2(in[0], 0) < 0) {
            child_fail("stdin pipe");
        }
        if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) child_fail("dup2");
        ::umask(inv.umask);
        // child_setup comes after the switch, so it runs with the uid, umask and streams the
        // program will have.
        if (inv.uid) drop_to(*inv.uid);
        if (inv.child_setup) inv.child_setup();
        // LeakSanitizer cannot work under ptrace.
        if (!inv.strace.empty()) ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        ::execvp(file.c_str(), argv.data());
        // Reached only when execvp returns, which means it failed.
        child_fail("exec");
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Runs before any piped input is sent, and its duration does not count against the timeout.
    if (inv.on_start) inv.on_start(pid);

    Outcome outcome;
    std::size_t written = 0;
    // A descriptor of -1 means that stream is finished; poll skips negative ones. The pipe is
    // non-blocking because a large write could otherwise stall here while the program waits for
    // its output to be read.
    int in_fd = in[1];
    if (inv.input_kind == Input::File) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(inv.timeout_seconds);
    int out_fd = out[0], err_fd = err[0];
    // Ends at end of file on both outputs, not at the program's exit: a background process that
    // inherited one keeps the loop going until the deadline.
    while (out_fd >= 0 || err_fd >= 0) {
        // Checked before polling, so empty input gives the program end of file at once.
        if (in_fd >= 0 && written == inv.input.size()) {
            ::close(in_fd);
            in_fd = -1;
        }
        pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast truncates, so less than a millisecond left counts as expired. Output gathered
        // so far is kept, and the kill normally shows up as the signal below.
        if (left.count() <= 0) {
            outcome.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        // After EINTR the revents are still zero, so the rest of the pass does nothing and the
        // time left is computed again.
        if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_fd : err_fd;
            // A pipe whose writers are gone may report POLLHUP without POLLIN; it still has to be
            // read to get the 0 that closes it here.
            if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got > 0) {
                (i == 0 ? outcome.out : outcome.err).append(chunk, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
        if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // A write may take only part of the input; the next pass continues from there. EAGAIN
            // means the pipe is full for now.
            const ssize_t put = ::write(in_fd, inv.input.data() + written, inv.input.size() - written);
            if (put > 0) {
                written += static_cast<std::size_t>(put);
            } else if (errno != EAGAIN && errno != EINTR) {
                ::close(in_fd);  // the program stopped reading
                in_fd = -1;
            }
        }
    }
    for (int fd : {in_fd, out_fd, err_fd}) {
        if (fd >= 0) ::close(fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        outcome.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome.signal = WTERMSIG(status);
    }
    if (!input_path.empty()) ::unlink(input_path.c_str());
    if (emulated() && outcome.signal != 0) {
        // qemu's own report of the signal the program died of; the program
        // said nothing of it.
        const std::string report = "qemu: uncaught target signal ";
        // The report must start a line, and the output must end with a newline. Everything from
        // there on is cut: "oops\nqemu: uncaught target signal 11\n" becomes "oops\n".
        if (const auto at = outcome.err.rfind(report); at != std::string::npos && outcome.err.back() == '\n' &&
                                                      (at == 0 || outcome.err[at - 1] == '\n')) {
            outcome.err.erase(at);
        }
    }
    return outcome;
}

// An empty name means no argument at all, not an empty one.
Outcome Sandbox::copy(const std::string& name, const std::string& input) const {
    Invocation inv{.program = "vellcopy", .input = input};
    if (!name.empty()) inv.args = {name};
    return run(inv);
}

Outcome Sandbox::paste(const std::string& name) const {
    Invocation inv{.program = "vellpaste"};
    if (!name.empty()) inv.args = {name};
    return run(inv);
}

// GTEST_SKIP returns from here, so sandbox_ stays null in a skipped case.
void BlackBox::SetUp() {
    const std::string reason = Sandbox::unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << "no private mount namespace (" << reason << ")";
    sandbox_ = std::make_unique<Sandbox>();
}

// Without root, the user namespace maps just the own uid, so there is no other to switch to. Like
// the checks below, it only prints the reason and returns false; leaving the case is up to the
// caller.
bool BlackBox::can_switch_uid() {
    if (::geteuid() == 0) return true;
    std::cout << "[  SKIPPED ] needs root to switch to an unprivileged uid\n";
    return false;
}

bool BlackBox::has_strace() {
    if (!native("strace cannot trace through it")) return false;
    if (SANITIZED) {
        // The sanitizer runtime opens and reads files of its own, which
        // moves every counted injection point and every descriptor number.
        std::cout << "[  SKIPPED ] system-call traces are checked in the plain build only\n";
        return false;
    }
    // The same fixed path that run() executes, so a strace elsewhere on PATH does not count.
    if (::access("/usr/bin/strace", X_OK) == 0) return true;
    std::cout << "[  SKIPPED ] strace is not installed\n";
    return false;
}

bool BlackBox::needs(const std::string& program) {
    if (on_path(program)) return true;
    std::cout << "[  SKIPPED ] " << program << " is not installed\n";
    return false;
}

// Stops at the first missing program, so one reason is printed. An empty list passes.
bool BlackBox::needs(const std::vector<const char*>& programs) {
    return std::all_of(programs.begin(), programs.end(), [&](const char* program) { return needs(program); });
}

bool BlackBox::native(const char* why) {
    if (!emulated()) return true;
    std::cout << "[  SKIPPED ] qemu-user: " << why << "\n";
    return false;
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The mode given to open is reduced by the umask and ignored for an existing file, so fchmod sets
// it exactly at the end.
void write_file(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw std::runtime_error(errno_text(path.c_str()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) throw std::runtime_error(errno_text("write"));
        done += static_cast<std::size_t>(put);
    }
    ::fchmod(fd, mode);
    ::close(fd);
}

// Sorted because directory order is unspecified. A directory that cannot be opened gives an empty
// list.
std::vector<std::string> list_dir(const std::string& path) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path, ignored)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Describes a symlink itself, not its target. The failure value cannot equal a real result, which
// has at most the low twelve bits set.
mode_t mode_of(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return static_cast<mode_t>(-1);
    return status.st_mode & 07777;
}

// A dangling symlink counts as existing.
bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// The same seed gives the same bytes on every run, so a failure can be repeated. The last step
// copies only what remains: a count of 10 takes 8 bytes, then 2.
std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937_64 engine(seed);
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; i += 8) {
        const auto value = engine();
        std::memcpy(bytes.data() + i, &value, std::min<std::size_t>(8, count - i));
    }
    return bytes;
}

// The name becomes part of a shell command, so it has to be a plain command name.
bool on_path(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> session_environment(const std::string& runtime, const std::string& home,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view e = *entry;
        bool session = false;
        // The "=" makes each match a whole name, so DISPLAY= does not drop DISPLAY_X=. The display
        // variables and XAUTHORITY return only through extra, which keeps a case off the real
        // session.
        for (const char* name : {"WAYLAND_DISPLAY=", "DISPLAY=", "XDG_RUNTIME_DIR=", "HOME=", "XAUTHORITY="}) {
            session = session || e.starts_with(name);
        }
        if (!session) env.emplace_back(e);
    }
    env.push_back("XDG_RUNTIME_DIR=" + runtime);
    env.push_back("HOME=" + home);
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers borrow from words, which must outlive the result and stay unmodified. The closing
// null is what exec requires.
std::vector<char*> exec_vector(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace bb
