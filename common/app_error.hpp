// Failure values shared by both programs, and how they are shown.
#pragma once

#include <expected>
#include <string>
#include <string_view>

// An operating-system error: a C library error number, or a condition
// without number that is known only by its fixed description.
struct OsError {
    int number = 0;
    std::string_view condition;  // empty for the numbered form

    static OsError from_errno(int number) { return {number, {}}; }
    static OsError out_of_memory() { return {0, "out of memory"}; }
    static OsError write_zero() { return {0, "failed to write whole buffer"}; }
    static OsError invalid_utf8() { return {0, "stream did not contain valid UTF-8"}; }
    static OsError ended_before_size() { return {0, "file ended before its reported size"}; }

    bool is(int errno_value) const { return condition.empty() && number == errno_value; }
};

// Unavailable: what the program needs is not there at all, and trying again
// cannot help (a service manager is told so by the exit status).
enum class ErrorKind { Usage, InvalidName, Message, NotFound, Io, Unavailable };

// Holds the complete German text where it is made; callers only move it up.
struct AppError {
    ErrorKind kind;
    std::string text;  // the message, or the context of an Io failure
    OsError os;        // meaningful for Io only

    static AppError usage(std::string text) { return {ErrorKind::Usage, std::move(text), {}}; }
    static AppError invalid_name(std::string text) { return {ErrorKind::InvalidName, std::move(text), {}}; }
    static AppError message(std::string text) { return {ErrorKind::Message, std::move(text), {}}; }
    static AppError not_found(std::string text) { return {ErrorKind::NotFound, std::move(text), {}}; }
    static AppError io(std::string context, OsError os) { return {ErrorKind::Io, std::move(context), os}; }
    static AppError unavailable(std::string text) { return {ErrorKind::Unavailable, std::move(text), {}}; }
};

template <class T>
using Result = std::expected<T, AppError>;

// Lets a function end with the failure of a callee, unchanged.
inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

[[nodiscard]] std::string os_error_text(const OsError& error);
[[nodiscard]] std::string error_text(const AppError& error);
// The exit status of an Unavailable failure, the one sysexits.h names so.
inline constexpr int UNAVAILABLE_STATUS = 69;
[[nodiscard]] int exit_status(const AppError& error);
