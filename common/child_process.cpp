#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>

#include "sys.hpp"

namespace {

long long now_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

AppError spawn_failed(const char* program, const OsError& error) {
    return AppError::io(std::string(program) + " konnte nicht gestartet werden", error);
}

Result<Captured> run_captured(const char* const* argv, int in_fd, std::size_t max_bytes, int timeout_ms) {
    // What the tool says on standard error is already in its exit status;
    // "No selection" and the like are answers here, not faults.
    auto null = open_path("/dev/null", O_RDWR);
    if (!null) return fail(AppError::io("/dev/null konnte nicht geöffnet werden", null.error()));
    if (in_fd < 0) in_fd = null->get();
    auto pipe = make_pipe();
    if (!pipe) return fail(AppError::io("Pipe für " + std::string(argv[0]) + " konnte nicht angelegt werden", pipe.error()));
    const auto pid = spawn_program(argv, in_fd, pipe->write.get(), null->get());
    if (!pid) return fail(spawn_failed(argv[0], pid.error()));
    pipe->write.reset();

    Captured captured;
    const long long deadline = now_ms() + timeout_ms;
    char chunk[65536];
    for (;;) {
        const long long left = deadline - now_ms();
        struct pollfd ready {pipe->read.get(), POLLIN, 0};
        const auto polled = left > 0 ? poll_fds(&ready, 1, static_cast<int>(left)) : SysResult<int>(0);
        if (!polled || *polled == 0) {
            send_signal(*pid, SIGKILL);
            static_cast<void>(wait_for_child(*pid));
            if (!polled) return fail(AppError::io("Warten auf " + std::string(argv[0]) + " fehlgeschlagen", polled.error()));
            return fail(AppError::message(std::string(argv[0]) + " hat nicht innerhalb von " +
                                          std::to_string(timeout_ms / 1000) + " s geantwortet und wurde beendet."));
        }
        const auto got = read_some(pipe->read.get(), chunk, sizeof chunk);
        if (!got || *got == 0) break;
        const std::size_t room = max_bytes - captured.out.size();
        captured.out.append(chunk, *got < room ? *got : room);
        if (*got > room) {
            // Enough is known; the rest is not waited for.
            captured.truncated = true;
            send_signal(*pid, SIGKILL);
            break;
        }
    }
    const auto status = wait_for_child(*pid);
    if (!status) return fail(AppError::io("Warten auf " + std::string(argv[0]) + " fehlgeschlagen", status.error()));
    captured.status = exit_code(*status);
    return captured;
}
