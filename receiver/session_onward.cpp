// The part of a session that passes a push on towards home, from the
// hop's side: ask, then exactly the slot's bytes, then the last answer.
#include <cstdint>
#include <string>
#include <utility>

#include "agent_session.hpp"
#include "agent_wire.hpp"
#include "onward_channel.hpp"
#include "sys.hpp"

// A push from a peer whose own session has a channel home goes on
// through it. Onward goes the request as this receiver writes it, never
// the peer's bytes: were the channel an ordinary agent (the user's own,
// forwarded to this host), whatever the peer sent after the request would
// be taken there as requests of its own. Only once the other end has said
// yes to this push do exactly its bytes follow. Where the channel is no
// receiver, leads nowhere or has gone, this is as far home as the push
// gets: it is stored here, as when the user sits here.
bool AgentSession::start_onward(std::string_view message) {
    const auto request = parse_push_request(message);
    if (!request) return false;
    // What came along with the request can only be the slot's first bytes.
    if (in_.size() > request->size) return false;
    pushed_ = message;
    onward_size_ = request->size;
    relayed_ = in_.size();
    since_ = Clock::now();
    auto channel = connect_onward(onward_);
    if (!channel) return push_here_instead();
    upstream_ = std::move(*channel);
    up_out_ = push_request_message(request->name, request->size);
    up_in_.clear();
    limit_ = Clock::now() + push_time_limit(onward_size_);
    state_ = State::OnwardAsk;
    return flush(upstream_.get(), up_out_) || push_here_instead();
}

// The channel onward is no way home: what was to go on is taken here,
// and its last answer says so.
void AgentSession::give_up_onward() {
    upstream_.reset();
    up_out_.clear();
    up_in_.clear();
    onward_.clear();
    on_the_way_ = true;
    state_ = State::Requests;
}

bool AgentSession::push_here_instead() {
    give_up_onward();
    return start_push(std::exchange(pushed_, {}));
}

bool AgentSession::pass_onward(short peer, short onward) {
    if ((peer & POLLOUT) && !flush(peer_.get(), out_)) return false;
    if (state_ == State::OnwardAsk) {
        // The channel refuses the request at once: nobody is there.
        if ((onward & POLLOUT) && !flush(upstream_.get(), up_out_)) return push_here_instead();
        // Until the answer says yes, the peer has nothing to send.
        if ((peer & (POLLIN | POLLHUP | POLLERR)) && take(peer_.get(), in_) != 0) return false;
        if (!(onward & (POLLIN | POLLHUP | POLLERR))) return true;
        const int got = take(upstream_.get(), up_in_);
        if (got < 0) return up_in_.empty() && push_here_instead();
        return take_first_answer();
    }
    if ((onward & POLLOUT) && !flush(upstream_.get(), up_out_)) return false;
    // The answer after the bytes may come before the last of them has
    // gone; it is looked at once they have.
    if ((onward & (POLLIN | POLLHUP | POLLERR)) && take(upstream_.get(), up_in_) < 0) return false;
    if (up_in_.size() > agent::LENGTH_BYTES + agent::MAX_PUSH_MESSAGE) return false;
    if (state_ == State::OnwardBody && !relay_body(peer)) return false;
    if (state_ != State::OnwardAnswer) return true;
    if ((peer & (POLLIN | POLLHUP | POLLERR)) && take(peer_.get(), in_) != 0) return false;
    return take_last_answer();
}

bool AgentSession::take_first_answer() {
    std::string message;
    if (!whole_answer(up_in_, message)) return false;
    if (message.empty()) return true;
    const auto type = static_cast<std::uint8_t>(message[0]);
    // What an ordinary agent answers to an extension it does not know.
    if (type == agent::FAILURE && message.size() == 1) return push_here_instead();
    if (type == agent::EXTENSION_FAILURE && parse_push_refusal(message)) return pass_back_last();
    if (type != agent::SUCCESS || message.size() != 1) return false;
    // The peer of a small push waits for the last answer only.
    if (!small_) out_ += up_in_;
    up_in_.clear();
    // The slot's first bytes may have come with the request.
    up_out_ = std::move(in_);
    in_.clear();
    state_ = State::OnwardBody;
    if (!flush(peer_.get(), out_) || !flush(upstream_.get(), up_out_)) return false;
    return relay_body(0);
}

// Exactly the slot's bytes, from the peer onward, as they come.
bool AgentSession::relay_body(short peer) {
    if ((peer & (POLLIN | POLLHUP | POLLERR)) && up_out_.empty()) {
        if (take(peer_.get(), up_out_) < 0) return false;
        relayed_ += up_out_.size();
        if (relayed_ > onward_size_) return false;
        if (!flush(upstream_.get(), up_out_)) return false;
    }
    if (relayed_ == onward_size_ && up_out_.empty()) state_ = State::OnwardAnswer;
    return true;
}

bool AgentSession::take_last_answer() {
    std::string message;
    if (!whole_answer(up_in_, message)) return false;
    if (message.empty()) return true;
    const auto type = static_cast<std::uint8_t>(message[0]);
    const bool stored = (type == agent::SUCCESS && (message.size() == 1 || parse_push_stored_on(message)));
    if (!stored && !(type == agent::EXTENSION_FAILURE && parse_push_refusal(message))) return false;
    return pass_back_last();
}

// Home's last answer, checked, goes back as it came, and the connection
// ends once it is out.
bool AgentSession::pass_back_last() {
    upstream_.reset();
    out_ += up_in_;
    up_in_.clear();
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}
