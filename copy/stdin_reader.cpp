#include "stdin_reader.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "sys.hpp"

namespace {

// A single read may move at most this much on Linux anyway.
constexpr std::size_t MAX_READ = 0x7ffff000;

// A larger pipe lets each read take more and wakes this process far less
// often while a fast writer fills it.
constexpr int PIPE_SIZE = 1 << 20;

// For a regular file the remaining size is known, so one mapping of the
// right size (plus room to see the end) avoids every grow step.
std::size_t size_hint(const struct stat& status) {
    if (!S_ISREG(status.st_mode) || status.st_size <= 0) return 0;
    const auto position = file_position(0);
    if (!position || *position >= status.st_size) return 0;
    return static_cast<std::size_t>(status.st_size - *position) + 1;
}

AppError read_failed(OsError error) { return AppError::io(STDIN_READ_FAILED_TEXT, error); }

}  // namespace

Result<InputBuffer> read_all_stdin() {
    InputBuffer buffer;
    const auto status = fstat_fd(0);
    if (status && S_ISFIFO(status->st_mode)) widen_pipe(0, PIPE_SIZE);
    if (const std::size_t size = status ? size_hint(*status) : 0; size > 0 && !buffer.reserve(size)) {
        return fail(read_failed(OsError::out_of_memory()));
    }
    for (;;) {
        if (buffer.free_bytes() == 0 && !buffer.grow()) {
            buffer.release();
            return fail(read_failed(OsError::out_of_memory()));
        }
        const auto got = read_some(0, buffer.free_space(), std::min(buffer.free_bytes(), MAX_READ));
        if (!got) {
            // Open but not for reading: nothing can come from it, so it is empty.
            if (got.error().is(EBADF)) return buffer;
            buffer.release();
            return fail(read_failed(got.error()));
        }
        if (*got == 0) return buffer;
        buffer.commit(*got);
    }
}
