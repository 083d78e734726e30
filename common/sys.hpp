// Thin wrappers over the system calls the programs make. Each turns errno
// into an OsError at once. The calls the design repeats after EINTR (open,
// read, write, chmod, fdatasync and the in-kernel transfers) retry here;
// the others report EINTR like any error.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"
#include "unique_fd.hpp"

template <class T>
using SysResult = std::expected<T, OsError>;

// Always adds O_CLOEXEC.
[[nodiscard]] SysResult<UniqueFd> open_path(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] SysResult<std::size_t> read_some(int fd, void* buffer, std::size_t count);
[[nodiscard]] SysResult<std::size_t> write_some(int fd, const void* buffer, std::size_t count);
// From `offset` on, leaving the file position as it is.
[[nodiscard]] SysResult<std::size_t> read_at(int fd, void* buffer, std::size_t count, off_t offset);
// Every byte from `offset` on, leaving the file position as it is.
[[nodiscard]] std::optional<OsError> write_all_at(int fd, std::string_view bytes, off_t offset);
// Writes every byte; a call that accepts none is the write-zero condition.
[[nodiscard]] std::optional<OsError> write_all(int fd, std::string_view bytes);

// Whether fd is an open descriptor at all.
[[nodiscard]] bool is_open(int fd);
[[nodiscard]] SysResult<off_t> file_position(int fd);
// Asks for a larger pipe buffer; a refusal changes nothing but speed.
void widen_pipe(int fd, int size);
// A pipe's room in all, and how much of it is taken now.
[[nodiscard]] SysResult<std::size_t> pipe_capacity(int fd);
[[nodiscard]] SysResult<std::size_t> queued_bytes(int fd);

[[nodiscard]] SysResult<struct stat> lstat_path(const std::string& path);
[[nodiscard]] SysResult<struct stat> fstat_fd(int fd);
[[nodiscard]] std::optional<OsError> make_directory(const std::string& path, mode_t mode);
[[nodiscard]] std::optional<OsError> change_mode(const std::string& path, mode_t mode);
[[nodiscard]] std::optional<OsError> sync_data(int fd);
[[nodiscard]] std::optional<OsError> rename_path(const std::string& from, const std::string& to);
void unlink_path(const std::string& path);
// An unnamed file in `folder`, gone with its last descriptor unless it is
// given a name with link_anonymous; EOPNOTSUPP, EISDIR or EINVAL where the
// file system makes none.
[[nodiscard]] SysResult<UniqueFd> open_anonymous_file(const std::string& folder, mode_t mode);
// Names an anonymous file; EEXIST when the name is taken.
[[nodiscard]] std::optional<OsError> link_anonymous(int fd, const std::string& path);
[[nodiscard]] std::optional<OsError> change_fd_mode(int fd, mode_t mode);
// The size of the file system that holds `path`, and the room on it that
// an unprivileged writer still has, in bytes.
struct FileSystemRoom {
    std::uint64_t size;
    std::uint64_t available;
};
[[nodiscard]] SysResult<FileSystemRoom> file_system_room(const std::string& path);
// The names in a folder, "." and ".." left out.
[[nodiscard]] SysResult<std::vector<std::string>> folder_names(const std::string& path);

[[nodiscard]] SysResult<std::size_t> copy_range(int in, int out, std::size_t count);
[[nodiscard]] SysResult<std::size_t> send_file(int in, int out, std::size_t count);
// From `offset` of the file on, leaving its position as it is: several
// readers may share one descriptor.
[[nodiscard]] SysResult<std::size_t> send_file_at(int in, int out, std::size_t count, off_t offset);
[[nodiscard]] SysResult<std::size_t> splice_pipe(int in, int out, std::size_t count);

// Signal masks, actions and pending signals. The kernel refuses none of
// these calls with the arguments the programs pass; should one fail all the
// same, it has changed nothing, and what it returns says so rather than
// being read from memory it never filled.
// The mask before; a failure means nothing is held.
[[nodiscard]] SysResult<sigset_t> block_signals(const sigset_t& signals);
void set_signal_mask(const sigset_t& mask);
void set_signal_action(int signal, const struct sigaction& action);
// Sets the action and returns the one before, in one call; SIG_DFL when the
// call failed and nothing was set.
[[nodiscard]] struct sigaction exchange_signal_action(int signal, const struct sigaction& action);
// SIG_DFL when it cannot be looked up.
[[nodiscard]] struct sigaction signal_action(int signal);
// The signals that came while held and wait there; none when they cannot
// be looked up.
[[nodiscard]] sigset_t pending_signals();
// Takes one pending instance of a held signal away, if there is one.
void discard_pending_signal(int signal);

// Child processes, pipes and the event sources of a long-running program.
struct ChildExit {
    pid_t pid;
    int status;  // as waitpid reports it
};
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};

[[nodiscard]] SysResult<PipeEnds> make_pipe();
// Starts argv[0] from PATH with the given descriptors as its standard input,
// output and error (-1 keeps this process's), every signal unblocked and at
// its default action: a child must not inherit a mask kept for a signalfd.
[[nodiscard]] SysResult<pid_t> spawn_program(const char* const* argv, int in_fd, int out_fd, int err_fd = -1);
// A child that has ended, or nothing while it (or every child) still runs.
[[nodiscard]] SysResult<std::optional<ChildExit>> reap_child(pid_t pid);
void send_signal(pid_t pid, int signal);
[[nodiscard]] SysResult<UniqueFd> open_signal_fd(const sigset_t& signals);
[[nodiscard]] SysResult<UniqueFd> open_inotify();
[[nodiscard]] SysResult<int> add_watch(int inotify_fd, const std::string& path, std::uint32_t mask);
[[nodiscard]] SysResult<int> poll_fds(struct pollfd* fds, std::size_t count, int timeout_ms);
[[nodiscard]] std::optional<OsError> rewind_fd(int fd);
// Waits for that child to end; its status as waitpid reports it.
[[nodiscard]] SysResult<int> wait_for_child(pid_t pid);

// Cannot fail.
[[nodiscard]] uid_t real_user_id();
// This host's name as the kernel has it (uname's nodename); cannot fail.
[[nodiscard]] std::string node_name();
// For the desktop bridge's loop: transfers that never block it.
[[nodiscard]] std::optional<OsError> set_nonblocking(int fd);
void remove_watch(int inotify_fd, int watch);
// A timer descriptor for the deadlines of a poll loop; arming it with 0
// makes it ready at once, disarming it keeps it quiet.
[[nodiscard]] SysResult<UniqueFd> open_timer_fd();
void arm_timer(int fd, int milliseconds);
void disarm_timer(int fd);
// Without O_CLOEXEC, for the one descriptor a started program is meant to
// inherit.
[[nodiscard]] SysResult<UniqueFd> open_inherited(const std::string& path, int flags);
// For a server that holds descriptors its clients hand it: the soft limit
// raised to the hard one, as far as the kernel allows; the soft limit then.
[[nodiscard]] std::size_t raise_descriptor_limit();

// Unix stream sockets, for the push of a slot home through ssh. A path
// longer than a socket address holds is ENAMETOOLONG. A listener whose
// backlog stays full fails the connect with EAGAIN after `wait_ms`; with 0
// it fails so at once and the socket is non-blocking, for a loop that must
// never wait on a peer. A later blocking send keeps the same bound.
[[nodiscard]] SysResult<UniqueFd> connect_unix(const std::string& path, int wait_ms);
[[nodiscard]] SysResult<UniqueFd> listen_unix(const std::string& path, int backlog);
// Non-blocking, close-on-exec; EAGAIN when nobody waits.
[[nodiscard]] SysResult<UniqueFd> accept_connection(int listener);
// The process at the other end and its uid, as the kernel recorded them at
// connect (or listen) time.
struct PeerCredentials {
    pid_t pid;
    uid_t uid;
};
[[nodiscard]] SysResult<PeerCredentials> peer_credentials(int socket);
// Bounds each blocking send on the socket; a send that waits longer fails
// with EAGAIN.
void limit_send_wait(int socket, int milliseconds);
// Bounds each blocking read on the socket alike: one that waits longer
// fails with EAGAIN.
void limit_receive_wait(int socket, int milliseconds);
// The path a Unix socket is bound to.
[[nodiscard]] SysResult<std::string> bound_path(int socket);
