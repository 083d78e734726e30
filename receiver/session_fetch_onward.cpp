// A hop's part of a read: the slot the user means is at home, so the
// request goes on through the peer's channel home, as this receiver
// writes it, and home's answer and chunks come back each checked and
// written anew, never more than one message ahead of what the peer has
// taken. Each further connection goes on through a channel of its own.
// Where home does not let read, leads nowhere or does not answer in
// time, the peer is told there is no reading channel: the hop's own
// slots are never passed off as home's.
#include <cstdint>
#include <string>

#include "agent_session.hpp"
#include "agent_wire.hpp"
#include "onward_channel.hpp"
#include "sys.hpp"

namespace {

// A bounded part of the slot each time round the loop, as when serving.
constexpr std::uint64_t RELAY_PIECE = 8 << 20;

// The length of the whole message at the start of `in`, with its own;
// 0 while it is not all there, or nothing when it cannot be one.
std::optional<std::size_t> whole_message(const std::string& in) {
    if (in.size() < agent::LENGTH_BYTES) return 0;
    const std::uint32_t length = announced_length(in);
    if (length == 0 || length > agent::MAX_MESSAGE) return std::nullopt;
    return in.size() < agent::LENGTH_BYTES + length ? 0 : agent::LENGTH_BYTES + length;
}

}  // namespace

bool AgentSession::ask_fetch_onward(std::string_view name) {
    name_ = name;
    since_ = Clock::now();
    limit_ = since_ + push_time_limit(0);
    auto channel = connect_onward(onward_);
    if (!channel) return no_reading_home();
    upstream_ = std::move(*channel);
    up_out_ = fetch_request_message(name_);
    up_in_.clear();
    fetch_first_ = true;
    state_ = State::FetchAsk;
    return flush(upstream_.get(), up_out_) || no_reading_home();
}

// What an agent that does not serve reads answers.
bool AgentSession::no_reading_home() {
    upstream_.reset();
    up_out_.clear();
    up_in_.clear();
    fetch_first_ = false;
    out_ = agent_message(agent::FAILURE);
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}

// A further connection of a read that goes on home: to where its first
// connection went, naming home's token.
bool AgentSession::relay_fetch_piece(const PendingFetch& fetch, const PieceStart& start) {
    auto channel = connect_onward(fetch.onward);
    if (!channel) return false;
    upstream_ = std::move(*channel);
    up_out_ = fetch_piece_message(start.token, start.index);
    up_in_.clear();
    state_ = State::FetchRelay;
    return flush(upstream_.get(), up_out_) && relay_fetch(0);
}

bool AgentSession::relay_fetch(short onward) {
    if ((onward & POLLOUT) && !flush(upstream_.get(), up_out_)) return fetch_first_ ? no_reading_home() : false;
    for (std::uint64_t moved = 0; moved < RELAY_PIECE && state_ != State::Closing;) {
        // Home's messages on to the peer, one at a time, as it takes them.
        while (out_.empty() && state_ != State::Closing) {
            const auto whole = whole_message(up_in_);
            if (!whole) return false;
            if (*whole == 0) break;
            const std::string message = up_in_.substr(agent::LENGTH_BYTES, *whole - agent::LENGTH_BYTES);
            up_in_.erase(0, *whole);
            moved += *whole;
            if (!(fetch_first_ ? take_fetch_answer(message) : relay_chunk(message))) return false;
            if (!flush(peer_.get(), out_)) return false;
        }
        const bool done = !fetch_first_ && state_ != State::Closing && fetch_chunk_ >= fetch_chunk_count(fetch_size_);
        if (done) {
            // Nothing more may come from home; the connection ends once
            // the peer has taken the last chunk.
            if (!up_in_.empty()) return false;
            upstream_.reset();
            fetch_token_.clear();
            return !out_.empty();
        }
        if (!out_.empty() || upstream_.get() < 0 || state_ == State::Closing) break;
        const int got = take(upstream_.get(), up_in_);
        if (got < 0) {
            // Home ended: before any answer, it leads nowhere; later, the
            // read is cut off once what came is passed on.
            if (fetch_first_ && up_in_.empty()) return no_reading_home();
            upstream_.reset();
            continue;
        }
        if (got == 0) break;
        // Home answers at once or not at all: from its first byte on the
        // read has its own bounds.
        if (state_ == State::FetchAsk) state_ = State::FetchRelay;
    }
    if (state_ == State::Closing) return true;
    // Home gone, and what it sent does not finish the read.
    return upstream_.get() >= 0 || !out_.empty() || whole_message(up_in_).value_or(0) > 0;
}

bool AgentSession::take_fetch_answer(std::string_view message) {
    const auto type = static_cast<std::uint8_t>(message[0]);
    if (type == agent::FAILURE && message.size() == 1) return no_reading_home();
    if (type == agent::EXTENSION_FAILURE) {
        const auto why = parse_push_refusal(message);
        if (!why) return false;
        upstream_.reset();
        fetch_first_ = false;
        out_ = push_refusal_message(*why);
        state_ = State::Closing;
        return true;
    }
    const auto answer = parse_fetch_answer(message);
    if (!answer) return false;
    if (answer->pieces > 1) {
        if (shared_.fetches.contains(answer->token)) return false;
        PendingFetch pending{nullptr, onward_, answer->size, answer->pieces, std::vector<bool>(answer->pieces, false),
                             answer->pieces - 1, since_ + push_time_limit(answer->size)};
        pending.named[0] = true;
        shared_.fetches.emplace(answer->token, std::move(pending));
        fetch_token_ = answer->token;
    }
    fetch_first_ = false;
    fetch_size_ = answer->size;
    fetch_pieces_ = answer->pieces;
    fetch_chunk_ = answer->pieces;
    limit_ = since_ + push_time_limit(answer->size);
    out_ = fetch_answer_message(answer->size, answer->pieces, answer->token, answer->first);
    return true;
}

// The chunk this connection carries next, exactly as long as it must be;
// as the first message of a further connection, home may refuse instead.
bool AgentSession::relay_chunk(std::string_view message) {
    const bool first = fetch_piece_ && fetch_chunk_ < fetch_pieces_;
    if (first && static_cast<std::uint8_t>(message[0]) == agent::EXTENSION_FAILURE) {
        const auto why = parse_push_refusal(message);
        if (!why) return false;
        upstream_.reset();
        out_ = push_refusal_message(*why);
        state_ = State::Closing;
        return true;
    }
    const auto bytes = parse_piece_bytes(message);
    if (!bytes || bytes->size() != fetch_chunk(fetch_size_, fetch_chunk_).length) return false;
    out_ = piece_bytes_message(*bytes);
    fetch_chunk_ += fetch_pieces_;
    return true;
}
