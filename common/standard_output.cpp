/*
 * Passes the bytes to write_all and turns an error other than EBADF into an Io failure.
 */
#include "standard_output.hpp"

#include <unistd.h>

#include <cerrno>

#include "sys.hpp"

Result<void> write_standard_output(std::string_view bytes) {
    const auto error = write_all(STDOUT_FILENO, bytes);
    if (error && !error->is(EBADF)) return fail(AppError::io(WRITE_FAILED_TEXT, *error));
    return {};
}
