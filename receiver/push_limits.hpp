// What one peer of the receiver can make it hold and how long it may take.
// A push goes into its draft in the store as it comes, so what all pushes
// in progress announce is held on the store's file system, which is
// RAM-backed and shared with everything else the user keeps there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_error.hpp"

inline constexpr std::uint64_t MAX_HELD_BYTES = std::uint64_t{2} << 30;
// Room for the connections of a push spread over many (agent::MAX_PIECES),
// which take their places for a round trip before they say they are its
// pieces, beside the pushes and agent connections of other sessions.
inline constexpr std::size_t MAX_SESSIONS = 128;
// The further pieces of spread pushes hold no place, so they have a cap
// of their own: four pushes spread as far as they go. With the places,
// those past them and a channel onward for each, well inside the 1024
// descriptors a service gets.
inline constexpr std::size_t MAX_PIECE_CONNECTIONS = 256;
// Past the cap, when every place is busy with a push, a few more are taken
// only to say so: a full receiver must not look like one that is not there.
inline constexpr std::size_t MAX_CROWDED = 16;
// A hop connects here once for each further piece of a push or a read it
// passes on, all at once: the backlog has room for every piece of one, as
// a connect that finds it full fails at once.
inline constexpr int LISTEN_BACKLOG = 64;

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

// Pushes leave the runtime file system a floor for the user's local
// writers (a quarter of its size, at least 16 MiB), and their slots take
// no more than half of it in all.
inline constexpr std::uint64_t MIN_RUNTIME_FLOOR = std::uint64_t{16} << 20;
[[nodiscard]] std::uint64_t runtime_floor(std::uint64_t file_system_size);
[[nodiscard]] std::uint64_t slots_cap(std::uint64_t file_system_size);

// The room a push would take from, as it is now.
struct StoreRoom {
    std::string runtime_dir;
    std::uint64_t size = 0;       // of the runtime file system
    std::uint64_t available = 0;  // on it
    std::uint64_t slots = 0;      // the slots in the store, but the one the push replaces
};
[[nodiscard]] Result<StoreRoom> measure_store_room(const std::string& store_dir, const std::string& name);
// Why a push of `size` bytes finds no room, while other pushes in
// progress have announced `held` bytes, `pending` of which are still to
// come; nothing when it does.
[[nodiscard]] std::optional<std::string> refuse_push_room(const StoreRoom& room, const std::string& name,
                                                          std::uint64_t size, std::uint64_t held,
                                                          std::uint64_t pending);

// The slots no push may replace, as the user lists them in this variable
// of the receiver's environment (names apart by spaces or commas).
inline constexpr const char REFUSE_VARIABLE[] = "VELLCOPY_RECEIVER_REFUSE";
[[nodiscard]] std::vector<std::string> refused_slot_names(std::string_view list);
[[nodiscard]] std::optional<std::string> refuse_listed(const std::vector<std::string>& refused,
                                                       const std::string& name);
// The slots no read may see, listed alike; refused whether they exist or
// not, so that the answer tells nothing about them.
inline constexpr const char HIDE_VARIABLE[] = "VELLCOPY_RECEIVER_HIDE";
[[nodiscard]] std::optional<std::string> refuse_hidden(const std::vector<std::string>& hidden,
                                                       const std::string& name);
// At most this many reads wait for their further connections at once,
// each with the slot open; past it the oldest gives way.
inline constexpr std::size_t MAX_FETCH_TOKENS = 64;
