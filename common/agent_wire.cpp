/*
 * Builds and parses the length-prefixed messages that carry pushes and fetches as named extensions
 * of the agent protocol. A builder gathers its fields in a payload and lets agent_message put the
 * length and type in front; a parser takes the message without that length, starting at the type
 * byte, and reads the fields back in the same order through a Reader. Parsers return nothing on a
 * wrong type, a missing field or leftover bytes, so a changed field order has to change on both
 * sides. The range functions work out which bytes of the data belong to which piece or chunk.
 */
#include "agent_wire.hpp"

#include <algorithm>

namespace {

// Writes the highest byte first: 258 becomes 00 00 01 02.
void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_string(std::string& out, std::string_view text) {
    append_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

std::uint64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    // The cast to unsigned char matters where char is signed: a byte 0xFF would otherwise widen to
    // all ones and overwrite the bytes already gathered.
    for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
    return value;
}

// Reads the parts of a message in order; any read past its end fails all
// that follow.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    // Widths up to 8 fit the result; with more, the leading bytes would be shifted out. With too
    // few bytes left nothing is consumed.
    std::optional<std::uint64_t> number(std::size_t width) {
        if (rest_.size() < width) return std::nullopt;
        const std::uint64_t value = big_endian(rest_.substr(0, width));
        rest_.remove_prefix(width);
        return value;
    }
    std::optional<std::string_view> string() {
        const auto length = number(4);
        // The length comes from the sender, so it is held against what remains after its own four
        // bytes before anything is cut off.
        if (!length || *length > rest_.size()) return std::nullopt;
        const std::string_view text = rest_.substr(0, *length);
        rest_.remove_prefix(*length);
        return text;
    }
    bool done() const { return rest_.empty(); }

private:
    // The part not read yet. It is a view, as are the results of string(), so the message's buffer
    // has to outlive them.
    std::string_view rest_;
};

}  // namespace

std::string agent_message(std::uint8_t type, std::string_view payload) {
    std::string out;
    // The length counts the type byte but not itself: a payload of 5 bytes announces 6 and makes a
    // message of 10.
    append_u32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out += static_cast<char>(type);
    out += payload;
    return out;
}

std::string push_request_message(std::string_view name, std::uint64_t size) {
    std::string payload;
    append_string(payload, agent::PUSH_EXTENSION);
    append_string(payload, name);
    // The size goes out as two halves, high one first, which together are the eight bytes that
    // parse_push_request reads as one number.
    append_u32(payload, static_cast<std::uint32_t>(size >> 32));
    append_u32(payload, static_cast<std::uint32_t>(size));
    return agent_message(agent::EXTENSION, payload);
}

std::string push_refusal_message(std::string_view why) {
    std::string payload;
    // The text is cut so that the message stays within MAX_PUSH_MESSAGE: around it come 4 bytes of
    // length, 1 of type and 4 of string length, 9 in all, which the 16 held back cover.
    append_string(payload, why.substr(0, agent::MAX_PUSH_MESSAGE - 16));
    return agent_message(agent::EXTENSION_FAILURE, payload);
}

std::string push_stored_on_message(std::string_view host) {
    std::string payload;
    append_string(payload, host.substr(0, agent::MAX_PUSH_MESSAGE - 16));
    return agent_message(agent::SUCCESS, payload);
}

std::optional<std::string> parse_push_stored_on(std::string_view message) {
    Reader reader(message);
    // An empty message gives an empty optional, which is unequal to any type, so it is turned away
    // here without a check of its own.
    if (reader.number(1) != agent::SUCCESS) return std::nullopt;
    const auto host = reader.string();
    if (!host || !reader.done()) return std::nullopt;
    return std::string(*host);
}

std::uint32_t announced_length(std::string_view first_four) {
    // Needs only the first four bytes and ignores what follows them. The result is the sender's
    // claim, without any limit applied here.
    return static_cast<std::uint32_t>(big_endian(first_four.substr(0, agent::LENGTH_BYTES)));
}

// Looks at type and extension name only; a request that passes can still fail in
// parse_push_request, which reads the remaining fields too.
bool is_push_request(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION) return false;
    return reader.string() == agent::PUSH_EXTENSION;
}

std::optional<PushRequest> parse_push_request(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION || reader.string() != agent::PUSH_EXTENSION) return std::nullopt;
    const auto name = reader.string();
    const auto size = reader.number(8);
    if (!name || !size || !reader.done()) return std::nullopt;
    return PushRequest{std::string(*name), *size};
}

PieceRange piece_range(std::uint64_t size, std::uint32_t pieces, std::uint32_t index) {
    // An index past the end, or no pieces at all, gives an empty range at the end of the data;
    // this also keeps the division below from dividing by zero.
    if (pieces == 0 || index >= pieces) return {size, 0};
    const std::uint64_t base = size / pieces;
    const std::uint64_t longer = size % pieces;
    // The remainder is spread one byte each over the first pieces, so lengths differ by at most
    // one and the ranges join without gaps. Size 10 in 3 pieces has base 3 and remainder 1, giving
    // offset 0 length 4, offset 4 length 3 and offset 7 length 3.
    return {index * base + std::min<std::uint64_t>(index, longer), base + (index < longer ? 1 : 0)};
}

// Sorts a message by its extension name alone, so that the fitting parser can be chosen; the
// fields behind the name are not looked at yet.
PushKind push_kind(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION) return PushKind::None;
    const auto extension = reader.string();
    if (extension == agent::PUSH_EXTENSION) return PushKind::Plain;
    if (extension == agent::SMALL_PUSH_EXTENSION) return PushKind::Small;
    if (extension == agent::SPREAD_PUSH_EXTENSION) return PushKind::Spread;
    if (extension == agent::PIECE_EXTENSION) return PushKind::Piece;
    if (extension == agent::PIECE_BYTES_EXTENSION) return PushKind::Bytes;
    return PushKind::None;
}

namespace {

std::string extension_payload(std::string_view extension) {
    std::string payload;
    append_string(payload, extension);
    return payload;
}

void append_u64(std::string& out, std::uint64_t value) {
    append_u32(out, static_cast<std::uint32_t>(value >> 32));
    append_u32(out, static_cast<std::uint32_t>(value));
}

// A reader past the extension's name, when the message is that extension.
std::optional<Reader> extension_body(std::string_view message, std::string_view extension) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION || reader.string() != extension) return std::nullopt;
    // Returned by value with type and name already consumed, so the caller's next read is the
    // extension's first own field.
    return reader;
}

}  // namespace

std::string small_push_message(std::string_view name, std::string_view bytes) {
    std::string payload = extension_payload(agent::SMALL_PUSH_EXTENSION);
    append_string(payload, name);
    append_string(payload, bytes);
    return agent_message(agent::EXTENSION, payload);
}

std::string spread_push_message(std::string_view name, std::uint64_t size, std::uint32_t pieces) {
    std::string payload = extension_payload(agent::SPREAD_PUSH_EXTENSION);
    append_string(payload, name);
    append_u64(payload, size);
    append_u32(payload, pieces);
    return agent_message(agent::EXTENSION, payload);
}

// Has the same form as push_stored_on_message, a success with one string, so the receiver must
// know from its own request which of the two it awaits.
std::string spread_token_message(std::string_view token) {
    std::string payload;
    append_string(payload, token);
    return agent_message(agent::SUCCESS, payload);
}

std::string piece_start_message(std::string_view token, std::uint32_t index) {
    std::string payload = extension_payload(agent::PIECE_EXTENSION);
    append_string(payload, token);
    append_u32(payload, index);
    return agent_message(agent::EXTENSION, payload);
}

std::string piece_bytes_message(std::string_view bytes) {
    std::string payload = extension_payload(agent::PIECE_BYTES_EXTENSION);
    append_string(payload, bytes);
    return agent_message(agent::EXTENSION, payload);
}

std::optional<SmallPush> parse_small_push(std::string_view message) {
    auto reader = extension_body(message, agent::SMALL_PUSH_EXTENSION);
    if (!reader) return std::nullopt;
    const auto name = reader->string();
    const auto bytes = reader->string();
    // The fields are read first and tested together; the size limit applies to the bytes alone,
    // not to the name.
    if (!name || !bytes || !reader->done() || bytes->size() > agent::MAX_SMALL_PUSH) return std::nullopt;
    return SmallPush{std::string(*name), *bytes};
}

std::optional<SpreadPush> parse_spread_push(std::string_view message) {
    auto reader = extension_body(message, agent::SPREAD_PUSH_EXTENSION);
    if (!reader) return std::nullopt;
    const auto name = reader->string();
    const auto size = reader->number(8);
    const auto pieces = reader->number(4);
    // Zero pieces would leave nobody to carry the data, and the upper limit bounds what a sender
    // can ask for. The narrowing below loses nothing, since the count was read from four bytes.
    if (!name || !size || !pieces || !reader->done() || *pieces == 0 || *pieces > agent::MAX_PIECES) {
        return std::nullopt;
    }
    return SpreadPush{std::string(*name), *size, static_cast<std::uint32_t>(*pieces)};
}

std::optional<std::string> parse_spread_token(std::string_view message) {
    // Borrows the parser for the stored-on answer, as both are a success with one string; the
    // exact length is what marks a token here.
    auto token = parse_push_stored_on(message);
    if (!token || token->size() != agent::SPREAD_TOKEN_BYTES) return std::nullopt;
    return token;
}

std::optional<PieceStart> parse_piece_start(std::string_view message) {
    auto reader = extension_body(message, agent::PIECE_EXTENSION);
    if (!reader) return std::nullopt;
    const auto token = reader->string();
    const auto index = reader->number(4);
    // Indexes count from 0, so MAX_PIECES itself is already out of range. Whether the index fits
    // the piece count of a given push is not known here.
    if (!token || !index || !reader->done() || *index >= agent::MAX_PIECES) return std::nullopt;
    return PieceStart{std::string(*token), static_cast<std::uint32_t>(*index)};
}

// The result points into the message and is valid only as long as its buffer is; the other
// single-field parsers return a copy.
std::optional<std::string_view> parse_piece_bytes(std::string_view message) {
    auto reader = extension_body(message, agent::PIECE_BYTES_EXTENSION);
    if (!reader) return std::nullopt;
    const auto bytes = reader->string();
    if (!bytes || !reader->done() || bytes->size() > agent::MAX_PIECE_BYTES) return std::nullopt;
    return *bytes;
}

std::optional<std::string> parse_push_refusal(std::string_view message) {
    Reader reader(message);
    // A failure of this type without a reason string also gives nothing, so an empty result does
    // not mean that the push was accepted.
    if (reader.number(1) != agent::EXTENSION_FAILURE) return std::nullopt;
    const auto why = reader.string();
    if (!why || !reader.done()) return std::nullopt;
    return std::string(*why);
}

std::uint32_t fetch_pieces(std::uint64_t size) {
    // One piece per chunk up to MAX_PIECES. Empty data has no chunks but still counts as one
    // piece, the one that carries the answer.
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(fetch_chunk_count(size), 1, agent::MAX_PIECES));
}

FetchKind fetch_kind(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION) return FetchKind::None;
    const auto extension = reader.string();
    if (extension == agent::FETCH_EXTENSION) return FetchKind::Fetch;
    if (extension == agent::FETCH_PIECE_EXTENSION) return FetchKind::Piece;
    return FetchKind::None;
}

PieceRange fetch_chunk(std::uint64_t size, std::uint64_t index) {
    // Past the last chunk the range is empty and starts at the end; below that bound the offset is
    // smaller than size, so the subtraction cannot wrap.
    if (index >= fetch_chunk_count(size)) return {size, 0};
    const std::uint64_t offset = index * agent::FETCH_CHUNK;
    return {offset, std::min<std::uint64_t>(agent::FETCH_CHUNK, size - offset)};
}

// Rounds up: one byte more than a full chunk makes 2 chunks, a size of 0 makes none.
std::uint64_t fetch_chunk_count(std::uint64_t size) { return (size + agent::FETCH_CHUNK - 1) / agent::FETCH_CHUNK; }

std::string fetch_request_message(std::string_view name) {
    std::string payload = extension_payload(agent::FETCH_EXTENSION);
    append_string(payload, name);
    return agent_message(agent::EXTENSION, payload);
}

std::string fetch_answer_message(std::uint64_t size, std::uint32_t pieces, std::string_view token,
                                 std::string_view first) {
    std::string payload;
    append_u64(payload, size);
    append_u32(payload, pieces);
    append_string(payload, token);
    append_string(payload, first);
    return agent_message(agent::SUCCESS, payload);
}

std::string fetch_piece_message(std::string_view token, std::uint32_t index) {
    std::string payload = extension_payload(agent::FETCH_PIECE_EXTENSION);
    append_string(payload, token);
    append_u32(payload, index);
    return agent_message(agent::EXTENSION, payload);
}

std::optional<std::string> parse_fetch_request(std::string_view message) {
    auto reader = extension_body(message, agent::FETCH_EXTENSION);
    if (!reader) return std::nullopt;
    const auto name = reader->string();
    if (!name || !reader->done() || name->size() > agent::MAX_PUSH_MESSAGE) return std::nullopt;
    return std::string(*name);
}

std::optional<FetchAnswer> parse_fetch_answer(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::SUCCESS) return std::nullopt;
    const auto size = reader.number(8);
    const auto pieces = reader.number(4);
    const auto token = reader.string();
    const auto first = reader.string();
    if (!size || !pieces || !token || !first || !reader.done()) return std::nullopt;
    // Both ends derive the piece count from the size by the same function, so an answer with
    // another count is refused.
    if (*pieces != fetch_pieces(*size)) return std::nullopt;
    // A token is only needed for further pieces to refer to; a single-piece answer must leave it
    // empty.
    if (token->size() != (*pieces > 1 ? agent::SPREAD_TOKEN_BYTES : 0)) return std::nullopt;
    // The answer itself carries chunk 0, whole or as short as the data: for size 0 that means one
    // piece, no token and no bytes.
    if (first->size() != std::min<std::uint64_t>(*size, agent::FETCH_CHUNK)) return std::nullopt;
    return FetchAnswer{*size, static_cast<std::uint32_t>(*pieces), std::string(*token), *first};
}

std::optional<PieceStart> parse_fetch_piece(std::string_view message) {
    auto reader = extension_body(message, agent::FETCH_PIECE_EXTENSION);
    if (!reader) return std::nullopt;
    const auto token = reader->string();
    const auto index = reader->number(4);
    // Index 0 is refused because the opening bytes already came with the fetch answer; further
    // pieces start at 1.
    if (!token || !index || !reader->done() || token->size() != agent::SPREAD_TOKEN_BYTES || *index == 0 ||
        *index >= agent::MAX_PIECES) {
        return std::nullopt;
    }
    return PieceStart{std::string(*token), static_cast<std::uint32_t>(*index)};
}
