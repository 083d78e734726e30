// The push's wire format, as any peer of the receiver's sockets may send
// it: the bytes are one message without its length. The encoding has one
// form for each value, so whatever parses must encode back to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent_wire.hpp"

namespace {

constexpr std::size_t TEXT_LIMIT = agent::MAX_PUSH_MESSAGE - 16;

std::string_view body(const std::string& message) {
    if (message.size() < agent::LENGTH_BYTES ||
        announced_length(message) != message.size() - agent::LENGTH_BYTES) {
        std::abort();
    }
    return std::string_view(message).substr(agent::LENGTH_BYTES);
}

// A refusal or a stored-on answer: one line of text, cut at the limit.
template <class Encode, class Parse>
void check_text_answer(std::string_view bytes, const std::optional<std::string>& text, Encode encode, Parse parse) {
    if (!text) return;
    const std::string again = encode(*text);
    if (text->size() <= TEXT_LIMIT && body(again) != bytes) std::abort();
    if (parse(body(again)) != std::string_view(*text).substr(0, TEXT_LIMIT)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    if (bytes.size() >= agent::LENGTH_BYTES) {
        std::uint32_t expected = 0;
        for (std::size_t i = 0; i < agent::LENGTH_BYTES; ++i) expected = expected << 8 | data[i];
        if (announced_length(bytes) != expected) std::abort();
    }
    if (!bytes.empty() && body(agent_message(data[0], bytes.substr(1))) != bytes) std::abort();

    const bool push = is_push_request(bytes);
    const auto request = parse_push_request(bytes);
    const auto refusal = parse_push_refusal(bytes);
    const auto stored_on = parse_push_stored_on(bytes);
    // One type byte each: no message is two answers at once.
    if (static_cast<int>(push) + static_cast<int>(refusal.has_value()) + static_cast<int>(stored_on.has_value()) > 1) {
        std::abort();
    }
    if (request && !push) std::abort();
    if (request) {
        const std::string again = push_request_message(request->name, request->size);
        if (body(again) != bytes) std::abort();
        const auto back = parse_push_request(body(again));
        if (!back || back->name != request->name || back->size != request->size) std::abort();
    }
    // The messages of small and spread pushes: each is of its own kind
    // only, and encodes back to itself.
    const PushKind kind = push_kind(bytes);
    if (request && kind != PushKind::Plain) std::abort();
    if (const auto small = parse_small_push(bytes)) {
        if (kind != PushKind::Small || body(small_push_message(small->name, small->bytes)) != bytes) std::abort();
    }
    if (const auto spread = parse_spread_push(bytes)) {
        if (kind != PushKind::Spread || body(spread_push_message(spread->name, spread->size, spread->pieces)) != bytes) {
            std::abort();
        }
        std::uint64_t next = 0;
        for (std::uint32_t i = 0; i < spread->pieces; ++i) {
            const PieceRange range = piece_range(spread->size, spread->pieces, i);
            if (range.offset != next) std::abort();
            next += range.length;
        }
        if (next != spread->size) std::abort();
    }
    if (const auto start = parse_piece_start(bytes)) {
        if (kind != PushKind::Piece || body(piece_start_message(start->token, start->index)) != bytes) std::abort();
    }
    if (const auto piece = parse_piece_bytes(bytes)) {
        if (kind != PushKind::Bytes || body(piece_bytes_message(*piece)) != bytes) std::abort();
    }
    if (const auto token = parse_spread_token(bytes)) {
        if (!stored_on || body(spread_token_message(*token)) != bytes) std::abort();
    }
    // The messages of a read: each of its own kind only, none a push's,
    // and each encodes back to itself.
    const FetchKind fetch = fetch_kind(bytes);
    if (fetch != FetchKind::None && kind != PushKind::None) std::abort();
    if (const auto name = parse_fetch_request(bytes)) {
        if (fetch != FetchKind::Fetch || body(fetch_request_message(*name)) != bytes) std::abort();
    }
    if (const auto start = parse_fetch_piece(bytes)) {
        if (fetch != FetchKind::Piece || body(fetch_piece_message(start->token, start->index)) != bytes) std::abort();
    }
    if (const auto answer = parse_fetch_answer(bytes)) {
        const std::string again = fetch_answer_message(answer->size, answer->pieces, answer->token, answer->first);
        if (body(again) != bytes) std::abort();
        // Its chunks cover the slot, the first one being in the answer.
        const std::uint64_t chunks = fetch_chunk_count(answer->size);
        if (fetch_chunk(answer->size, 0).length != answer->first.size()) std::abort();
        if (fetch_chunk(answer->size, chunks).length != 0) std::abort();
        if (chunks > 0) {
            const PieceRange last = fetch_chunk(answer->size, chunks - 1);
            if (last.length == 0 || last.offset + last.length != answer->size) std::abort();
        }
        if (answer->pieces > std::max<std::uint64_t>(chunks, 1)) std::abort();
    }
    check_text_answer(bytes, refusal, push_refusal_message, parse_push_refusal);
    check_text_answer(bytes, stored_on, push_stored_on_message, parse_push_stored_on);
    return 0;
}
