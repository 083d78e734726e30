#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "agent_wire.hpp"
#include "push_limits.hpp"

namespace {

// Highest byte first, as the wire has it: 1000 becomes 00 00 03 E8.
std::string u32(std::uint32_t value) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
    return out;
}
// A string field is its length and then its bytes, with no terminator: sized("x") is 00 00 00 01
// 78.
std::string sized(const std::string& text) { return u32(static_cast<std::uint32_t>(text.size())) + text; }
// One byte of value 27, the message's type. The count comes first in this constructor; swapped, it
// would make 27 bytes of value 1.
const std::string EXTENSION(1, 27);
const std::string PUSH = EXTENSION + sized("push@vellcopy");

}  // namespace

// What the receiver takes from the wire: a push only when every field is
// there and nothing follows; everything else is another request.
TEST(AgentWire, ReadsOnlyWellFormedPushRequests) {
    struct Case {
        const char* what;
        std::string message;  // without its length
        // Decided by the type and the extension's name alone, so a push with broken fields still
        // has true here while `name` is empty: it is a push, but one that cannot be read.
        bool is_push;
        std::optional<std::string> name;
        std::uint64_t size;
    };
    // The size travels as two 32-bit halves, the high one first: u32(1) + u32(2) is 4294967298. In
    // the cases with a false length, 1000 bytes are announced where 9 are left, and 13 where only
    // the 5 of "push@" follow.
    const Case cases[] = {
        {"a push", PUSH + sized("x") + u32(0) + u32(3), true, "x", 3},
        {"a size past 4 GiB", PUSH + sized("big") + u32(1) + u32(2), true, "big", (std::uint64_t{1} << 32) + 2},
        {"an empty name", PUSH + sized("") + u32(0) + u32(0), true, "", 0},
        {"a size cut short", PUSH + sized("x") + u32(0), true, std::nullopt, 0},
        {"no size", PUSH + sized("x"), true, std::nullopt, 0},
        {"a byte too many", PUSH + sized("x") + u32(0) + u32(3) + "!", true, std::nullopt, 0},
        {"a name longer than the message", PUSH + u32(1000) + "x" + u32(0) + u32(3), true, std::nullopt, 0},
        {"another extension", EXTENSION + sized("session-bind@openssh.com") + sized("key"), false, std::nullopt, 0},
        {"the extension's name cut short", EXTENSION + u32(13) + "push@", false, std::nullopt, 0},
        {"a request for identities", std::string(1, 11), false, std::nullopt, 0},
        {"nothing", "", false, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_push_request(c.message), c.is_push) << c.what;
        const auto request = parse_push_request(c.message);
        EXPECT_EQ(request.has_value(), c.name.has_value()) << c.what;
        // EXPECT_EQ lets the test go on after a mismatch, so both optionals are checked again
        // before they are dereferenced.
        if (request && c.name) {
            EXPECT_EQ(request->name, *c.name) << c.what;
            EXPECT_EQ(request->size, c.size) << c.what;
        }
    }
}

// vellterm's request and the receiver's refusal read back as they were
// written, and a refusal too long for one answer is cut to fit.
TEST(AgentWire, RequestAndRefusalReadBack) {
    // Both halves of the size are set and differ, so a swapped or dropped half would show.
    const std::string request = push_request_message("slot", (std::uint64_t{5} << 32) | 7);
    // The announced length does not count its own bytes.
    ASSERT_EQ(announced_length(request), request.size() - agent::LENGTH_BYTES);
    const auto parsed = parse_push_request(request.substr(agent::LENGTH_BYTES));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "slot");
    EXPECT_EQ(parsed->size, (std::uint64_t{5} << 32) | 7);

    const std::string refusal = push_refusal_message(std::string(10000, 'w'));
    EXPECT_LE(refusal.size(), agent::LENGTH_BYTES + agent::MAX_PUSH_MESSAGE);
    const auto why = parse_push_refusal(refusal.substr(agent::LENGTH_BYTES));
    ASSERT_TRUE(why);
    // The text is cut, not refused: 16 bytes of the largest message are left to everything that is
    // not text.
    EXPECT_EQ(*why, std::string(agent::MAX_PUSH_MESSAGE - 16, 'w'));
    // Five bytes announced and three there, then a message of another type: neither is read as a
    // refusal.
    EXPECT_FALSE(parse_push_refusal(std::string(1, 28) + u32(5) + "abc"));
    EXPECT_FALSE(parse_push_refusal(std::string(1, 5)));
}

// The last answer of a push stored on the way names the host; the plain
// "stored", a refusal and a malformed name are no such answer.
TEST(AgentWire, StoredOnNamesTheHostOnly) {
    const std::string answer = push_stored_on_message("hop-a");
    ASSERT_EQ(announced_length(answer), answer.size() - agent::LENGTH_BYTES);
    EXPECT_EQ(parse_push_stored_on(answer.substr(agent::LENGTH_BYTES)), "hop-a");
    const std::string long_host = push_stored_on_message(std::string(10000, 'h'));
    EXPECT_LE(long_host.size(), agent::LENGTH_BYTES + agent::MAX_PUSH_MESSAGE);
    EXPECT_EQ(parse_push_stored_on(long_host.substr(agent::LENGTH_BYTES)), std::string(agent::MAX_PUSH_MESSAGE - 16, 'h'));
    const std::string success(1, 6);
    for (const std::string& other : {success, success + u32(5) + "hop", success + sized("hop") + "!",
                                     std::string(1, 28) + sized("hop")}) {
        EXPECT_FALSE(parse_push_stored_on(other)) << other.size() << " bytes";
    }
}

// The cap counts what all pushes hold at once, to the byte.
TEST(PushLimits, RefusesWhatExceedsTheHeldBytes) {
    // The arguments are the name, the new size and the bytes already held. Reaching the cap
    // exactly is allowed, alone or as a sum; no value means no refusal.
    EXPECT_FALSE(refuse_push_size("a", MAX_HELD_BYTES, 0));
    EXPECT_FALSE(refuse_push_size("a", 1, MAX_HELD_BYTES - 1));
    EXPECT_EQ(refuse_push_size("a", MAX_HELD_BYTES + 1, 0),
              "Die Ablage 'a' ist mit 2147483649 Bytes größer, als der Empfänger annimmt (höchstens 2147483648 Bytes).");
    // 2 + 2147483647 is one byte over the cap. This push would fit alone, so the text tells the
    // user to wait, where the one above calls the slot too large.
    EXPECT_EQ(refuse_push_size("a", 2, MAX_HELD_BYTES - 1),
              "Der Empfänger nimmt gerade andere Ablagen mit 2147483647 Bytes an; für die Ablage 'a' mit 2 Bytes ist "
              "erst danach Platz (höchstens 2147483648 Bytes zugleich).");
}

// Each thing a session waits for ends it, or moves it on, at its own
// bound. A push, stored here or passed on from a hop, runs as long as its
// size allows while its bytes keep moving: 200 MiB at 1.5 MiB/s outlives
// the two minutes that bound the requests of a connection.
TEST(PushLimits, EveryWaitHasItsBound) {
    using namespace std::chrono;
    const Clock::time_point start{};
    const auto far = start + hours(1);
    const auto nested = start + push_time_limit(std::uint64_t{200} << 20);
    const struct {
        const char* what;
        Wait wait;
        WaitTimes times;
        Clock::time_point deadline;
    } cases[] = {
        {"a request", Wait::Request, {start, start, far}, start + seconds(5)},
        {"a request, late in a connection", Wait::Request, {start, start, start + seconds(2)}, start + seconds(2)},
        {"a relayed connection at rest", Wait::Rest, {start, start, far}, start + minutes(10)},
        {"an answer the peer does not take", Wait::Answer, {start, start + seconds(3), far}, start + seconds(33)},
        {"the user's agent thinking", Wait::Agent, {start, start + seconds(1), far}, start + seconds(601)},
        {"the first answer onward", Wait::Onward, {start, start + seconds(4), far}, start + seconds(5)},
        {"200 MiB, moving at 119 s", Wait::Push, {start, start + seconds(119), nested}, start + seconds(149)},
        {"200 MiB, moving at 250 s", Wait::Push, {start, start + seconds(250), nested}, start + seconds(260)},
        {"200 MiB, stalled from the start", Wait::Push, {start, start, nested}, start + seconds(30)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(duration_cast<seconds>(wait_deadline(c.wait, c.times) - start).count(),
                  duration_cast<seconds>(c.deadline - start).count())
            << c.what;
    }
    EXPECT_GT(nested, start + REQUESTS_LIMIT);
}

// The floor and the total cap, to the byte: a push may take the runtime
// file system down to its floor, less what other pushes still have to
// send, and the slots up to the cap with what other pushes announced.
TEST(PushLimits, KeepsTheFloorAndTheTotalCap) {
    constexpr std::uint64_t MiB = 1 << 20;
    EXPECT_EQ(runtime_floor(64 * MiB), 16 * MiB);
    EXPECT_EQ(runtime_floor(8 * MiB), 16 * MiB);
    EXPECT_EQ(runtime_floor(1600 * MiB), 400 * MiB);
    EXPECT_EQ(slots_cap(64 * MiB), 32 * MiB);
    const StoreRoom room{"/run/user/7", 64 * MiB, 40 * MiB, 10 * MiB};
    // Little free, no slots: the floor comes first.
    const StoreRoom tight{"/run/user/7", 64 * MiB, 30 * MiB, 0};
    struct Case {
        const char* what;
        const StoreRoom& room;
        std::uint64_t size, held, pending;
        bool taken;
    };
    const Case cases[] = {
        {"to the cap", room, 22 * MiB, 0, 0, true},
        {"a byte past the cap", room, 22 * MiB + 1, 0, 0, false},
        {"to the cap with other pushes", room, 12 * MiB, 10 * MiB, 0, true},
        {"a byte past the cap with other pushes", room, 12 * MiB + 1, 10 * MiB, 0, false},
        {"to the floor", tight, 14 * MiB, 0, 0, true},
        {"a byte past the floor", tight, 14 * MiB + 1, 0, 0, false},
        {"to the floor with what others still send", tight, 4 * MiB, 12 * MiB, 10 * MiB, true},
        {"a byte past it", tight, 4 * MiB + 1, 12 * MiB, 10 * MiB, false},
        {"others past the floor already", tight, 0, 20 * MiB, 20 * MiB, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(!refuse_push_room(c.room, "a", c.size, c.held, c.pending), c.taken) << c.what;
    }
    EXPECT_EQ(refuse_push_room(room, "a", 25 * MiB, 0, 1 * MiB),
              "Für die Ablage 'a' mit 26214400 Bytes ist im Laufzeitordner /run/user/7 kein Platz: frei sind 41943040 "
              "Bytes, davon 1048576 Bytes für laufende Ablagen vorgemerkt, und 16777216 Bytes bleiben den Programmen "
              "dort vorbehalten.");
    EXPECT_EQ(refuse_push_room(room, "a", 23 * MiB, 0, 0),
              "Die Ablagen belegen schon 10485760 Bytes und laufende Ablagen weitere 0 Bytes; mit der Ablage 'a' mit "
              "24117248 Bytes wären es mehr als die 33554432 Bytes (die Hälfte des Laufzeitordners /run/user/7), die "
              "der Empfänger insgesamt annimmt.");
}

// The user's list of slots kept from pushes: spaces and commas part the
// names, and only a listed name is refused.
TEST(PushLimits, RefusesTheListedSlots) {
    EXPECT_EQ(refused_slot_names(" default, work,,x y "), (std::vector<std::string>{"default", "work", "x", "y"}));
    EXPECT_TRUE(refused_slot_names("").empty());
    const auto refused = refused_slot_names("default");
    EXPECT_FALSE(refuse_listed(refused, "defaults"));
    EXPECT_EQ(refuse_listed(refused, "default"),
              "Die Ablage 'default' nimmt der Empfänger nicht an: VELLCOPY_RECEIVER_REFUSE schließt sie aus.");
}

// The messages of a small and a spread push read back as written; out of
// their bounds, or with a byte too many, they are no such message.
TEST(AgentWire, SmallAndSpreadMessagesReadBack) {
    const auto body = [](const std::string& whole) {
        EXPECT_EQ(announced_length(whole), whole.size() - agent::LENGTH_BYTES);
        return whole.substr(agent::LENGTH_BYTES);
    };
    const std::string small = body(small_push_message("s", std::string("a\0b", 3)));
    EXPECT_EQ(push_kind(small), PushKind::Small);
    const auto parsed = parse_small_push(small);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, "s");
    EXPECT_EQ(parsed->bytes, std::string_view("a\0b", 3));
    EXPECT_FALSE(parse_small_push(small + "!"));
    EXPECT_FALSE(parse_small_push(body(small_push_message("s", std::string(agent::MAX_SMALL_PUSH + 1, 'x')))));

    const std::string spread = body(spread_push_message("big", std::uint64_t{5} << 32, 16));
    EXPECT_EQ(push_kind(spread), PushKind::Spread);
    const auto announced = parse_spread_push(spread);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->size, std::uint64_t{5} << 32);
    EXPECT_EQ(announced->pieces, 16u);
    EXPECT_FALSE(parse_spread_push(body(spread_push_message("big", 10, 0))));
    EXPECT_FALSE(parse_spread_push(body(spread_push_message("big", 10, agent::MAX_PIECES + 1))));

    const std::string token(agent::SPREAD_TOKEN_BYTES, 't');
    EXPECT_EQ(parse_spread_token(body(spread_token_message(token))), token);
    EXPECT_FALSE(parse_spread_token(body(spread_token_message("short"))));
    const auto start = parse_piece_start(body(piece_start_message(token, 3)));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->token, token);
    EXPECT_EQ(start->index, 3u);
    EXPECT_FALSE(parse_piece_start(body(piece_start_message(token, agent::MAX_PIECES))));
    EXPECT_EQ(parse_piece_bytes(body(piece_bytes_message("abc"))), "abc");
    EXPECT_FALSE(parse_piece_bytes(body(piece_bytes_message(std::string(agent::MAX_PIECE_BYTES + 1, 'x')))));
    EXPECT_EQ(push_kind(body(push_request_message("x", 1))), PushKind::Plain);
    EXPECT_EQ(push_kind(std::string(1, 11)), PushKind::None);
}

// The pieces lie side by side, cover every byte once, and differ in
// length by at most one.
TEST(AgentWire, PiecesCoverTheSlotOnce) {
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{10} << 20, (std::uint64_t{1} << 33) + 7}) {
        for (const std::uint32_t pieces : {1u, 3u, 16u}) {
            std::uint64_t next = 0;
            for (std::uint32_t i = 0; i < pieces; ++i) {
                const PieceRange range = piece_range(size, pieces, i);
                EXPECT_EQ(range.offset, next) << size << " " << pieces << " " << i;
                EXPECT_LE(range.length, size / pieces + 1);
                EXPECT_GE(range.length, size / pieces);
                next += range.length;
            }
            EXPECT_EQ(next, size) << size << " " << pieces;
        }
    }
}

// A fetch answer is taken only whole and consistent with its size: a
// reader that trusted the pieces or the first chunk as they came could be
// made to wait on connections that never come, or to write a slot that
// is not the one announced.
TEST(AgentWire, FetchMessagesReadBackOnlyWhenConsistent) {
    const auto body = [](const std::string& whole) { return whole.substr(agent::LENGTH_BYTES); };
    const std::string request = body(fetch_request_message("notes"));
    EXPECT_EQ(fetch_kind(request), FetchKind::Fetch);
    EXPECT_EQ(push_kind(request), PushKind::None);
    EXPECT_EQ(parse_fetch_request(request), "notes");
    EXPECT_FALSE(parse_fetch_request(request + "!"));

    const std::string token(agent::SPREAD_TOKEN_BYTES, 't');
    const std::uint64_t big = (std::uint64_t{10} << 20) + 1;
    const std::string chunk(agent::FETCH_CHUNK, 'c');
    struct Case {
        std::uint64_t size;
        std::uint32_t pieces;
        std::string token;
        std::string first;
        bool taken;
    };
    const Case cases[] = {
        {0, 1, "", "", true},
        {3, 1, "", std::string("a\0b", 3), true},
        {agent::FETCH_CHUNK, 1, "", chunk, true},
        {agent::FETCH_CHUNK + 1, 2, token, chunk, true},
        {agent::FETCH_CHUNK + 1, 1, "", chunk, false},     // fewer pieces than chunks
        {big, agent::MAX_PIECES, token, chunk, true},
        {3, 1, "", "ab", false},                         // first chunk short of the size
        {3, 2, token, "abc", false},                     // more pieces than the size has
        {big, agent::MAX_PIECES, "", chunk, false},      // no token to name the pieces
        {3, 1, token, "abc", false},                     // a token where none is needed
        {big, agent::MAX_PIECES + 1, token, chunk, false},
    };
    for (const Case& c : cases) {
        const std::string message = body(fetch_answer_message(c.size, c.pieces, c.token, c.first));
        const auto answer = parse_fetch_answer(message);
        EXPECT_EQ(answer.has_value(), c.taken) << c.size << " " << c.pieces;
        if (!answer) continue;
        EXPECT_EQ(answer->size, c.size);
        EXPECT_EQ(answer->pieces, c.pieces);
        EXPECT_EQ(answer->token, c.token);
        EXPECT_TRUE(answer->first == c.first);
    }

    const std::string piece = body(fetch_piece_message(token, 5));
    EXPECT_EQ(fetch_kind(piece), FetchKind::Piece);
    const auto start = parse_fetch_piece(piece);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->index, 5u);
    EXPECT_FALSE(parse_fetch_piece(body(fetch_piece_message(token, 0))));  // piece 0 is the first connection's
    EXPECT_FALSE(parse_fetch_piece(body(fetch_piece_message(token, agent::MAX_PIECES))));
    EXPECT_FALSE(parse_fetch_piece(body(fetch_piece_message("short", 1))));
}

// Chunk k goes on connection k % pieces; together they are the slot, once.
TEST(AgentWire, FetchChunksCoverTheSlotOnce) {
    for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{agent::FETCH_CHUNK},
                                     (std::uint64_t{10} << 20) + 7}) {
        std::uint64_t next = 0;
        for (std::uint64_t k = 0; k < fetch_chunk_count(size); ++k) {
            const PieceRange chunk = fetch_chunk(size, k);
            EXPECT_EQ(chunk.offset, next);
            EXPECT_GT(chunk.length, 0u);
            next += chunk.length;
        }
        EXPECT_EQ(next, size);
        EXPECT_EQ(fetch_chunk(size, fetch_chunk_count(size)).length, 0u);
        EXPECT_EQ(fetch_pieces(size), std::clamp<std::uint64_t>(fetch_chunk_count(size), 1, agent::MAX_PIECES));
    }
}
