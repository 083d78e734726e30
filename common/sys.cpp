/*
 * Turns Linux system calls into functions that return a value or an OsError, so that callers need
 * not read errno themselves. Results pass through small helpers: retry_eintr repeats an
 * interrupted call, and count_or_error or error_if reads errno straight after it, before another
 * call can overwrite it. New descriptors leave as a UniqueFd, which owns them. Functions that
 * return void drop the error. Some calls need an order: block_signals comes before open_signal_fd,
 * and open_anonymous_file before link_anonymous.
 */
#include "sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Only for calls that can be repeated whole after an interruption; rename_path and connect_unix go
// without it for that reason. Errno is still that of the last attempt when this returns.
template <class Call>
auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

// Zero is a success here, not an error: for a read it means the end of the stream, which converse
// takes as its sign to close the pipe.
SysResult<std::size_t> count_or_error(ssize_t result) {
    if (result < 0) return std::unexpected(OsError::from_errno(errno));
    return static_cast<std::size_t>(result);
}

std::optional<OsError> error_if(int result) {
    if (result != 0) return OsError::from_errno(errno);
    return std::nullopt;
}

}  // namespace

// O_CLOEXEC is added to whatever the caller asks for, so a spawned program does not inherit the
// descriptor. The mode counts only when the flags create a file, and the umask is taken off it.
SysResult<UniqueFd> open_path(const std::string& path, int flags, mode_t mode) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

SysResult<std::size_t> read_some(int fd, void* buffer, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::read(fd, buffer, count); }));
}

// Reads at the given offset and leaves the descriptor's own position where it was.
SysResult<std::size_t> read_at(int fd, void* buffer, std::size_t count, off_t offset) {
    return count_or_error(retry_eintr([&] { return ::pread(fd, buffer, count, offset); }));
}

// May take fewer bytes than given. On a non-blocking descriptor that is full the error is EAGAIN,
// which converse treats as "try again later".
SysResult<std::size_t> write_some(int fd, const void* buffer, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::write(fd, buffer, count); }));
}

// Goes on after short writes: of 10 bytes, a first write of 4 leaves 6 for the next round. An
// empty input succeeds without a single call. After an error part of the bytes may already be out,
// and the caller is not told how many.
std::optional<OsError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = write_some(fd, bytes.data(), bytes.size());
        if (!written) return written.error();
        // Without this a write that takes nothing would keep the loop running forever.
        if (*written == 0) return OsError::write_zero();
        bytes.remove_prefix(*written);
    }
    return std::nullopt;
}

std::optional<OsError> write_all_at(int fd, std::string_view bytes, off_t offset) {
    while (!bytes.empty()) {
        const auto written = count_or_error(retry_eintr([&] { return ::pwrite(fd, bytes.data(), bytes.size(), offset); }));
        if (!written) return written.error();
        if (*written == 0) return OsError::write_zero();
        bytes.remove_prefix(*written);
        // The offset moves with the removed prefix: after 4 of 10 bytes at offset 100, the other 6
        // go to offset 104.
        offset += static_cast<off_t>(*written);
    }
    return std::nullopt;
}

// Only EBADF proves that the descriptor is closed; another fcntl failure still counts as open.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// Fails with ESPIPE on a pipe or socket, which have no position.
SysResult<off_t> file_position(int fd) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return std::unexpected(OsError::from_errno(errno));
    return position;
}

// Best effort: when the kernel refuses the size, the pipe keeps its old capacity and still works.
void widen_pipe(int fd, int size) { static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, size)); }

SysResult<std::size_t> pipe_capacity(int fd) {
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    if (size < 0) return std::unexpected(OsError::from_errno(errno));
    return static_cast<std::size_t>(size);
}

SysResult<std::size_t> queued_bytes(int fd) {
    int queued = 0;
    if (::ioctl(fd, FIONREAD, &queued) != 0) return std::unexpected(OsError::from_errno(errno));
    return static_cast<std::size_t>(queued);
}

// Describes a link itself, not its target; open_slot needs this to recognise a symbolic link.
SysResult<struct stat> lstat_path(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(OsError::from_errno(errno));
    return status;
}

SysResult<struct stat> fstat_fd(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::unexpected(OsError::from_errno(errno));
    return status;
}

// An existing entry is reported as EEXIST, and the umask is taken off the mode.
std::optional<OsError> make_directory(const std::string& path, mode_t mode) {
    return error_if(::mkdir(path.c_str(), mode));
}

// Follows a symbolic link, and unlike the mode given to mkdir or open, this one is not cut by the
// umask.
std::optional<OsError> change_mode(const std::string& path, mode_t mode) {
    return error_if(retry_eintr([&] { return ::chmod(path.c_str(), mode); }));
}

// Waits until the data is on the device, along with the metadata needed to read it back, but not,
// say, a changed timestamp.
std::optional<OsError> sync_data(int fd) {
    return error_if(retry_eintr([&] { return ::fdatasync(fd); }));
}

// Not repeated on EINTR: a rename that was interrupted may already have
// taken effect, and a second one would then fail or replace a newer slot.
std::optional<OsError> rename_path(const std::string& from, const std::string& to) {
    // Replaces an existing target in one step, so a reader finds either the old file or the new
    // one.
    return error_if(::rename(from.c_str(), to.c_str()));
}

// Only used for clean-up after a failure that is already being reported.
void unlink_path(const std::string& path) { static_cast<void>(::unlink(path.c_str())); }

// With O_TMPFILE the path names the folder, and the file in it has no name. It vanishes with its
// last descriptor unless link_anonymous gives it one first.
SysResult<UniqueFd> open_anonymous_file(const std::string& folder, mode_t mode) {
    return open_path(folder, O_TMPFILE | O_RDWR, mode);
}

// Through the descriptor's own link in /proc: a plain linkat of the
// descriptor (AT_EMPTY_PATH) needs a capability the user has not.
std::optional<OsError> link_anonymous(int fd, const std::string& path) {
    const std::string own = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW makes linkat go through the /proc link to the open file; without it the
    // link itself would be the source. Unlike a rename, this fails with EEXIST when the path is
    // taken.
    return error_if(::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW));
}

std::optional<OsError> change_fd_mode(int fd, mode_t mode) {
    return error_if(retry_eintr([&] { return ::fchmod(fd, mode); }));
}

SysResult<FileSystemRoom> file_system_room(const std::string& path) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) return std::unexpected(OsError::from_errno(errno));
    // Block counts are in units of f_frsize; f_bsize stands in where a file system leaves that at
    // zero. With a unit of 4096, 1000 available blocks come to 4096000 bytes.
    const std::uint64_t unit = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
    // f_bavail leaves out the blocks reserved for root, so the second number is what an ordinary
    // user can still fill.
    return FileSystemRoom{status.f_blocks * unit, status.f_bavail * unit};
}

SysResult<std::vector<std::string>> folder_names(const std::string& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) return std::unexpected(OsError::from_errno(errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only an errno that was zero beforehand
    // tells the two apart.
    errno = 0;
    while (const struct dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved first, since closedir may overwrite errno.
    const int error = errno;
    ::closedir(folder);
    if (error != 0) return std::unexpected(OsError::from_errno(error));
    return names;
}

// With null offsets both descriptors' own positions advance, so repeated calls carry on where the
// last one stopped. The count may come back short, and 0 means the end of the input.
SysResult<std::size_t> copy_range(int in, int out, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::copy_file_range(in, nullptr, out, nullptr, count, 0); }));
}

// sendfile itself takes the output first; the parameters here are input first, as in the
// neighbouring functions.
SysResult<std::size_t> send_file(int in, int out, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::sendfile(out, in, nullptr, count); }));
}

// The kernel advances only this function's copy of the offset. The input's own position stays put,
// so the caller must add the returned count itself.
SysResult<std::size_t> send_file_at(int in, int out, std::size_t count, off_t offset) {
    return count_or_error(retry_eintr([&] { return ::sendfile(out, in, &offset, count); }));
}

// One of the two descriptors must be a pipe, or the kernel refuses with EINVAL.
SysResult<std::size_t> splice_pipe(int in, int out, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::splice(in, nullptr, out, nullptr, count, 0); }));
}

namespace {

// Also the starting value and the fallback of the functions that read an action, so they never
// return uninitialised fields.
struct sigaction default_action() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    return action;
}

}  // namespace

// Adds to the blocked set and returns the mask from before, which set_signal_mask can put back
// later.
SysResult<sigset_t> block_signals(const sigset_t& signals) {
    sigset_t before;
    ::sigemptyset(&before);
    if (::sigprocmask(SIG_BLOCK, &signals, &before) != 0) return std::unexpected(OsError::from_errno(errno));
    return before;
}

void set_signal_mask(const sigset_t& mask) { static_cast<void>(::sigprocmask(SIG_SETMASK, &mask, nullptr)); }

void set_signal_action(int signal, const struct sigaction& action) {
    static_cast<void>(::sigaction(signal, &action, nullptr));
}

// Whatever a failed call left in `before` is not read.
struct sigaction exchange_signal_action(int signal, const struct sigaction& action) {
    struct sigaction before = default_action();
    if (::sigaction(signal, &action, &before) != 0) return default_action();
    return before;
}

struct sigaction signal_action(int signal) {
    struct sigaction action = default_action();
    // A null new action only queries, so the current one stays in force.
    if (::sigaction(signal, nullptr, &action) != 0) return default_action();
    return action;
}

sigset_t pending_signals() {
    sigset_t pending;
    ::sigemptyset(&pending);
    if (::sigpending(&pending) != 0) ::sigemptyset(&pending);
    return pending;
}

// The signal must be blocked, or it would have been delivered instead of staying pending. The zero
// timeout makes this return at once when nothing is pending.
void discard_pending_signal(int signal) {
    sigset_t only;
    ::sigemptyset(&only);
    ::sigaddset(&only, signal);
    const struct timespec now {};
    static_cast<void>(::sigtimedwait(&only, nullptr, &now));
}

SysResult<PipeEnds> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno(errno));
    // pipe2 puts the read end first. Both ends are close-on-exec: a write end leaked into a child
    // would keep the reader from ever seeing the end of the stream.
    return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Starts argv[0], looked up on PATH, with the given descriptors as its standard ones; a negative
// number leaves that one inherited. The child must be reaped by reap_child or wait_for_child, or
// it remains a zombie.
SysResult<pid_t> spawn_program(const char* const* argv, int in_fd, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (::posix_spawn_file_actions_init(&actions) != 0) return std::unexpected(OsError::out_of_memory());
    if (::posix_spawnattr_init(&attributes) != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return std::unexpected(OsError::out_of_memory());
    }
    // dup2 onto the standard descriptor also clears its close-on-exec flag.
    if (in_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    // The steps run in order, so a later source must not be a descriptor that an earlier step
    // replaced: an out_fd of 0 would by now mean in_fd. run_program keeps 0 to 2 open, so new
    // pipes get higher numbers.
    if (out_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (err_fd >= 0) ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    // Blocked and ignored signals survive an exec. With an empty mask and default actions the tool
    // does not inherit, for one, the SIGPIPE that run_program ignores.
    sigset_t none, all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setsigdefault(&attributes, &all);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int result = ::posix_spawnp(&pid, argv[0], &actions, &attributes, const_cast<char* const*>(argv), environ);
    ::posix_spawnattr_destroy(&attributes);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns its error number instead of setting errno.
    if (result != 0) return std::unexpected(OsError::from_errno(result));
    return pid;
}

// Looks without waiting. An empty optional means the child still runs; a ChildExit holds the raw
// wait status, which record_end takes apart. Once it is returned the pid is free for reuse and
// must not be signalled any more.
SysResult<std::optional<ChildExit>> reap_child(pid_t pid) {
    int status = 0;
    const pid_t ended = retry_eintr([&] { return ::waitpid(pid, &status, WNOHANG); });
    if (ended < 0) return std::unexpected(OsError::from_errno(errno));
    if (ended == 0) return std::optional<ChildExit>{};
    return std::optional<ChildExit>{ChildExit{ended, status}};
}

void send_signal(pid_t pid, int signal) { static_cast<void>(::kill(pid, signal)); }

// The signals must already be blocked by the caller; otherwise they take their normal action and
// never reach this descriptor.
SysResult<UniqueFd> open_signal_fd(const sigset_t& signals) {
    const int fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

SysResult<UniqueFd> open_inotify() {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

// Watching the same file or folder again returns the same watch number and replaces its mask.
SysResult<int> add_watch(int inotify_fd, const std::string& path, std::uint32_t mask) {
    const int watch = ::inotify_add_watch(inotify_fd, path.c_str(), mask);
    if (watch < 0) return std::unexpected(OsError::from_errno(errno));
    return watch;
}

// Repeated after EINTR with the full timeout again: the callers wait for an
// event, and a longer wait after a rare interruption changes nothing.
SysResult<int> poll_fds(struct pollfd* fds, std::size_t count, int timeout_ms) {
    // A result of 0 means the time ran out, and a negative timeout waits without end. Entries with
    // a negative descriptor are skipped and get revents 0; converse counts on that after closing
    // one of its ends.
    const int ready = retry_eintr([&] { return ::poll(fds, count, timeout_ms); });
    if (ready < 0) return std::unexpected(OsError::from_errno(errno));
    return ready;
}

std::optional<OsError> rewind_fd(int fd) {
    if (::lseek(fd, 0, SEEK_SET) < 0) return OsError::from_errno(errno);
    return std::nullopt;
}

// Blocks until the child has ended and returns the raw wait status. It reaps the child, so a
// second call for the same pid fails.
SysResult<int> wait_for_child(pid_t pid) {
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) return std::unexpected(OsError::from_errno(errno));
    return status;
}

uid_t real_user_id() { return ::getuid(); }

std::string node_name() {
    struct utsname names {};
    // uname fails only for a bad pointer.
    static_cast<void>(::uname(&names));
    return names.nodename;
}

// F_SETFL replaces the whole set of status flags, so the present ones are read first and kept. The
// flag belongs to the open file and is shared by duplicates of the descriptor; the other end of a
// pipe is unaffected.
std::optional<OsError> set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return OsError::from_errno(errno);
    return std::nullopt;
}

// The kernel queues an IN_IGNORED event for the removed watch, which a reader of the descriptor
// will still meet.
void remove_watch(int inotify_fd, int watch) { static_cast<void>(::inotify_rm_watch(inotify_fd, watch)); }

// Non-blocking, so a read before the timer has expired gives EAGAIN instead of waiting.
SysResult<UniqueFd> open_timer_fd() {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

// Neither call can fail on a timer descriptor with these values.
void arm_timer(int fd, int milliseconds) {
    struct itimerspec when {};
    // A zero expiry would disarm it instead.
    const long nanoseconds = milliseconds > 0 ? (milliseconds % 1000) * 1000000L : 1;
    // 1500 ms becomes 1 s and 500000000 ns; 0 ms becomes 1 ns, which expires practically at once.
    // The interval stays zero, so the timer fires once, and arming it again replaces the earlier
    // expiry.
    when.it_value = {milliseconds / 1000, nanoseconds};
    static_cast<void>(::timerfd_settime(fd, 0, &when, nullptr));
}

void disarm_timer(int fd) {
    const struct itimerspec never {};
    static_cast<void>(::timerfd_settime(fd, 0, &never, nullptr));
}

// Leaves out O_CLOEXEC, so the descriptor stays open in a program executed later. No mode is
// passed, so the flags must not ask for a file to be created.
SysResult<UniqueFd> open_inherited(const std::string& path, int flags) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), flags); });
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

// Raises the soft limit to the hard one, which needs no privilege, and returns the limit then in
// force.
std::size_t raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        // A refused change leaves the old soft limit in force, so that is what gets returned.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = soft;
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

namespace {

std::optional<OsError> unix_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    // The strict bound leaves room for a terminating zero: Linux has 108 bytes here, so 107 is the
    // longest path. An empty path is refused too, since a leading zero byte would mean an abstract
    // address.
    if (path.empty() || path.size() >= sizeof address.sun_path) return OsError::from_errno(ENAMETOOLONG);
    path.copy(address.sun_path, path.size());
    return std::nullopt;
}

SysResult<UniqueFd> unix_socket(int flags = 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0);
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

}  // namespace

// connect is not repeated after EINTR: the connection goes on being made,
// and a second call would fail with EALREADY. A Unix socket connects at
// once or waits only for room in the listener's backlog; the send timeout
// bounds that wait, and with none the socket is non-blocking from the
// start, so a full backlog is EAGAIN at once.
SysResult<UniqueFd> connect_unix(const std::string& path, int wait_ms) {
    sockaddr_un address;
    if (const auto error = unix_address(path, address)) return std::unexpected(*error);
    auto fd = unix_socket(wait_ms > 0 ? 0 : SOCK_NONBLOCK);
    if (!fd) return fd;
    // Must precede connect to bound it. The limit stays on the socket and so applies to later
    // writes as well.
    if (wait_ms > 0) limit_send_wait(fd->get(), wait_ms);
    if (::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return fd;
}

SysResult<UniqueFd> listen_unix(const std::string& path, int backlog) {
    sockaddr_un address;
    if (const auto error = unix_address(path, address)) return std::unexpected(*error);
    auto fd = unix_socket();
    if (!fd) return fd;
    // bind creates the socket file and fails with EADDRINUSE when the path already exists, even if
    // nobody listens there any more.
    if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd->get(), backlog) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return fd;
}

SysResult<UniqueFd> accept_connection(int listener) {
    // On Linux an accepted socket does not take over the listener's flags, so both are asked for
    // here. The listener from listen_unix is blocking, and this waits when no connection is
    // queued.
    const int fd = retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); });
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

// On an accepted connection these are the values from the moment the peer connected; the process
// behind the pid may have ended since.
SysResult<PeerCredentials> peer_credentials(int socket) {
    struct ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return PeerCredentials{credentials.pid, credentials.uid};
}

// 1500 ms becomes 1 s and 500000 µs; 0 means no limit at all. A write that runs out of time with
// nothing sent fails with EAGAIN.
void limit_send_wait(int socket, int milliseconds) {
    const struct timeval limit {milliseconds / 1000, (milliseconds % 1000) * 1000};
    static_cast<void>(::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit));
}

void limit_receive_wait(int socket, int milliseconds) {
    const struct timeval limit {milliseconds / 1000, (milliseconds % 1000) * 1000};
    static_cast<void>(::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit));
}

SysResult<std::string> bound_path(int socket) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    if (address.sun_family != AF_UNIX) return std::unexpected(OsError::from_errno(EAFNOSUPPORT));
    // The kernel may fill sun_path without a terminating zero, hence the bounded length. An
    // unbound socket or an abstract name gives an empty string.
    return std::string(address.sun_path, strnlen(address.sun_path, sizeof address.sun_path));
}
