// One connection to the receiver, as the agent of an ssh session: pushes
// are stored, agent requests answered as by an agent without keys, or
// passed to the user's own agent on the socket that relays; on a socket
// that reads, a slot is also served, or read from home on a hop. Requests are
// taken one message at a time, since the ssh client itself asks first
// (it binds each forwarded connection to the session's host key) and a
// push may follow. It never blocks: the loop polls its descriptors and
// hands it what is ready.
#pragma once

#include <poll.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent_wire.hpp"
#include "incoming_slot.hpp"
#include "push_limits.hpp"
#include "slot_replace.hpp"
#include "unique_fd.hpp"

// What all sessions share: the user's own agent for the relaying socket,
// the slots no push may replace, and what the pushes in progress have
// announced (room they hold on the store's file system), with how much of
// that is already in their drafts.
// A push spread over several connections: one draft that each of them
// writes its piece into, at its place. It is stored once every piece is
// in; any piece that fails fails it all, and the draft goes at once.
struct SpreadDraft {
    std::string name;
    std::uint64_t size = 0;
    std::uint32_t pieces = 0;
    std::optional<SlotDraft> draft;
    std::vector<bool> started;
    std::uint32_t done = 0;
    std::uint64_t arrived = 0;
    std::optional<std::string> failed;  // why, once it has
    Clock::time_point last = Clock::now();
};

// A slot being read, open once for all the connections its chunks go on:
// a replace meanwhile leaves this read with the slot as it was.
struct FetchedSlot {
    UniqueFd file;
    std::uint64_t size = 0;
    std::uint32_t pieces = 0;
};

// A read whose further connections have not all come: each piece may be
// named once, until the read's time is up, whether its first connection
// is still under way or done already.
struct PendingFetch {
    std::shared_ptr<FetchedSlot> slot;  // none on a hop: the pieces go onward
    std::string onward;
    std::uint64_t size = 0;
    std::uint32_t pieces = 0;
    std::vector<bool> named;
    std::uint32_t left = 0;
    Clock::time_point limit;
};

struct ReceiverShared {
    std::string upstream_agent;  // empty: every socket answers without keys
    std::vector<std::string> refused_names;
    std::vector<std::string> hidden_names;
    std::uint64_t held = 0;
    std::uint64_t arrived = 0;
    // The spread pushes under way, by the token their pieces name, and
    // how many connections carry a further piece of one: those take no
    // place of their own, as the push's first connection holds it.
    std::map<std::string, std::shared_ptr<SpreadDraft>> spreads;
    std::size_t pieces = 0;
    // On a hop, the spread pushes that go on home, by the token that home
    // gave: where their pieces go, and which have come.
    struct Relayed {
        std::string onward;
        std::uint64_t size = 0;
        std::uint32_t pieces = 0;
        std::vector<bool> started;
    };
    std::map<std::string, Relayed> relayed;
    // The reads under way, by the token their further connections name.
    std::map<std::string, PendingFetch> fetches;
};

// Reads whose time is up give their slots and tokens up.
void forget_stale_fetches(ReceiverShared& shared);
// When the next of them is up.
[[nodiscard]] std::optional<Clock::time_point> next_stale_fetch(const ReceiverShared& shared);

class AgentSession {
public:
    // `onward`: the channel home that pushes and reads go on through, or
    // empty when they are stored or served here. `reads`: the socket lets
    // slots be read. `crowded`: taken past the cap only to say so.
    AgentSession(UniqueFd peer, bool relays, bool reads, std::string onward, ReceiverShared& shared,
                 bool crowded = false);
    ~AgentSession();
    AgentSession(const AgentSession&) = delete;
    AgentSession& operator=(const AgentSession&) = delete;

    // The descriptors to poll, with the events wanted now.
    void add_poll_fds(std::vector<pollfd>& fds) const;
    std::size_t poll_fd_count() const { return upstream_.get() >= 0 ? 2 : 1; }
    // Acts on the events of this session's entries, or on its deadline
    // once that has come; false once it is over.
    [[nodiscard]] bool handle(std::span<const pollfd> ready);
    Clock::time_point deadline() const;
    // Since when it has waited for a request, with no push or relayed
    // request under way; nothing when it is busy, or only says it is full.
    std::optional<Clock::time_point> idle_since() const;

private:
    // A push onward first asks, then passes its bytes, then the answer.
    // A spread push takes its piece, and its first connection then
    // waits for the others.
    // A hop asks onward for a spread push, then passes its pieces on.
    // A read sends its chunks from the slot here, or asks onward and
    // passes home's chunks on.
    enum class State {
        Requests, Upstream, Body, OnwardAsk, OnwardBody, OnwardAnswer, Piece, SpreadWait, SpreadAsk, SpreadRelay,
        FetchServe, FetchAsk, FetchRelay, Closing
    };
    bool fetching() const {
        return state_ == State::FetchServe || state_ == State::FetchAsk || state_ == State::FetchRelay;
    }

    short peer_events() const;
    short upstream_events() const;
    Wait waiting_for() const;
    bool resting() const;
    void await_request();
    bool take_requests();
    bool answer(std::string_view message);
    bool answer_crowded(std::string_view message);
    bool refuse_with(const std::string& why);
    std::optional<std::string> refuse_name_or_size(std::uint64_t size) const;
    std::optional<std::string> refuse_room(const std::string& store_dir, std::uint64_t size) const;
    bool start_push(std::string_view message);
    bool start_small(std::string_view message);
    bool start_spread(PushKind kind, std::string_view message);
    bool read_body();
    void store_body();
    std::string stored_answer() const;
    bool pass_on(std::string message);
    bool take_upstream_answer(short events);
    bool start_onward(std::string_view message);
    void give_up_onward();
    bool push_here_instead();
    bool pass_onward(short peer, short onward);
    bool take_first_answer();
    bool relay_body(short peer);
    bool take_last_answer();
    bool pass_back_last();
    bool flush(int fd, std::string& pending);
    int take(int fd, std::string& into);
    void release_body();
    bool begin_spread(std::string_view message);
    bool join_spread(std::string_view message);
    bool take_piece();
    bool settle_spread();
    void fail_spread(const std::string& why);
    void release_spread();
    bool ask_spread_onward(std::string_view message);
    bool spread_here();
    bool join_relayed(const PieceStart& start);
    bool relay_spread(short peer, short onward);
    bool take_spread_answer();
    bool relay_piece();
    bool start_fetch(FetchKind kind, std::string_view message);
    bool serve_fetch(std::string_view name);
    bool join_fetch(std::string_view message);
    bool send_chunks();
    bool handle_fetch(short peer, short onward);
    bool ask_fetch_onward(std::string_view name);
    bool relay_fetch_piece(const PendingFetch& fetch, const PieceStart& start);
    bool relay_fetch(short onward);
    bool no_reading_home();
    bool take_fetch_answer(std::string_view message);
    bool relay_chunk(std::string_view message);

    UniqueFd peer_;
    UniqueFd upstream_;  // the user's own agent, or the channel onward
    bool relays_;
    bool reads_;
    bool crowded_;
    std::string onward_;
    std::string pushed_;            // the push request, while onward decides
    std::uint64_t onward_size_ = 0;
    std::uint64_t relayed_ = 0;     // of its bytes, taken from the peer
    bool on_the_way_ = false;       // stored here, though meant to go on
    bool answered_ = false;
    bool small_ = false;            // the slot came inside its request
    bool moved_ = false;
    ReceiverShared& shared_;
    State state_ = State::Requests;
    std::string in_;        // from the peer, not yet taken
    std::string out_;       // for the peer
    std::string up_out_;    // for the user's agent
    std::string up_in_;     // its answer, as far as it came
    std::string name_;
    std::uint64_t size_ = 0;
    std::uint64_t filled_ = 0;
    std::optional<IncomingSlot> body_;
    std::shared_ptr<SpreadDraft> spread_;
    bool spread_owner_ = false;     // its first connection: answers at the end
    PieceRange piece_{};
    std::uint64_t piece_filled_ = 0;
    std::string spread_asked_;      // the announce, while onward decides
    std::string relay_token_;       // a spread push this hop passes on
    bool relayed_piece_ = false;    // a further piece of one
    // A read: the slot (served here), which chunk of it goes next on this
    // connection and how much of that has gone, or been taken from home.
    std::shared_ptr<FetchedSlot> fetch_slot_;
    std::uint64_t fetch_size_ = 0;
    std::uint32_t fetch_pieces_ = 0;
    std::uint64_t fetch_chunk_ = 0;
    std::uint64_t fetch_sent_ = 0;
    std::string fetch_token_;       // its first connection's, until it is done
    bool fetch_piece_ = false;      // a further connection of one
    bool fetch_first_ = false;      // home's first answer still to come
    Clock::time_point since_ = Clock::now();
    Clock::time_point last_ = Clock::now();
    Clock::time_point limit_;
};
