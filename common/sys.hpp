// Thin wrappers over the system calls the programs make. Each turns errno
// into an OsError at once. The calls the design repeats after EINTR (open,
// read, write, chmod, fdatasync and the in-kernel transfers) retry here;
// the others report EINTR like any error.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "unique_fd.hpp"

template <class T>
using SysResult = std::expected<T, OsError>;

// Always adds O_CLOEXEC.
[[nodiscard]] SysResult<UniqueFd> open_path(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] SysResult<std::size_t> read_some(int fd, void* buffer, std::size_t count);
[[nodiscard]] SysResult<std::size_t> write_some(int fd, const void* buffer, std::size_t count);
// Writes every byte; a call that accepts none is the write-zero condition.
[[nodiscard]] std::optional<OsError> write_all(int fd, std::string_view bytes);

// Whether fd is an open descriptor at all.
[[nodiscard]] bool is_open(int fd);
[[nodiscard]] SysResult<off_t> file_position(int fd);
// Asks for a larger pipe buffer; a refusal changes nothing but speed.
void widen_pipe(int fd, int size);

[[nodiscard]] SysResult<struct stat> lstat_path(const std::string& path);
[[nodiscard]] SysResult<struct stat> fstat_fd(int fd);
[[nodiscard]] std::optional<OsError> make_directory(const std::string& path, mode_t mode);
[[nodiscard]] std::optional<OsError> change_mode(const std::string& path, mode_t mode);
[[nodiscard]] std::optional<OsError> sync_data(int fd);
[[nodiscard]] std::optional<OsError> rename_path(const std::string& from, const std::string& to);
void unlink_path(const std::string& path);

[[nodiscard]] SysResult<std::size_t> copy_range(int in, int out, std::size_t count);
[[nodiscard]] SysResult<std::size_t> send_file(int in, int out, std::size_t count);
[[nodiscard]] SysResult<std::size_t> splice_pipe(int in, int out, std::size_t count);

// Signal masks and actions. Neither call can fail with the arguments the
// programs pass, so neither reports anything.
[[nodiscard]] sigset_t block_signals(const sigset_t& signals);  // returns the mask before
void set_signal_mask(const sigset_t& mask);
void set_signal_action(int signal, const struct sigaction& action);
// Sets the action and returns the one before, in one call.
[[nodiscard]] struct sigaction exchange_signal_action(int signal, const struct sigaction& action);

// A pipe whose two ends are closed on exec.
struct PipeEnds {
    UniqueFd read;
    UniqueFd write;
};
[[nodiscard]] SysResult<PipeEnds> make_pipe();
// Starts argv[0], found on PATH, with the caller's environment; its
// standard input and error are the given descriptors, its standard output
// /dev/null. No shell is involved.
[[nodiscard]] SysResult<pid_t> spawn_program(const char* const* argv, int input, int error_output);
// The wait status of a child; retries EINTR, as the child is not gone
// until it has been collected.
[[nodiscard]] SysResult<int> wait_child(pid_t child);
