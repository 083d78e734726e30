// What one peer of the receiver can make it hold and how long it may take.
// A push is held whole in memory until it is stored, so the bytes held by
// all pushes at once have one cap; the store is RAM-backed as well.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

inline constexpr std::uint64_t MAX_HELD_BYTES = std::uint64_t{2} << 30;
inline constexpr std::size_t MAX_SESSIONS = 32;
// Past the cap, when every place is busy with a push, a few more are taken
// only to say so: a full receiver must not look like one that is not there.
inline constexpr std::size_t MAX_CROWDED = 16;
inline constexpr int LISTEN_BACKLOG = 16;

using Clock = std::chrono::steady_clock;
// Between two pieces of anything a peer sends, and for the answers to go
// out; a relayed agent connection may rest longer, as its client thinks.
inline constexpr auto IDLE_LIMIT = std::chrono::seconds(30);
inline constexpr auto RELAY_IDLE_LIMIT = std::chrono::minutes(10);
// In all, for the requests of one connection, and for a push: a minute,
// and a second more for each MiB it carries.
inline constexpr auto REQUESTS_LIMIT = std::chrono::minutes(2);
[[nodiscard]] Clock::duration push_time_limit(std::uint64_t size);
// A connection gives its place up unless a whole request comes within this
// of its start or of its last answer; one on the relaying socket that has
// been answered may rest between requests for RELAY_IDLE_LIMIT, as ssh
// keeps its agent connection.
inline constexpr auto REQUEST_WAIT = std::chrono::seconds(5);
// For the first answer of the channel onward, well inside the 10 s that
// vellterm waits for its own, so that it can still be stored here.
inline constexpr auto ONWARD_ANSWER_WAIT = std::chrono::seconds(5);

// What a session waits for; each has its own bound.
enum class Wait {
    Request,  // a whole request, from `since`, within `limit` in all
    Rest,     // an answered relayed connection, idle since `since`
    Answer,   // the peer takes what goes back to it; bytes moved at `last`
    Agent,    // the user's own agent answers a relayed request
    Onward,   // the channel onward answers the push request sent at `since`
    Push,     // a push's bytes, stored here or passed on: `limit` is its end
};
struct WaitTimes {
    Clock::time_point since;
    Clock::time_point last;
    Clock::time_point limit;
};
[[nodiscard]] Clock::time_point wait_deadline(Wait wait, const WaitTimes& times);

// The refusal of a push while every place is taken.
[[nodiscard]] std::string crowded_refusal();

// Why a push of `size` bytes is not taken while `held` bytes of other
// pushes are; nothing when it is.
[[nodiscard]] std::optional<std::string> refuse_push_size(const std::string& name, std::uint64_t size,
                                                          std::uint64_t held);
