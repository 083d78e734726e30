// The push of a slot home rides the ssh agent protocol: each message is a
// 32-bit big-endian length and that many bytes, the first of them its type.
// The push is a vendor extension request, so an ordinary agent at the
// other end answers it with a plain failure, and vellterm knows then that
// no receiver is there.
//
//   request:  EXTENSION, string "push@vellcopy", string name, uint64 size
//   answer:   SUCCESS (send the bytes), or EXTENSION_FAILURE, string why
//   then:     `size` bytes as they are, unframed
//   answer:   SUCCESS (stored), or EXTENSION_FAILURE, string why; or
//             SUCCESS, string host: stored on that host on the way, since
//             it has no channel further home
//
// A slot of at most MAX_SMALL_PUSH bytes travels inside its request, so
// that the push is one request and one answer:
//   request:  EXTENSION, string "push-small@vellcopy", string name,
//             string bytes
//   answer:   as the last answer above
// A larger one may be spread over several connections, each an agent
// channel of its own with its own window:
//   request:  EXTENSION, string "push-spread@vellcopy", string name,
//             uint64 size, uint32 pieces
//   answer:   SUCCESS, string token; or EXTENSION_FAILURE, string why
//   then, on this connection, piece 0; on each further one:
//             EXTENSION, string "piece@vellcopy", string token,
//             uint32 index; then that piece
//   a piece:  its bytes (piece_range) in order, as messages
//             EXTENSION, string "bytes@vellcopy", string bytes
//   answers:  each further connection SUCCESS once its piece is in; the
//             first the last answer of a push, once all are in and stored
// Everything goes as whole agent messages: an ordinary agent at the other
// end reads only requests it does not know, never slot bytes as requests.
//
// The other way, a host the user trusts reads a slot of the machine the
// user sits at, on the sockets that allow it (elsewhere the request is
// one an agent does not know, and is answered as such):
//   request:  EXTENSION, string "fetch@vellcopy", string name
//   answer:   EXTENSION_FAILURE, string why; or
//             SUCCESS, uint64 size, uint32 pieces (fetch_pieces), string
//             token, string first: the slot's first chunk (fetch_chunk 0)
//   The slot goes in chunks of FETCH_CHUNK bytes, chunk k on connection
//   k % pieces, in order, each as a message EXTENSION, string
//   "bytes@vellcopy", string bytes: so the reader, which writes the slot
//   out in order, holds one message whatever the number of pieces, and
//   every connection's window is kept full meanwhile. Connection 0 goes
//   on after its answer with chunks pieces, 2 * pieces, ...; each further
//   one asks:
//             EXTENSION, string "fetch-piece@vellcopy", string token,
//             uint32 index
//   and is answered with its chunks, or with EXTENSION_FAILURE, string why.
//   A slot of one chunk is all in the answer: pieces 1, the token empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

inline constexpr std::uint8_t FAILURE = 5;
inline constexpr std::uint8_t SUCCESS = 6;
inline constexpr std::uint8_t REQUEST_IDENTITIES = 11;
inline constexpr std::uint8_t IDENTITIES_ANSWER = 12;
inline constexpr std::uint8_t EXTENSION = 27;
inline constexpr std::uint8_t EXTENSION_FAILURE = 28;

inline constexpr std::string_view PUSH_EXTENSION = "push@vellcopy";
inline constexpr std::string_view SMALL_PUSH_EXTENSION = "push-small@vellcopy";
inline constexpr std::string_view SPREAD_PUSH_EXTENSION = "push-spread@vellcopy";
inline constexpr std::string_view PIECE_EXTENSION = "piece@vellcopy";
inline constexpr std::string_view PIECE_BYTES_EXTENSION = "bytes@vellcopy";
inline constexpr std::size_t LENGTH_BYTES = 4;
// OpenSSH's own agent takes no message longer than this.
inline constexpr std::size_t MAX_MESSAGE = 256 * 1024;
// A push request or an answer to one: a name and a line of text fit.
inline constexpr std::size_t MAX_PUSH_MESSAGE = 4096;
// Well inside MAX_MESSAGE, with a name of MAX_PUSH_MESSAGE beside it.
inline constexpr std::size_t MAX_SMALL_PUSH = 128 * 1024;
inline constexpr std::size_t MAX_PIECE_BYTES = 128 * 1024;
inline constexpr std::uint32_t MAX_PIECES = 64;
inline constexpr std::size_t SPREAD_TOKEN_BYTES = 16;
inline constexpr std::string_view FETCH_EXTENSION = "fetch@vellcopy";
inline constexpr std::string_view FETCH_PIECE_EXTENSION = "fetch-piece@vellcopy";
// OpenSSH holds at most two windows of 64 KiB of an agent channel ahead of
// its reader. A chunk whose whole message fits in one window lets the
// next one be there, whole, by the time the reader comes back to its
// connection; one of 128 KiB left its last bytes a round trip behind.
inline constexpr std::size_t FETCH_CHUNK = 64 * 1024 - 64;

}  // namespace agent

struct PushRequest {
    std::string name;
    std::uint64_t size = 0;
};

struct SmallPush {
    std::string name;
    std::string_view bytes;  // within the message parsed
};

struct SpreadPush {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t pieces = 0;
};

struct PieceStart {
    std::string token;
    std::uint32_t index = 0;
};

// Where piece `index` of `pieces` lies in `size` bytes: the same split
// on both ends, so that no message needs to say it.
struct PieceRange {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};
[[nodiscard]] PieceRange piece_range(std::uint64_t size, std::uint32_t pieces, std::uint32_t index);

// Which message of a push this is, well formed or not; None for any other.
enum class PushKind { None, Plain, Small, Spread, Piece, Bytes };
[[nodiscard]] PushKind push_kind(std::string_view message);

// A whole message, length included.
[[nodiscard]] std::string agent_message(std::uint8_t type, std::string_view payload = {});
[[nodiscard]] std::string push_request_message(std::string_view name, std::uint64_t size);
[[nodiscard]] std::string small_push_message(std::string_view name, std::string_view bytes);
[[nodiscard]] std::string spread_push_message(std::string_view name, std::uint64_t size, std::uint32_t pieces);
[[nodiscard]] std::string spread_token_message(std::string_view token);
[[nodiscard]] std::string piece_start_message(std::string_view token, std::uint32_t index);
[[nodiscard]] std::string piece_bytes_message(std::string_view bytes);
// Without their lengths; nothing when malformed or out of bounds (a
// piece count of 0 or past MAX_PIECES, more piece bytes than
// MAX_PIECE_BYTES, a small slot past MAX_SMALL_PUSH).
[[nodiscard]] std::optional<SmallPush> parse_small_push(std::string_view message);
[[nodiscard]] std::optional<SpreadPush> parse_spread_push(std::string_view message);
[[nodiscard]] std::optional<std::string> parse_spread_token(std::string_view message);
[[nodiscard]] std::optional<PieceStart> parse_piece_start(std::string_view message);
[[nodiscard]] std::optional<std::string_view> parse_piece_bytes(std::string_view message);
// The answer that refuses a push, with the reason as one line of text.
[[nodiscard]] std::string push_refusal_message(std::string_view why);

// The last answer of a push that a host on the way stored itself.
[[nodiscard]] std::string push_stored_on_message(std::string_view host);
// The host in such an answer (without its length); nothing when the
// message is any other answer or malformed.
[[nodiscard]] std::optional<std::string> parse_push_stored_on(std::string_view message);

// How many connections a fetched slot of `size` bytes is spread over: one
// for each chunk, at least one, at most MAX_PIECES.
[[nodiscard]] std::uint32_t fetch_pieces(std::uint64_t size);

struct FetchAnswer {
    std::uint64_t size = 0;
    std::uint32_t pieces = 0;
    std::string token;
    std::string_view first;  // within the message parsed
};

// Which request of a fetch this is, well formed or not; None for any other.
enum class FetchKind { None, Fetch, Piece };
[[nodiscard]] FetchKind fetch_kind(std::string_view message);
// Chunk `index` of a fetched slot of `size` bytes: empty past the end.
[[nodiscard]] PieceRange fetch_chunk(std::uint64_t size, std::uint64_t index);
[[nodiscard]] std::uint64_t fetch_chunk_count(std::uint64_t size);
[[nodiscard]] std::string fetch_request_message(std::string_view name);
[[nodiscard]] std::string fetch_answer_message(std::uint64_t size, std::uint32_t pieces, std::string_view token,
                                               std::string_view first);
[[nodiscard]] std::string fetch_piece_message(std::string_view token, std::uint32_t index);
// Without their lengths; nothing when malformed. An answer must be whole
// and consistent: pieces as fetch_pieces gives them for its size, a
// token of SPREAD_TOKEN_BYTES when there is more than one (else none),
// and exactly its first chunk.
[[nodiscard]] std::optional<std::string> parse_fetch_request(std::string_view message);
[[nodiscard]] std::optional<FetchAnswer> parse_fetch_answer(std::string_view message);
[[nodiscard]] std::optional<PieceStart> parse_fetch_piece(std::string_view message);

// The length a message announces in its first four bytes.
[[nodiscard]] std::uint32_t announced_length(std::string_view first_four);
// The name and size of a push, from a message without its length; nothing
// when the message is any other request, or a push that is malformed.
[[nodiscard]] std::optional<PushRequest> parse_push_request(std::string_view message);
// Whether a message (without its length) is a push request at all, well
// formed or not.
[[nodiscard]] bool is_push_request(std::string_view message);
// The reason in an EXTENSION_FAILURE answer (without its length), or
// nothing when it is malformed.
[[nodiscard]] std::optional<std::string> parse_push_refusal(std::string_view message);
