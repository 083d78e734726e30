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

AgentSession::AgentSession(UniqueFd peer, bool relays, bool reads, std::string onward, ReceiverShared& shared,
                           bool crowded)
    : peer_(std::move(peer)), relays_(relays), reads_(reads), crowded_(crowded), onward_(std::move(onward)), shared_(shared),
      limit_(Clock::now() + REQUESTS_LIMIT) {}

AgentSession::~AgentSession() {
    release_body();
    release_spread();
    if (!relay_token_.empty()) shared_.relayed.erase(relay_token_);
    if (relayed_piece_ || fetch_piece_) --shared_.pieces;
    // A read cut off before its first connection is done: its further
    // pieces would fetch in vain.
    if (!fetch_token_.empty()) shared_.fetches.erase(fetch_token_);
}

void AgentSession::release_body() {
    if (!body_) return;
    body_.reset();
    shared_.held -= size_;
    shared_.arrived -= filled_;
}

// A peer is read only while nothing waits to go back to it: what it can
// make us hold is one message. While a push goes on it is read even when
// it has nothing to send, since any byte then breaks the protocol.
short AgentSession::peer_events() const {
    const short answer = out_.empty() ? 0 : POLLOUT;
    switch (state_) {
        case State::Requests:
        case State::Body:
        case State::Piece: return out_.empty() ? POLLIN : POLLOUT;
        case State::SpreadWait: return POLLIN;
        case State::Upstream: return 0;
        case State::OnwardAsk: return POLLIN;
        case State::OnwardBody: return static_cast<short>((up_out_.empty() ? POLLIN : 0) | answer);
        case State::OnwardAnswer: return static_cast<short>(POLLIN | answer);
        case State::SpreadAsk: return POLLIN;
        case State::SpreadRelay: return static_cast<short>((up_out_.empty() ? POLLIN : 0) | answer);
        // Nothing may come from the peer of a read: not read at all, a
        // hang-up is seen all the same.
        case State::FetchServe: return POLLOUT;
        case State::FetchAsk: return 0;
        case State::FetchRelay: return answer;
        case State::Closing: return POLLOUT;
    }
    return 0;
}

short AgentSession::upstream_events() const {
    const short pending = up_out_.empty() ? 0 : POLLOUT;
    switch (state_) {
        case State::Upstream: return up_out_.empty() ? POLLIN : POLLOUT;
        case State::OnwardAsk:
        case State::OnwardBody:
        case State::OnwardAnswer:
        case State::SpreadAsk:
        case State::SpreadRelay: return static_cast<short>(POLLIN | pending);
        // Home is read while no message of its waits here to go on.
        case State::FetchAsk:
        case State::FetchRelay: return static_cast<short>((out_.empty() ? POLLIN : 0) | pending);
        default: return 0;
    }
}

void AgentSession::add_poll_fds(std::vector<pollfd>& fds) const {
    fds.push_back({peer_.get(), peer_events(), 0});
    if (upstream_.get() < 0) return;
    // Left out while nothing is wanted of it: a hang-up of home's would
    // else wake the loop again and again while the peer takes its time.
    const short up = upstream_events();
    fds.push_back({fetching() && up == 0 ? -1 : upstream_.get(), up, 0});
}

bool AgentSession::resting() const {
    return relays_ && !shared_.upstream_agent.empty() && answered_ && in_.empty() && out_.empty();
}

Wait AgentSession::waiting_for() const {
    switch (state_) {
        case State::Requests:
            if (!out_.empty()) return Wait::Answer;
            return resting() ? Wait::Rest : Wait::Request;
        case State::Upstream: return Wait::Agent;
        case State::OnwardAsk:
        case State::SpreadAsk:
        case State::FetchAsk: return Wait::Onward;
        case State::SpreadRelay:
        case State::FetchServe:
        case State::FetchRelay: return Wait::Push;
        case State::Body:
        case State::Piece:
        case State::OnwardBody:
        case State::OnwardAnswer: return Wait::Push;
        case State::SpreadWait: return Wait::Push;
        case State::Closing: return Wait::Answer;
    }
    return Wait::Answer;
}

Clock::time_point AgentSession::deadline() const {
    // Looked at again at once when it is over, one way or the other;
    // else nothing may come on any of its pieces for the stall bound.
    if (state_ == State::SpreadWait) {
        if (spread_->failed || spread_->done == spread_->pieces) return Clock::now();
        return std::min(spread_->last + IDLE_LIMIT, limit_);
    }
    // A further piece failed while the first one's own bytes still come:
    // its sender stops, and the reason goes back at once.
    if (state_ == State::Piece && spread_owner_ && spread_->failed) return Clock::now();
    // The first connection of a push passed on waits for home's last
    // answer while the other pieces still go: home keeps their stall bound.
    if (state_ == State::SpreadRelay && !relayed_piece_ && piece_filled_ == piece_.length && up_out_.empty()) {
        return limit_;
    }
    // A relayed agent connection lives as long as its ssh client uses it.
    const bool relayed = relays_ && !shared_.upstream_agent.empty() && state_ == State::Requests;
    return wait_deadline(waiting_for(), {since_, last_, relayed ? Clock::time_point::max() : limit_});
}

std::optional<Clock::time_point> AgentSession::idle_since() const {
    if (state_ != State::Requests || crowded_) return std::nullopt;
    return since_;
}

// From here on the next request has its time.
void AgentSession::await_request() {
    state_ = State::Requests;
    since_ = Clock::now();
    answered_ = true;
}

bool AgentSession::handle(std::span<const pollfd> ready) {
    if (fetching()) return handle_fetch(ready[0].revents, ready.size() > 1 ? ready[1].revents : 0);
    if (state_ == State::Piece && spread_owner_ && spread_->failed) return settle_spread();
    if (state_ == State::SpreadWait) {
        // Nothing more may come from its peer.
        if (ready[0].revents != 0) return false;
        return settle_spread();
    }
    if (Clock::now() >= deadline()) {
        // A channel that does not answer in time is no way home.
        return (state_ == State::OnwardAsk && push_here_instead()) || (state_ == State::SpreadAsk && spread_here());
    }
    const short events = ready[0].revents;
    const short up = ready.size() > 1 ? ready[1].revents : 0;
    if (events == 0 && up == 0) return true;
    // A hang-up is reported whether asked for or not; where that end is
    // not read now, no read would ever take it and the loop would spin.
    constexpr short GONE = POLLHUP | POLLERR | POLLNVAL;
    if (((events & GONE) && !(peer_events() & POLLIN)) || ((up & GONE) && !(upstream_events() & POLLIN))) {
        return false;
    }
    moved_ = false;
    bool goes_on = true;
    switch (state_) {
        case State::Requests: {
            if (!out_.empty()) {
                // Then the requests that came along with the last one.
                if (!flush(peer_.get(), out_)) return false;
                if (!out_.empty()) break;
                await_request();
                goes_on = take_requests();
                break;
            }
            const bool was_resting = resting();
            if (take(peer_.get(), in_) < 0) return false;
            if (was_resting && !in_.empty()) since_ = Clock::now();
            goes_on = take_requests();
            break;
        }
        case State::Upstream:
            goes_on = take_upstream_answer(up);
            break;
        case State::Body:
            // Each wake-up with the events asked for reads or writes.
            moved_ = true;
            goes_on = read_body();
            break;
        case State::Piece:
            if (!out_.empty()) {
                goes_on = flush(peer_.get(), out_);
                break;
            }
            goes_on = take(peer_.get(), in_) >= 0 && take_piece();
            break;
        case State::SpreadWait: break;
        case State::OnwardAsk:
        case State::OnwardBody:
        case State::OnwardAnswer:
            goes_on = pass_onward(events, up);
            break;
        case State::SpreadAsk:
        case State::SpreadRelay:
            goes_on = relay_spread(events, up);
            break;
        // Taken by handle_fetch.
        case State::FetchServe:
        case State::FetchAsk:
        case State::FetchRelay: break;
        case State::Closing:
            goes_on = flush(peer_.get(), out_) && !out_.empty();
            break;
    }
    if (moved_) last_ = Clock::now();
    return goes_on;
}

// What came, or 0 when nothing was there yet, or -1 once that end is gone.
int AgentSession::take(int fd, std::string& into) {
    const std::size_t before = into.size();
    if (read_into(fd, into) == Got::Ended) return -1;
    moved_ = moved_ || into.size() > before;
    return into.size() > before ? 1 : 0;
}

// Writes what it can; false when the peer is gone.
bool AgentSession::flush(int fd, std::string& pending) {
    if (pending.empty()) return true;
    const auto written = write_some(fd, pending.data(), pending.size());
    if (!written) return written.error().is(EAGAIN);
    pending.erase(0, *written);
    moved_ = moved_ || *written > 0;
    return true;
}

bool AgentSession::take_requests() {
    while (state_ == State::Requests && in_.size() >= agent::LENGTH_BYTES) {
        const std::uint32_t length = announced_length(in_);
        if (length == 0 || length > agent::MAX_MESSAGE) return false;
        if (in_.size() < agent::LENGTH_BYTES + length) return true;
        const std::string message = in_.substr(agent::LENGTH_BYTES, length);
        if (crowded_) return answer_crowded(message);
        // Elsewhere a read is a request no agent knows, and answered as
        // such: the store is not even looked at.
        if (const FetchKind fetch = reads_ ? fetch_kind(message) : FetchKind::None; fetch != FetchKind::None) {
            in_.erase(0, agent::LENGTH_BYTES + length);
            upstream_.reset();
            return start_fetch(fetch, message);
        }
        const PushKind kind = push_kind(message);
        if (kind == PushKind::Plain) {
            // Nothing may follow a push request but its bytes, and the
            // connection to the user's own agent has nothing more to do.
            in_.erase(0, agent::LENGTH_BYTES + length);
            upstream_.reset();
            return onward_.empty() ? start_push(message) : start_onward(message);
        }
        if (kind == PushKind::Small) {
            in_.erase(0, agent::LENGTH_BYTES + length);
            upstream_.reset();
            return start_small(message);
        }
        if (kind != PushKind::None) {
            in_.erase(0, agent::LENGTH_BYTES + length);
            upstream_.reset();
            return start_spread(kind, message);
        }
        const std::string whole = in_.substr(0, agent::LENGTH_BYTES + length);
        in_.erase(0, agent::LENGTH_BYTES + length);
        if (relays_ && !shared_.upstream_agent.empty()) return pass_on(whole);
        if (!answer(message)) return false;
        if (out_.empty()) await_request();
    }
    return true;
}

// One answer, then the place is given up again.
bool AgentSession::answer_crowded(std::string_view message) {
    in_.clear();
    const bool ours = push_kind(message) != PushKind::None || (reads_ && fetch_kind(message) != FetchKind::None);
    out_ = ours ? push_refusal_message(crowded_refusal()) : agent_message(agent::FAILURE);
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}

// As an agent that holds no keys and knows no extension.
bool AgentSession::answer(std::string_view message) {
    out_ += static_cast<std::uint8_t>(message[0]) == agent::REQUEST_IDENTITIES ? no_identities()
                                                                                : agent_message(agent::FAILURE);
    return flush(peer_.get(), out_);
}

// The slot inside its request: the plain push with its bytes in hand,
// and only its last answer given. A hop passes it on as a plain push,
// which every receiver further home knows.
bool AgentSession::start_small(std::string_view message) {
    const auto request = parse_small_push(message);
    // One request, one answer: nothing may come along with it.
    if (!request || !in_.empty()) return false;
    small_ = true;
    in_.assign(request->bytes);
    const std::string plain = push_request_message(request->name, request->bytes.size()).substr(agent::LENGTH_BYTES);
    return onward_.empty() ? start_push(plain) : start_onward(plain);
}

// One line why, as the last answer; the connection ends once it is out.
bool AgentSession::refuse_with(const std::string& why) {
    out_ = push_refusal_message(why);
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}

// What every push to name_ must pass before the store is looked at.
std::optional<std::string> AgentSession::refuse_name_or_size(std::uint64_t size) const {
    if (auto valid = validate_slot_name(name_); !valid) return error_text(valid.error());
    if (auto why = refuse_listed(shared_.refused_names, name_)) return why;
    return refuse_push_size(name_, size, shared_.held);
}

// The room a push would take, measured anew for each, as local writers
// use it meanwhile.
std::optional<std::string> AgentSession::refuse_room(const std::string& store_dir, std::uint64_t size) const {
    auto room = measure_store_room(store_dir, name_);
    if (!room) return error_text(room.error());
    return refuse_push_room(*room, name_, size, shared_.held, shared_.held - shared_.arrived);
}

bool AgentSession::start_push(std::string_view message) {
    const auto request = parse_push_request(message);
    if (!request || request->name.size() > agent::MAX_PUSH_MESSAGE) return false;
    name_ = request->name;
    if (auto why = refuse_name_or_size(request->size)) return refuse_with(*why);
    auto store_dir = locate_store_dir();
    if (!store_dir) return refuse_with(error_text(store_dir.error()));
    // The store's own refusals first; the draft has no name yet, so one
    // dropped here leaves nothing.
    auto body = IncomingSlot::begin(*store_dir, name_, request->size);
    if (!body) return refuse_with(error_text(body.error()));
    // Before any byte is taken: the room is measured again for each push,
    // as local writers use it meanwhile.
    if (auto why = refuse_room(*store_dir, request->size)) return refuse_with(*why);
    body_.emplace(std::move(*body));
    size_ = request->size;
    filled_ = 0;
    shared_.held += size_;
    limit_ = Clock::now() + push_time_limit(size_);
    state_ = State::Body;
    if (!small_) {
        out_ = agent_message(agent::SUCCESS);
        if (!flush(peer_.get(), out_)) return false;
    }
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
    out_ += why.empty() ? stored_answer() : push_refusal_message(why);
    state_ = State::Closing;
    static_cast<void>(flush(peer_.get(), out_));
}

// A push that was to go on says where it stayed instead.
std::string AgentSession::stored_answer() const {
    return on_the_way_ ? push_stored_on_message(node_name()) : agent_message(agent::SUCCESS);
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
    if (take(upstream_.get(), up_in_) < 0) return false;
    if (up_in_.size() < agent::LENGTH_BYTES) return true;
    const std::uint32_t length = announced_length(up_in_);
    if (length == 0 || length > agent::MAX_MESSAGE) return false;
    if (up_in_.size() < agent::LENGTH_BYTES + length) return true;
    // An agent answers each request once, and nothing unasked.
    if (up_in_.size() > agent::LENGTH_BYTES + length) return false;
    out_ = std::move(up_in_);
    up_in_.clear();
    await_request();
    if (!flush(peer_.get(), out_)) return false;
    // Requests that came along with the last one.
    return out_.empty() ? take_requests() : true;
}

