#include "agent_session.hpp"

#include <algorithm>
#include <cerrno>

#include "agent_wire.hpp"
#include "slot_name.hpp"
#include "store_location.hpp"
#include "sys.hpp"

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::uint64_t BODY_PIECE = 8 << 20;

// What a read that would block, or a peer that went away, leaves to do.
enum class Got { Some, Nothing, Ended };

Got read_into(int fd, std::string& into) {
    char chunk[READ_CHUNK];
    const auto got = read_some(fd, chunk, sizeof chunk);
    if (!got) return got.error().is(EAGAIN) ? Got::Nothing : Got::Ended;
    if (*got == 0) return Got::Ended;
    into.append(chunk, *got);
    return Got::Some;
}

std::string no_identities() {
    const char none[4] = {0, 0, 0, 0};
    return agent_message(agent::IDENTITIES_ANSWER, std::string_view(none, sizeof none));
}

}  // namespace

AgentSession::AgentSession(UniqueFd peer, bool relays, std::string onward, ReceiverShared& shared)
    : peer_(std::move(peer)), relays_(relays), onward_(std::move(onward)), shared_(shared), limit_(Clock::now() + REQUESTS_LIMIT) {}

AgentSession::~AgentSession() { release_body(); }

void AgentSession::release_body() {
    if (!body_) return;
    body_.reset();
    shared_.held -= size_;
    shared_.arrived -= filled_;
}

void AgentSession::add_poll_fds(std::vector<pollfd>& fds) const {
    // A peer is read only while nothing waits to go back to it: what it
    // can make us hold is one message.
    short events = 0;
    switch (state_) {
        case State::Requests: events = out_.empty() ? POLLIN : POLLOUT; break;
        case State::Upstream: break;
        case State::Body: events = out_.empty() ? POLLIN : POLLOUT; break;
        case State::Onward:
            // The first answer is held until it is whole: it may say that
            // the push is to be stored here after all.
            events = static_cast<short>((up_out_.empty() && !peer_ended_ ? POLLIN : 0) |
                                        (out_.empty() || !onward_request_.empty() ? 0 : POLLOUT));
            break;
        case State::Closing: events = POLLOUT; break;
    }
    fds.push_back({peer_.get(), events, 0});
    if (upstream_.get() >= 0) {
        short up = 0;
        if (state_ == State::Upstream) up = up_out_.empty() ? POLLIN : POLLOUT;
        if (state_ == State::Onward) {
            const bool takes = (out_.empty() || !onward_request_.empty()) && !onward_ended_;
            up = static_cast<short>((takes ? POLLIN : 0) | (up_out_.empty() ? 0 : POLLOUT));
        }
        fds.push_back({upstream_.get(), up, 0});
    }
}

Clock::time_point AgentSession::deadline() const {
    const bool relayed = state_ != State::Body && state_ != State::Onward && upstream_.get() >= 0;
    const auto idle = last_ + (relayed ? RELAY_IDLE_LIMIT : IDLE_LIMIT);
    return relayed ? idle : std::min(idle, limit_);
}

bool AgentSession::handle(std::span<const pollfd> ready) {
    if (Clock::now() >= deadline()) return false;
    const short events = ready[0].revents;
    const short up = ready.size() > 1 ? ready[1].revents : 0;
    if (events == 0 && up == 0) return true;
    last_ = Clock::now();
    switch (state_) {
        case State::Requests:
            if (!out_.empty()) {
                // Then the requests that came along with the last one.
                if (!flush(peer_.get(), out_)) return false;
                return out_.empty() ? take_requests() : true;
            }
            if (events & (POLLIN | POLLHUP | POLLERR)) {
                if (read_into(peer_.get(), in_) == Got::Ended) return false;
                return take_requests();
            }
            return true;
        case State::Upstream:
            return take_upstream_answer(up);
        case State::Body:
            return read_body();
        case State::Onward:
            return pass_onward(ready);
        case State::Closing:
            return flush(peer_.get(), out_) && !out_.empty();
    }
    return false;
}

// Writes what it can; false when the peer is gone.
bool AgentSession::flush(int fd, std::string& pending) {
    const auto written = write_some(fd, pending.data(), pending.size());
    if (!written) return written.error().is(EAGAIN);
    pending.erase(0, *written);
    return true;
}

bool AgentSession::take_requests() {
    while (state_ == State::Requests && in_.size() >= agent::LENGTH_BYTES) {
        const std::uint32_t length = announced_length(in_);
        if (length == 0 || length > agent::MAX_MESSAGE) return false;
        if (in_.size() < agent::LENGTH_BYTES + length) return true;
        const std::string message = in_.substr(agent::LENGTH_BYTES, length);
        if (is_push_request(message)) {
            if (!onward_.empty()) return start_onward(std::move(in_), message);
            // Nothing may follow a push request but its bytes.
            in_.erase(0, agent::LENGTH_BYTES + length);
            return start_push(message);
        }
        const std::string whole = in_.substr(0, agent::LENGTH_BYTES + length);
        in_.erase(0, agent::LENGTH_BYTES + length);
        if (relays_ && !shared_.upstream_agent.empty()) return pass_on(whole);
        if (!answer(message)) return false;
    }
    return true;
}

// As an agent that holds no keys and knows no extension.
bool AgentSession::answer(std::string_view message) {
    out_ += static_cast<std::uint8_t>(message[0]) == agent::REQUEST_IDENTITIES ? no_identities()
                                                                                : agent_message(agent::FAILURE);
    return flush(peer_.get(), out_);
}

bool AgentSession::start_push(std::string_view message) {
    const auto request = parse_push_request(message);
    if (!request || request->name.size() > agent::MAX_PUSH_MESSAGE) return false;
    name_ = request->name;
    const auto refuse = [&](const std::string& why) {
        out_ = push_refusal_message(why);
        state_ = State::Closing;
        return flush(peer_.get(), out_);
    };
    if (auto valid = validate_slot_name(name_); !valid) return refuse(error_text(valid.error()));
    if (auto why = refuse_listed(shared_.refused_names, name_)) return refuse(*why);
    if (auto why = refuse_push_size(name_, request->size, shared_.held)) return refuse(*why);
    auto store_dir = locate_store_dir();
    if (!store_dir) return refuse(error_text(store_dir.error()));
    // The store's own refusals first; the draft has no name yet, so one
    // dropped here leaves nothing.
    auto body = IncomingSlot::begin(*store_dir, name_, request->size);
    if (!body) return refuse(error_text(body.error()));
    // Before any byte is taken: the room is measured again for each push,
    // as local writers use it meanwhile.
    auto room = measure_store_room(*store_dir, name_);
    if (!room) return refuse(error_text(room.error()));
    if (auto why = refuse_push_room(*room, name_, request->size, shared_.held, shared_.held - shared_.arrived)) {
        return refuse(*why);
    }
    body_.emplace(std::move(*body));
    size_ = request->size;
    filled_ = 0;
    shared_.held += size_;
    limit_ = Clock::now() + push_time_limit(size_);
    state_ = State::Body;
    out_ = agent_message(agent::SUCCESS);
    if (!flush(peer_.get(), out_)) return false;
    // The request and the first bytes may have come in one read.
    const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), size_));
    body_->take(std::string_view(in_).substr(0, early));
    filled_ = early;
    shared_.arrived += early;
    const bool extra = in_.size() > early;
    in_.clear();
    if (extra) return false;
    if (filled_ == size_) store_body();
    return true;
}

bool AgentSession::read_body() {
    // The answer to the request, when the peer was slow to take it.
    if (!out_.empty() && !flush(peer_.get(), out_)) return false;
    // A bounded piece each time round the loop, so that one fast push
    // does not keep the others and the signals waiting.
    for (std::uint64_t taken = 0; filled_ < size_ && taken < BODY_PIECE;) {
        const auto got = body_->read_from(peer_.get());
        if (!got) return got.error().is(EAGAIN);
        // Cut off: the slot stays as it was, and the draft goes.
        if (*got == 0) return false;
        filled_ += *got;
        shared_.arrived += *got;
        taken += *got;
    }
    if (filled_ == size_) store_body();
    return true;
}

void AgentSession::store_body() {
    std::string why;
    if (auto stored = body_->store(); !stored) why = error_text(stored.error());
    release_body();
    out_ = why.empty() ? agent_message(agent::SUCCESS) : push_refusal_message(why);
    state_ = State::Closing;
    static_cast<void>(flush(peer_.get(), out_));
}

// One request to the user's own agent, on a connection of this session's
// alone, as ssh would have forwarded it.
bool AgentSession::pass_on(std::string message) {
    if (upstream_.get() < 0) {
        auto agent = connect_unix(shared_.upstream_agent, 0);
        // As a forwarded agent whose own agent went away: the ssh client
        // at the other end sees the connection end, as it would then.
        if (!agent || set_nonblocking(agent->get())) return false;
        upstream_ = std::move(*agent);
    }
    up_out_ = std::move(message);
    up_in_.clear();
    state_ = State::Upstream;
    return flush(upstream_.get(), up_out_);
}

bool AgentSession::take_upstream_answer(short events) {
    if (!up_out_.empty()) return !(events & POLLOUT) || flush(upstream_.get(), up_out_);
    if (!(events & (POLLIN | POLLHUP | POLLERR))) return true;
    if (read_into(upstream_.get(), up_in_) == Got::Ended) return false;
    if (up_in_.size() < agent::LENGTH_BYTES) return true;
    const std::uint32_t length = announced_length(up_in_);
    if (length == 0 || length > agent::MAX_MESSAGE) return false;
    if (up_in_.size() < agent::LENGTH_BYTES + length) return true;
    // An agent answers each request once, and nothing unasked.
    if (up_in_.size() > agent::LENGTH_BYTES + length) return false;
    out_ = std::move(up_in_);
    up_in_.clear();
    state_ = State::Requests;
    if (!flush(peer_.get(), out_)) return false;
    // Requests that came along with the last one.
    return out_.empty() ? take_requests() : true;
}

// From the request on, the push is the business of the receiver at the
// other end: its bytes go there as they come, and its answers back.
// Where the session's own agent is no receiver (a session from a host
// without one, or whose channel has gone), this is as far home as the
// push can get: it is stored here, as when the user sits here.
bool AgentSession::start_onward(std::string request, std::string_view message) {
    in_.clear();
    upstream_.reset();
    onward_request_ = message;
    const auto here = [&] {
        in_ = request.substr(agent::LENGTH_BYTES + message.size());
        return push_here_instead();
    };
    auto channel = connect_unix(onward_, 0);
    if (!channel) return here();
    // Only to a socket of our own uid, as vellterm does.
    const auto peer = peer_credentials(channel->get());
    if (!peer || peer->uid != real_user_id() || set_nonblocking(channel->get())) return here();
    upstream_ = std::move(*channel);
    up_out_ = std::move(request);
    state_ = State::Onward;
    return flush(upstream_.get(), up_out_);
}

bool AgentSession::push_here_instead() {
    upstream_.reset();
    onward_.clear();
    state_ = State::Requests;
    const std::string message = std::move(onward_request_);
    onward_request_.clear();
    return start_push(message);
}

bool AgentSession::pass_onward(std::span<const pollfd> ready) {
    const short peer = ready[0].revents;
    const short onward = ready.size() > 1 ? ready[1].revents : 0;
    if ((peer & POLLOUT) && !flush(peer_.get(), out_)) return false;
    if ((onward & POLLOUT) && !flush(upstream_.get(), up_out_)) return false;
    if ((peer & (POLLIN | POLLHUP | POLLERR)) && up_out_.empty() && !peer_ended_) {
        peer_ended_ = read_into(peer_.get(), up_out_) == Got::Ended;
        peer_went_on_ = peer_went_on_ || !up_out_.empty();
        if (!up_out_.empty() && !flush(upstream_.get(), up_out_)) return false;
    }
    if ((onward & (POLLIN | POLLHUP | POLLERR)) && (out_.empty() || !onward_request_.empty()) && !onward_ended_) {
        onward_ended_ = read_into(upstream_.get(), out_) == Got::Ended;
        if (!onward_request_.empty()) {
            // The first answer: an ordinary agent's failure, or a channel
            // that ends unanswered, while the peer has sent nothing since,
            // means no receiver is further on.
            const std::string failure = agent_message(agent::FAILURE);
            if (out_.size() < failure.size() && !onward_ended_) return true;
            if ((out_ == failure || (out_.empty() && onward_ended_)) && !peer_went_on_ && !peer_ended_) {
                out_.clear();
                return push_here_instead();
            }
            onward_request_.clear();
        }
        if (!out_.empty() && !flush(peer_.get(), out_)) return false;
    }
    // Either end going away ends it, once what that end sent is passed on.
    return !((peer_ended_ && up_out_.empty()) || (onward_ended_ && out_.empty()));
}
