/*
 * Turns a failure value into the line shown to the user and into the exit status; only an Io
 * failure gets the operating system's description added.
 */
#include "app_error.hpp"

#include <cstring>

#include "utf8.hpp"

namespace {

// strerror_r comes in two flavours; both overloads keep either one compiling.
[[maybe_unused]] const char* description(int result, const char* buffer) {
    return result == 0 ? buffer : nullptr;
}
// The GNU form returns the text itself, which need not lie in the buffer.
[[maybe_unused]] const char* description(const char* result, const char*) { return result; }

}  // namespace

std::string os_error_text(const OsError& error) {
    if (!error.condition.empty()) return std::string(error.condition);
    char buffer[256] = {};
    const char* text = description(strerror_r(error.number, buffer, sizeof buffer), buffer);
    // The C library's text can follow the locale, so it is made valid UTF-8 first. When there is
    // no text, the number 9999 gives "Unknown error 9999 (os error 9999)".
    std::string out = text ? to_valid_utf8(text) : "Unknown error " + std::to_string(error.number);
    out += " (os error ";
    out += std::to_string(error.number);
    out += ')';
    return out;
}

std::string error_text(const AppError& error) {
    if (error.kind != ErrorKind::Io) return error.text;
    return error.text + ": " + os_error_text(error.os);
}

int exit_status(const AppError& error) {
    switch (error.kind) {
        case ErrorKind::Usage:
        case ErrorKind::InvalidName:
            return 2;
        case ErrorKind::Message:
        case ErrorKind::NotFound:
        case ErrorKind::Io:
            break;
        case ErrorKind::Unavailable:
            return UNAVAILABLE_STATUS;
    }
    return 1;
}
