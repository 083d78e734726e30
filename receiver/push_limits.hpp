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

// Why a push of `size` bytes is not taken while `held` bytes of other
// pushes are; nothing when it is.
[[nodiscard]] std::optional<std::string> refuse_push_size(const std::string& name, std::uint64_t size,
                                                          std::uint64_t held);
