// Whole agent messages from home, one at a time, into the one buffer the
// fetch holds whatever the slot's size.
#pragma once

#include <chrono>
#include <expected>
#include <string_view>

#include "app_error.hpp"

// How long a read may wait: in all from the start (the first answer), or
// for each piece of the message anew (a stall), as set once for the
// connection by bound_stall.
struct ReadBound {
    int milliseconds;
    bool in_all;
};
void bound_stall(int fd, int milliseconds);

// Why no whole message came; the caller says it in its own words.
struct ReadFailure {
    enum End { TimedOut, Ended, TooLong, Failed } end;
    OsError os{};  // for Failed
};

// The message without its length, valid until the next call. A length of
// 0 or past the agent protocol's largest message is TooLong.
[[nodiscard]] std::expected<std::string_view, ReadFailure> read_message(int fd, ReadBound bound);
