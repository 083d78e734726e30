// A hop's part of a spread push: the announce goes on home as this
// receiver writes it, and home's token comes back; each connection's
// piece goes on through a channel of its own, message by message as
// written here, never the peer's bytes; home's answers come back. Where
// the channel is no receiver, leads nowhere or does not answer in time,
// the push is stored here instead, as a plain one would be.
#include <cstdint>
#include <string>
#include <utility>

#include "agent_session.hpp"
#include "agent_wire.hpp"
#include "onward_channel.hpp"
#include "sys.hpp"

bool AgentSession::ask_spread_onward(std::string_view message) {
    const auto request = parse_spread_push(message);
    if (!request || request->name.size() > agent::MAX_PUSH_MESSAGE || !in_.empty()) return false;
    spread_asked_ = message;
    name_ = request->name;
    since_ = Clock::now();
    auto channel = connect_onward(onward_);
    if (!channel) return spread_here();
    upstream_ = std::move(*channel);
    up_out_ = spread_push_message(request->name, request->size, request->pieces);
    up_in_.clear();
    limit_ = Clock::now() + push_time_limit(request->size);
    state_ = State::SpreadAsk;
    return flush(upstream_.get(), up_out_) || spread_here();
}

bool AgentSession::spread_here() {
    give_up_onward();
    return begin_spread(std::exchange(spread_asked_, {}));
}

bool AgentSession::relay_spread(short peer, short onward) {
    if ((peer & POLLOUT) && !flush(peer_.get(), out_)) return false;
    constexpr short READABLE = POLLIN | POLLHUP | POLLERR;
    if (state_ == State::SpreadAsk) {
        if ((onward & POLLOUT) && !flush(upstream_.get(), up_out_)) return spread_here();
        // Until home has answered, the peer has nothing to send.
        if ((peer & READABLE) && take(peer_.get(), in_) != 0) return false;
        if (!(onward & READABLE)) return true;
        const int got = take(upstream_.get(), up_in_);
        if (got < 0 && up_in_.empty()) return spread_here();
        return take_spread_answer();
    }
    if ((onward & POLLOUT) && !flush(upstream_.get(), up_out_)) return false;
    if (onward & READABLE) {
        const int got = take(upstream_.get(), up_in_);
        std::string message;
        if (!whole_answer(up_in_, message)) return false;
        if (!message.empty()) {
            // A piece taken, the push stored (here or on a host on the
            // way), or why not: passed back, and the connection is done.
            const auto type = static_cast<std::uint8_t>(message[0]);
            const bool known = (type == agent::SUCCESS && (message.size() == 1 || parse_push_stored_on(message))) ||
                               (type == agent::EXTENSION_FAILURE && parse_push_refusal(message));
            if (!known) return false;
            return pass_back_last();
        }
        if (got < 0) return false;
    }
    if ((peer & READABLE) && up_out_.empty() && take(peer_.get(), in_) < 0) return false;
    return relay_piece();
}

bool AgentSession::take_spread_answer() {
    std::string message;
    if (!whole_answer(up_in_, message)) return false;
    if (message.empty()) return true;
    const auto type = static_cast<std::uint8_t>(message[0]);
    // What an ordinary agent answers to an extension it does not know.
    if (type == agent::FAILURE && message.size() == 1) return spread_here();
    if (type == agent::EXTENSION_FAILURE && parse_push_refusal(message)) return pass_back_last();
    const auto token = parse_spread_token(message);
    const auto request = parse_spread_push(spread_asked_);
    if (!token || !request || shared_.relayed.contains(*token) || shared_.spreads.contains(*token)) return false;
    relay_token_ = *token;
    ReceiverShared::Relayed relay{onward_, request->size, request->pieces, std::vector<bool>(request->pieces, false)};
    relay.started[0] = true;
    shared_.relayed.emplace(*token, std::move(relay));
    out_ += up_in_;
    up_in_.clear();
    piece_ = piece_range(request->size, request->pieces, 0);
    piece_filled_ = 0;
    state_ = State::SpreadRelay;
    if (!flush(peer_.get(), out_)) return false;
    return relay_piece();
}

// A further piece of a push that this hop passes on: through a channel of
// its own, to where the push's first connection went.
bool AgentSession::join_relayed(const PieceStart& start) {
    const auto found = shared_.relayed.find(start.token);
    if (found == shared_.relayed.end()) return false;
    ReceiverShared::Relayed& relay = found->second;
    if (start.index >= relay.pieces || relay.started[start.index]) return false;
    auto channel = connect_onward(relay.onward);
    if (!channel) return false;
    relay.started[start.index] = true;
    upstream_ = std::move(*channel);
    relayed_piece_ = true;
    ++shared_.pieces;
    up_out_ = piece_start_message(start.token, start.index);
    up_in_.clear();
    limit_ = Clock::now() + push_time_limit(relay.size);
    piece_ = piece_range(relay.size, relay.pieces, start.index);
    piece_filled_ = 0;
    state_ = State::SpreadRelay;
    if (!flush(upstream_.get(), up_out_)) return false;
    return relay_piece();
}

// The piece's whole messages that have come, written anew for onward, no
// more than one message ahead of what onward has taken.
bool AgentSession::relay_piece() {
    std::size_t at = 0;
    while (piece_filled_ < piece_.length && in_.size() - at >= agent::LENGTH_BYTES && up_out_.size() < agent::MAX_MESSAGE) {
        const std::uint32_t length = announced_length(std::string_view(in_).substr(at));
        if (length == 0 || length > agent::MAX_MESSAGE) return false;
        if (in_.size() - at < agent::LENGTH_BYTES + length) break;
        const auto bytes = parse_piece_bytes(std::string_view(in_).substr(at + agent::LENGTH_BYTES, length));
        if (!bytes || bytes->size() > piece_.length - piece_filled_) return false;
        up_out_ += piece_bytes_message(*bytes);
        at += agent::LENGTH_BYTES + length;
        piece_filled_ += bytes->size();
    }
    in_.erase(0, at);
    // Nothing comes after a piece.
    if (piece_filled_ == piece_.length && !in_.empty()) return false;
    return flush(upstream_.get(), up_out_);
}
