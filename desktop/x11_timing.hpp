// Deadlines and X server times for the X11 clipboard.
#pragma once

#include <xcb/xproto.h>

#include <chrono>
#include <cstdint>

// The X server itself answers at once; this only catches one that hangs.
inline constexpr std::chrono::milliseconds SERVER_ANSWER{5000};

// What is left until the deadline, for poll: 0 once it has passed.
[[nodiscard]] inline int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Server times wrap after 49 days; the nearer reading is the right one.
[[nodiscard]] inline bool not_before(xcb_timestamp_t time, xcb_timestamp_t since) {
    return static_cast<std::int32_t>(time - since) >= 0;
}
