#include "child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

#include "sys.hpp"

namespace {

// How often the end of the child is looked for while its pipe is open: a
// tool can end with the pipe still held by a child of its own. (A pidfd
// would tell at once, but valgrind 3.19, which the programs are checked
// under, does not know pidfd_open.)
constexpr int EXIT_CHECK_MS = 50;

long long now_ms() {
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One run of a tool, from this side.
struct Exchange {
    pid_t pid;
    UniqueFd input;  // the write end of its standard input, non-blocking; none once all is written
    std::string_view pending;
    UniqueFd output;  // the stream that is kept
    std::size_t max_bytes;
};

void record_end(Captured& captured, int status) {
    captured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    captured.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

// Only for a child not yet reaped: its pid could belong to another
// process by now.
void end_child(pid_t pid) {
    send_signal(pid, SIGKILL);
    static_cast<void>(wait_for_child(pid));
}

// Writing, reading and the child's end share one deadline, so a tool that
// neither reads nor ends, or ends with its stream still held open by a
// child of its own, cannot stall the caller. Once the tool has ended, only
// what it left in the pipe is still read.
Result<Captured> converse(Exchange& talk, const std::string& wait_failed, int timeout_ms) {
    const long long deadline = now_ms() + timeout_ms;
    Captured captured;
    bool ended = false;
    // After the end of its stream the tool is about to end: the kernel
    // closes a process's files just before it can be reaped.
    int pause_ms = 1;
    char chunk[65536];
    while (!ended || talk.output.get() >= 0) {
        const long long left = deadline - now_ms();
        if (left <= 0 && ended) break;
        if (left <= 0) {
            end_child(talk.pid);
            captured.timed_out = true;
            return captured;
        }
        int wait = 0;
        if (!ended && talk.output.get() >= 0) {
            wait = static_cast<int>(std::min<long long>(left, EXIT_CHECK_MS));
        } else if (!ended) {
            wait = static_cast<int>(std::min<long long>(left, pause_ms));
            pause_ms = std::min(pause_ms * 2, EXIT_CHECK_MS);
        }
        struct pollfd ready[2] = {
            {talk.input.get(), POLLOUT, 0},
            {talk.output.get(), POLLIN, 0},
        };
        const auto polled = poll_fds(ready, 2, wait);
        if (!polled) {
            if (!ended) end_child(talk.pid);
            return fail(AppError::io(wait_failed, polled.error()));
        }
        if (ended && *polled == 0) break;

        if (ready[0].revents != 0) {
            const auto wrote = write_some(talk.input.get(), talk.pending.data(), talk.pending.size());
            // A tool that stops reading has failed, and says so itself;
            // what it did not take needs no report of its own.
            if (wrote) {
                talk.pending.remove_prefix(*wrote);
            } else if (!wrote.error().is(EAGAIN)) {
                talk.pending = {};
            }
            if (talk.pending.empty()) talk.input.reset();
        }
        if (ready[1].revents != 0) {
            const auto got = read_some(talk.output.get(), chunk, sizeof chunk);
            if (!got || *got == 0) {
                talk.output.reset();
            } else {
                const std::size_t room = talk.max_bytes - captured.out.size();
                captured.out.append(chunk, std::min(*got, room));
                // The rest is read and dropped, so the tool is never stuck
                // on a full pipe.
                if (*got > room) captured.truncated = true;
            }
        }
        // Only while nothing else is pending: a tool busy with its pipes
        // has not ended.
        if (!ended && (*polled == 0 || talk.output.get() < 0)) {
            const auto child = reap_child(talk.pid);
            if (!child) return fail(AppError::io(wait_failed, child.error()));
            if (*child) {
                ended = true;
                record_end(captured, (*child)->status);
                talk.input.reset();
            }
        }
    }
    return captured;
}

}  // namespace

AppError spawn_failed(const char* program, const OsError& error) {
    return AppError::io(std::string(program) + " konnte nicht gestartet werden", error);
}

Result<Captured> run_fed(const char* const* argv, std::string_view input, std::size_t max_bytes, int timeout_ms,
                         const std::string& failed) {
    auto null = open_path("/dev/null", O_WRONLY);
    if (!null) return fail(AppError::io(failed, null.error()));
    auto feed = make_pipe();
    if (!feed) return fail(AppError::io(failed, feed.error()));
    auto said = make_pipe();
    if (!said) return fail(AppError::io(failed, said.error()));
    if (const auto error = set_nonblocking(feed->write.get())) return fail(AppError::io(failed, *error));
    const auto pid = spawn_program(argv, feed->read.get(), null->get(), said->write.get());
    if (!pid) return fail(spawn_failed(argv[0], pid.error()));
    feed->read.reset();
    said->write.reset();

    Exchange talk{*pid, std::move(feed->write), input, std::move(said->read), max_bytes};
    if (talk.pending.empty()) talk.input.reset();
    return converse(talk, failed, timeout_ms);
}
