// A hop's part of a read: it goes on home.
#include "agent_session.hpp"
#include "agent_wire.hpp"

bool AgentSession::ask_fetch_onward(std::string_view) {
    out_ = agent_message(agent::FAILURE);
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}

bool AgentSession::relay_fetch_piece(const PendingFetch&, const PieceStart&) { return false; }
bool AgentSession::relay_fetch(short) { return false; }
