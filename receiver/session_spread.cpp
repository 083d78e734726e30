// The part of a session that takes a push spread over several
// connections: the first announces it and gets the token that the others
// name; each carries its piece, in whole agent messages, into the one
// draft at its place; the first answers once all are in and stored.
#include <algorithm>
#include <cstdint>
#include <string>

#include "agent_session.hpp"
#include "agent_wire.hpp"
#include "slot_name.hpp"
#include "store_location.hpp"
#include "sys.hpp"

namespace {

std::string missing_piece(const std::string& name) {
    return "Nicht alle Teile der Ablage '" + name + "' kamen an; nichts wurde gespeichert.";
}

}  // namespace

bool AgentSession::start_spread(PushKind kind, std::string_view message) {
    if (kind == PushKind::Piece) return join_spread(message);
    if (kind != PushKind::Spread) return false;
    return onward_.empty() ? begin_spread(message) : ask_spread_onward(message);
}

bool AgentSession::begin_spread(std::string_view message) {
    const auto request = parse_spread_push(message);
    // Its pieces come on connections of their own.
    if (!request || request->name.size() > agent::MAX_PUSH_MESSAGE || !in_.empty()) return false;
    name_ = request->name;
    if (auto why = refuse_name_or_size(request->size)) return refuse_with(*why);
    auto store_dir = locate_store_dir();
    if (!store_dir) return refuse_with(error_text(store_dir.error()));
    auto draft = SlotDraft::begin(*store_dir, name_);
    if (!draft) return refuse_with(error_text(draft.error()));
    // Once for the whole push, before any of its bytes is taken.
    if (auto why = refuse_room(*store_dir, request->size)) return refuse_with(*why);
    // Unguessable is not needed (only this uid reaches the socket), but
    // two pushes at once must not share one.
    // Nor a push passed on from here: a piece goes by its token alone.
    const auto taken = [&](const std::string& token) {
        return shared_.spreads.contains(token) || shared_.relayed.contains(token);
    };
    std::string token;
    for (int attempt = 0; attempt < MAX_TEMP_ATTEMPTS && (token.empty() || taken(token)); ++attempt) {
        token = new_temp_token();
    }
    if (token.size() != agent::SPREAD_TOKEN_BYTES || taken(token)) {
        return refuse_with("Der Empfänger fand kein freies Zeichen für die Teile der Ablage '" + name_ +
                      "'; versuchen Sie es gleich noch einmal.");
    }
    spread_ = std::make_shared<SpreadDraft>();
    spread_->name = name_;
    spread_->size = request->size;
    spread_->pieces = request->pieces;
    spread_->draft.emplace(std::move(*draft));
    spread_->started.assign(request->pieces, false);
    spread_->started[0] = true;
    spread_owner_ = true;
    shared_.spreads.emplace(token, spread_);
    shared_.held += request->size;
    limit_ = Clock::now() + push_time_limit(request->size);
    piece_ = piece_range(request->size, request->pieces, 0);
    piece_filled_ = 0;
    state_ = State::Piece;
    out_ = spread_token_message(token);
    if (!flush(peer_.get(), out_)) return false;
    return take_piece();
}

// A further piece of a push under way here; a token this receiver did not
// give, or a piece taken already, ends the connection.
bool AgentSession::join_spread(std::string_view message) {
    const auto start = parse_piece_start(message);
    if (!start || shared_.pieces >= MAX_PIECE_CONNECTIONS) return false;
    const auto found = shared_.spreads.find(start->token);
    if (found == shared_.spreads.end()) return join_relayed(*start);
    SpreadDraft& spread = *found->second;
    if (spread.failed || start->index >= spread.pieces || spread.started[start->index]) return false;
    spread.started[start->index] = true;
    spread_ = found->second;
    ++shared_.pieces;
    name_ = spread.name;
    limit_ = Clock::now() + push_time_limit(spread.size);
    piece_ = piece_range(spread.size, spread.pieces, start->index);
    piece_filled_ = 0;
    state_ = State::Piece;
    return take_piece();
}

// The whole messages of the piece that have come, each at its place.
bool AgentSession::take_piece() {
    SpreadDraft& spread = *spread_;
    std::size_t at = 0;
    while (piece_filled_ < piece_.length && in_.size() - at >= agent::LENGTH_BYTES) {
        // The first connection says why; the others just end.
        if (spread.failed) return spread_owner_ && settle_spread();
        const std::uint32_t length = announced_length(std::string_view(in_).substr(at));
        if (length == 0 || length > agent::MAX_MESSAGE) return false;
        if (in_.size() - at < agent::LENGTH_BYTES + length) break;
        const auto bytes = parse_piece_bytes(std::string_view(in_).substr(at + agent::LENGTH_BYTES, length));
        if (!bytes || bytes->size() > piece_.length - piece_filled_) return false;
        if (spread.draft) {
            if (auto written = spread.draft->write_at(piece_.offset + piece_filled_, *bytes); !written) {
                fail_spread(error_text(written.error()));
                return spread_owner_ && settle_spread();
            }
        }
        at += agent::LENGTH_BYTES + length;
        piece_filled_ += bytes->size();
        spread.arrived += bytes->size();
        shared_.arrived += bytes->size();
        spread.last = Clock::now();
    }
    in_.erase(0, at);
    if (piece_filled_ < piece_.length) return true;
    // Nothing comes after a piece.
    if (!in_.empty()) return false;
    ++spread.done;
    if (spread_owner_) {
        state_ = State::SpreadWait;
        return settle_spread();
    }
    out_ = agent_message(agent::SUCCESS);
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}

// The first connection, once every piece is in or one has failed.
bool AgentSession::settle_spread() {
    SpreadDraft& spread = *spread_;
    if (!spread.failed && spread.done < spread.pieces) {
        if (Clock::now() < deadline()) return true;
        fail_spread(missing_piece(name_));
    }
    std::string why;
    if (spread.failed) {
        why = *spread.failed;
    } else if (auto stored = spread.draft->commit(); !stored) {
        why = error_text(stored.error());
    }
    release_spread();
    out_ = why.empty() ? stored_answer() : push_refusal_message(why);
    state_ = State::Closing;
    return flush(peer_.get(), out_);
}

// The draft goes at once, so that a full file system has its room back;
// the pieces still on their way end at their next message.
void AgentSession::fail_spread(const std::string& why) {
    if (!spread_ || spread_->failed) return;
    spread_->failed = why;
    spread_->draft.reset();
}

// A piece cut off before its end fails the whole push; the first
// connection gone leaves nobody to answer, so it fails too.
void AgentSession::release_spread() {
    if (!spread_) return;
    if (spread_owner_ || piece_filled_ < piece_.length) fail_spread(missing_piece(spread_->name));
    if (spread_owner_) {
        shared_.held -= spread_->size;
        shared_.arrived -= spread_->arrived;
        std::erase_if(shared_.spreads, [&](const auto& entry) { return entry.second == spread_; });
    } else {
        --shared_.pieces;
    }
    spread_.reset();
}
