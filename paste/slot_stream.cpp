#include "slot_stream.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>

#include "standard_output.hpp"
#include "sys.hpp"

namespace {

constexpr int STDOUT = 1;
constexpr std::size_t MAX_KERNEL_CHUNK = std::size_t{1} << 30;

enum class Transfer { Done, HandOver };

using TransferCall = SysResult<std::size_t> (*)(int, int, std::size_t);

// How far the copy has come against the size a regular slot reported. That
// size is stable: slots are replaced, never truncated in place, and the
// open descriptor keeps the file it was opened on.
struct Progress {
    std::uint64_t size = 0;  // 0 for a pipe or any other kind of slot
    std::uint64_t moved = 0;

    bool complete() const { return moved >= size; }
};

bool is_pipe_or_socket(mode_t mode) { return S_ISFIFO(mode) || S_ISSOCK(mode); }

// The errors that mean "this mechanism cannot serve these descriptors";
// only before the first byte has moved, since after that a fallback would
// have to know exactly where the failed call left the file positions.
bool means_unsupported(const OsError& error) {
    for (const int number : {ENOSYS, EXDEV, EINVAL, EPERM, EOPNOTSUPP, EBADF, EOVERFLOW}) {
        if (error.is(number)) return true;
    }
    return false;
}

AppError write_failed(OsError error) { return AppError::io(WRITE_FAILED_TEXT, error); }

Result<Transfer> transfer_in_kernel(TransferCall call, int source, Progress& progress) {
    bool moved_any = false;
    for (;;) {
        const auto moved = call(source, STDOUT, MAX_KERNEL_CHUNK);
        if (!moved) {
            if (!moved_any && means_unsupported(moved.error())) return Transfer::HandOver;
            return fail(write_failed(moved.error()));
        }
        // Some file systems end a kernel transfer early, at once or part of
        // the way, for files whose size they report wrongly. A call that
        // moved nothing left both positions exact, so the next mechanism
        // goes on from there.
        if (*moved == 0) return progress.complete() ? Transfer::Done : Transfer::HandOver;
        progress.moved += *moved;
        moved_any = true;
    }
}

Result<void> write_out(const char* bytes, std::size_t count) { return write_standard_output({bytes, count}); }

// The last mechanism, so its end of file is the end: a regular slot that
// ends short of its size was not pasted whole.
Result<void> read_write_loop(int source, Progress& progress) {
    char buffer[COPY_BUFFER_SIZE];
    for (;;) {
        const auto got = read_some(source, buffer, sizeof buffer);
        if (!got) return fail(write_failed(got.error()));
        if (*got == 0) {
            if (!progress.complete()) return fail(write_failed(OsError::ended_before_size()));
            return {};
        }
        progress.moved += *got;
        if (auto written = write_out(buffer, *got); !written) return written;
    }
}

}  // namespace

Result<void> stream_slot(int source) {
    const auto in = fstat_fd(source);
    if (!in) return fail(write_failed(in.error()));
    const auto out = fstat_fd(STDOUT);
    if (!out) return fail(write_failed(out.error()));

    // Output is never buffered in this program, so there is nothing to empty
    // before the kernel writes to the descriptor directly.
    const bool regular_with_data = S_ISREG(in->st_mode) && in->st_size > 0;
    // Moving a regular file into a pipe or socket in the kernel hands the
    // reader references to page-cache pages; those bytes take the loop.
    const bool kernel_allowed = is_pipe_or_socket(in->st_mode) || !is_pipe_or_socket(out->st_mode);
    Progress progress;
    if (regular_with_data) progress.size = static_cast<std::uint64_t>(in->st_size);

    struct Mechanism {
        bool applies;
        TransferCall call;
    };
    const Mechanism ladder[] = {
        {regular_with_data && S_ISREG(out->st_mode), copy_range},
        {regular_with_data && kernel_allowed, send_file},
        {kernel_allowed && (S_ISFIFO(in->st_mode) || S_ISFIFO(out->st_mode)), splice_pipe},
    };
    for (const Mechanism& mechanism : ladder) {
        if (!mechanism.applies) continue;
        auto transferred = transfer_in_kernel(mechanism.call, source, progress);
        if (!transferred) return fail(std::move(transferred.error()));
        if (*transferred == Transfer::Done) return {};
    }
    return read_write_loop(source, progress);
}
