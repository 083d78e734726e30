#include "sys.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/sendfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace {

template <class Call>
auto retry_eintr(Call call) {
    for (;;) {
        auto result = call();
        if (result != -1 || errno != EINTR) return result;
    }
}

SysResult<std::size_t> count_or_error(ssize_t result) {
    if (result < 0) return std::unexpected(OsError::from_errno(errno));
    return static_cast<std::size_t>(result);
}

std::optional<OsError> error_if(int result) {
    if (result != 0) return OsError::from_errno(errno);
    return std::nullopt;
}

}  // namespace

SysResult<UniqueFd> open_path(const std::string& path, int flags, mode_t mode) {
    const int fd = retry_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
    if (fd < 0) return std::unexpected(OsError::from_errno(errno));
    return UniqueFd(fd);
}

SysResult<std::size_t> read_some(int fd, void* buffer, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::read(fd, buffer, count); }));
}

SysResult<std::size_t> write_some(int fd, const void* buffer, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::write(fd, buffer, count); }));
}

std::optional<OsError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = write_some(fd, bytes.data(), bytes.size());
        if (!written) return written.error();
        if (*written == 0) return OsError::write_zero();
        bytes.remove_prefix(*written);
    }
    return std::nullopt;
}

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

SysResult<off_t> file_position(int fd) {
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0) return std::unexpected(OsError::from_errno(errno));
    return position;
}

void widen_pipe(int fd, int size) { static_cast<void>(::fcntl(fd, F_SETPIPE_SZ, size)); }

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

std::optional<OsError> make_directory(const std::string& path, mode_t mode) {
    return error_if(::mkdir(path.c_str(), mode));
}

std::optional<OsError> change_mode(const std::string& path, mode_t mode) {
    return error_if(retry_eintr([&] { return ::chmod(path.c_str(), mode); }));
}

std::optional<OsError> sync_data(int fd) {
    return error_if(retry_eintr([&] { return ::fdatasync(fd); }));
}

// Not repeated on EINTR: a rename that was interrupted may already have
// taken effect, and a second one would then fail or replace a newer slot.
std::optional<OsError> rename_path(const std::string& from, const std::string& to) {
    return error_if(::rename(from.c_str(), to.c_str()));
}

// Only used for clean-up after a failure that is already being reported.
void unlink_path(const std::string& path) { static_cast<void>(::unlink(path.c_str())); }

SysResult<std::size_t> copy_range(int in, int out, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::copy_file_range(in, nullptr, out, nullptr, count, 0); }));
}

SysResult<std::size_t> send_file(int in, int out, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::sendfile(out, in, nullptr, count); }));
}

SysResult<std::size_t> splice_pipe(int in, int out, std::size_t count) {
    return count_or_error(retry_eintr([&] { return ::splice(in, nullptr, out, nullptr, count, 0); }));
}

sigset_t block_signals(const sigset_t& signals) {
    sigset_t before;
    static_cast<void>(::sigprocmask(SIG_BLOCK, &signals, &before));
    return before;
}

void set_signal_mask(const sigset_t& mask) { static_cast<void>(::sigprocmask(SIG_SETMASK, &mask, nullptr)); }

void set_signal_action(int signal, const struct sigaction& action) {
    static_cast<void>(::sigaction(signal, &action, nullptr));
}

struct sigaction exchange_signal_action(int signal, const struct sigaction& action) {
    struct sigaction before {};
    static_cast<void>(::sigaction(signal, &action, &before));
    return before;
}

SysResult<PipeEnds> make_pipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(OsError::from_errno(errno));
    return PipeEnds{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

SysResult<pid_t> spawn_program(const char* const* argv, int input, int error_output) {
    posix_spawn_file_actions_t actions;
    if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) {
        return std::unexpected(OsError::from_errno(error));
    }
    int error = ::posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    if (error == 0) error = ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (error == 0) error = ::posix_spawn_file_actions_adddup2(&actions, error_output, STDERR_FILENO);
    pid_t child = -1;
    // posix_spawnp takes the vector as char* const*; it does not write to it.
    if (error == 0) error = ::posix_spawnp(&child, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return std::unexpected(OsError::from_errno(error));
    return child;
}

SysResult<int> wait_child(pid_t child) {
    int status = 0;
    if (retry_eintr([&] { return ::waitpid(child, &status, 0); }) < 0) {
        return std::unexpected(OsError::from_errno(errno));
    }
    return status;
}
