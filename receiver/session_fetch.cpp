// The part of a session that lets a trusted host read a slot: the first
// connection asks for it by name and gets its size, the token and the
// first chunk; the chunks go striped over the read's connections, each
// straight from the slot file to the socket, so that no connection holds
// more than a message head here, however slowly its reader takes it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "agent_session.hpp"
#include "agent_wire.hpp"
#include "slot_name.hpp"
#include "slot_open.hpp"
#include "slot_replace.hpp"
#include "sys.hpp"

namespace {

// A bounded part of the slot each time round the loop, so that one fast
// reader does not keep the others and the signals waiting.
constexpr std::uint64_t SEND_PIECE = 8 << 20;

// A message made with an empty string last, turned into the head of the
// one whose last string has `length` bytes: those follow from the file.
std::string head_of(std::string message, std::uint32_t length) {
    const auto put = [&](std::size_t at, std::uint32_t value) {
        for (std::size_t i = 0; i < 4; ++i) message[at + i] = static_cast<char>(value >> (24 - 8 * i));
    };
    put(0, announced_length(message) + length);
    put(message.size() - 4, length);
    return message;
}

std::string chunk_head(std::uint64_t length) {
    return head_of(piece_bytes_message({}), static_cast<std::uint32_t>(length));
}

}  // namespace

void forget_stale_fetches(ReceiverShared& shared) {
    const auto now = Clock::now();
    std::erase_if(shared.fetches, [&](const auto& entry) { return entry.second.limit <= now; });
}

std::optional<Clock::time_point> next_stale_fetch(const ReceiverShared& shared) {
    std::optional<Clock::time_point> next;
    for (const auto& [token, fetch] : shared.fetches) {
        if (!next || fetch.limit < *next) next = fetch.limit;
    }
    return next;
}

bool AgentSession::start_fetch(FetchKind kind, std::string_view message) {
    // Its further connections come on their own; nothing follows a request.
    if (!in_.empty()) return false;
    if (kind == FetchKind::Piece) return join_fetch(message);
    const auto name = parse_fetch_request(message);
    if (!name) return false;
    return onward_.empty() ? serve_fetch(*name) : ask_fetch_onward(*name);
}

bool AgentSession::serve_fetch(std::string_view name) {
    name_ = name;
    if (auto valid = validate_slot_name(name_); !valid) return refuse_with(error_text(valid.error()));
    // Before the store is looked at: a hidden slot's answer is the same
    // whether it exists or not.
    if (auto why = refuse_hidden(shared_.hidden_names, name_)) return refuse_with(*why);
    auto slot = open_named_slot(name_, SlotFiles::RegularOnly);
    if (!slot) return refuse_with(error_text(slot.error()));
    const auto status = fstat_fd(slot->fd.get());
    if (!status) return refuse_with(error_text(AppError::io("Die Ablage " + slot->path + " konnte nicht gelesen werden",
                                                       status.error())));
    if (auto refused = refuse_special_file(slot->path, status->st_mode)) return refuse_with(error_text(*refused));
    if (!S_ISREG(status->st_mode)) {
        return refuse_with(error_text(AppError::io("Die Ablage " + slot->path + " konnte nicht gelesen werden",
                                              OsError::from_errno(EISDIR))));
    }
    auto fetched = std::make_shared<FetchedSlot>();
    fetched->file = std::move(slot->fd);
    fetched->size = static_cast<std::uint64_t>(status->st_size);
    fetched->pieces = fetch_pieces(fetched->size);
    limit_ = Clock::now() + push_time_limit(fetched->size);
    std::string token;
    if (fetched->pieces > 1) {
        forget_stale_fetches(shared_);
        if (shared_.fetches.size() >= MAX_FETCH_TOKENS) {
            shared_.fetches.erase(std::min_element(shared_.fetches.begin(), shared_.fetches.end(),
                                                   [](const auto& a, const auto& b) {
                                                       return a.second.limit < b.second.limit;
                                                   }));
        }
        for (int attempt = 0; attempt < MAX_TEMP_ATTEMPTS && (token.empty() || shared_.fetches.contains(token));
             ++attempt) {
            token = new_temp_token();
        }
        if (token.size() != agent::SPREAD_TOKEN_BYTES || shared_.fetches.contains(token)) {
            return refuse_with("Der Empfänger fand kein freies Zeichen für die Teile der Ablage '" + name_ +
                          "'; versuchen Sie es gleich noch einmal.");
        }
        PendingFetch pending{fetched, {}, fetched->size, fetched->pieces, std::vector<bool>(fetched->pieces, false),
                             fetched->pieces - 1, limit_};
        pending.named[0] = true;
        shared_.fetches.emplace(token, std::move(pending));
        fetch_token_ = token;
    }
    fetch_slot_ = std::move(fetched);
    fetch_chunk_ = 0;
    fetch_sent_ = 0;
    const PieceRange first = fetch_chunk(fetch_slot_->size, 0);
    out_ = head_of(fetch_answer_message(fetch_slot_->size, fetch_slot_->pieces, token, {}),
                   static_cast<std::uint32_t>(first.length));
    state_ = State::FetchServe;
    return send_chunks();
}

// A further connection of a read: a token this receiver did not give, or
// whose time is up, a piece out of range or named already end it, as they
// do for a push: only a reader that broke the protocol meets them.
bool AgentSession::join_fetch(std::string_view message) {
    const auto start = parse_fetch_piece(message);
    if (!start || shared_.pieces >= MAX_PIECE_CONNECTIONS) return false;
    forget_stale_fetches(shared_);
    const auto found = shared_.fetches.find(start->token);
    if (found == shared_.fetches.end()) return false;
    PendingFetch& pending = found->second;
    if (start->index >= pending.pieces || pending.named[start->index]) return false;
    pending.named[start->index] = true;
    const PendingFetch fetch = pending;
    // Every piece named: the token is done with, the slot stays open for
    // the connections that carry it.
    if (--pending.left == 0) shared_.fetches.erase(found);
    fetch_piece_ = true;
    ++shared_.pieces;
    limit_ = fetch.limit;
    fetch_size_ = fetch.size;
    fetch_pieces_ = fetch.pieces;
    fetch_chunk_ = start->index;
    fetch_sent_ = 0;
    if (!fetch.slot) return relay_fetch_piece(fetch, *start);
    fetch_slot_ = fetch.slot;
    out_ = chunk_head(fetch_chunk(fetch_slot_->size, fetch_chunk_).length);
    state_ = State::FetchServe;
    return send_chunks();
}

// This connection's chunks, each a head and then its bytes straight from
// the file, as far as the peer takes them; false once all have gone.
bool AgentSession::send_chunks() {
    const FetchedSlot& slot = *fetch_slot_;
    for (std::uint64_t sent = 0; sent < SEND_PIECE;) {
        if (!flush(peer_.get(), out_)) return false;
        if (!out_.empty()) return true;
        const PieceRange chunk = fetch_chunk(slot.size, fetch_chunk_);
        if (fetch_sent_ < chunk.length) {
            const auto put = send_file_at(slot.file.get(), peer_.get(), chunk.length - fetch_sent_,
                                          static_cast<off_t>(chunk.offset + fetch_sent_));
            if (!put) return put.error().is(EAGAIN);
            // The file is shorter than it was: cut off, never passed off
            // as the whole slot.
            if (*put == 0) return false;
            fetch_sent_ += *put;
            sent += *put;
            moved_ = true;
            continue;
        }
        fetch_chunk_ += slot.pieces;
        if (fetch_chunk_ >= fetch_chunk_count(slot.size)) {
            // Its further connections may come still, until the time is up.
            fetch_token_.clear();
            return false;
        }
        fetch_sent_ = 0;
        out_ = chunk_head(fetch_chunk(slot.size, fetch_chunk_).length);
    }
    return true;
}

bool AgentSession::handle_fetch(short peer, short onward) {
    if (Clock::now() >= deadline()) {
        // Home gave no first answer in time: no reading channel, and never
        // this host's own slots in place of home's.
        if (state_ != State::FetchAsk) return false;
        upstream_.reset();
        out_ = agent_message(agent::FAILURE);
        state_ = State::Closing;
        return flush(peer_.get(), out_);
    }
    constexpr short GONE = POLLHUP | POLLERR | POLLNVAL;
    if (peer & GONE) return false;
    if (peer == 0 && onward == 0) return true;
    moved_ = false;
    bool goes_on = true;
    if (state_ == State::FetchServe) {
        goes_on = !(peer & POLLOUT) || send_chunks();
    } else {
        if ((peer & POLLOUT) && !flush(peer_.get(), out_)) return false;
        goes_on = relay_fetch(onward);
    }
    if (moved_) last_ = Clock::now();
    return goes_on;
}
