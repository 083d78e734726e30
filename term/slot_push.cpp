#include "slot_push.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "agent_socket.hpp"
#include "agent_wire.hpp"
#include "sys.hpp"
#include "visible_text.hpp"

namespace {

constexpr const char* AGENT_VARIABLE = AGENT_SOCKET_VARIABLE;
// The first answer crosses each hop once, and the channel opens on the
// way; the last follows the receiver's flush into its store. Each counts
// in all from the moment it is awaited, so an answer that trickles in a
// byte at a time holds vellterm no longer than one that never comes. The
// connect has the first one's bound too.
constexpr int ANSWER_TIMEOUT_MS = AGENT_CONNECT_TIMEOUT_MS;
constexpr int STORED_TIMEOUT_MS = 60000;
// A receiver that takes no more of the slot for this long is given up on.
constexpr int SEND_STALL_MS = 30000;
// What a piece's connection that ended may still have said is there by then.
constexpr int PIECE_REFUSAL_WAIT_MS = 100;
constexpr std::size_t SEND_CHUNK = std::size_t{1} << 30;

class Push {
public:
    Push(const std::string& name, std::string socket) : name_(name), socket_(std::move(socket)) {}

    AppError not_sent(const std::string& why) const { return AppError::message(why + "; " + words().not_done + "."); }
    AppError io(const OsError& error) const { return AppError::io(words().io_context, error); }
    AgentSocketWords words() const {
        return {"die Ablage '" + name_ + "' wurde nicht gesendet",
                "Die Ablage '" + name_ + "' konnte nicht über " + AGENT_VARIABLE + " (" + visible_text(socket_) +
                    ") gesendet werden"};
    }

    // One whole answer, without its length, within `timeout_ms` in all; the
    // channel ending first is a failure of its own, as a hop whose forward
    // leads nowhere ends it so.
    // The receiver has nothing to wait for when the slot is empty, so its
    // second answer may come in the same read as its first: what follows
    // an answer is kept for the next one.
    Result<std::string> answer(int fd, int timeout_ms) {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buffer[agent::LENGTH_BYTES + agent::MAX_PUSH_MESSAGE];
        std::size_t filled = early_.copy(buffer, sizeof buffer);
        early_.clear();
        std::size_t wanted = agent::LENGTH_BYTES;
        for (;;) {
            if (filled >= agent::LENGTH_BYTES) {
                const std::uint32_t length = announced_length(std::string_view(buffer, filled));
                if (length == 0 || length > agent::MAX_PUSH_MESSAGE) return fail(garbled());
                wanted = agent::LENGTH_BYTES + length;
            }
            if (filled >= wanted) break;
            // Rounded up, so that the wait never ends before its bound.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd ready{fd, POLLIN, 0};
            const auto polled = left > 0 ? poll_fds(&ready, 1, static_cast<int>(left)) : SysResult<int>(0);
            if (!polled) return fail(io(polled.error()));
            if (*polled == 0) {
                return fail(not_sent("Der Empfänger hinter " + std::string(AGENT_VARIABLE) +
                                     " hat nicht innerhalb von " + std::to_string(timeout_ms / 1000) +
                                     " s geantwortet"));
            }
            const auto got = read_some(fd, buffer + filled, sizeof buffer - filled);
            if (!got && !cut_off(got.error())) return fail(io(got.error()));
            if (!got || *got == 0) return fail(ended());
            filled += *got;
        }
        early_.assign(buffer + wanted, filled - wanted);
        return std::string(buffer + agent::LENGTH_BYTES, wanted - agent::LENGTH_BYTES);
    }
    // Nothing comes unasked after the last answer.
    bool all_taken() const { return early_.empty(); }

    static bool cut_off(const OsError& error) { return channel_cut_off(error); }
    AppError ended() const {
        return not_sent("Die Verbindung über " + std::string(AGENT_VARIABLE) +
                        " endete ohne Antwort (die Weiterleitung nach Hause führt ins Leere)");
    }

    AppError garbled() const {
        return not_sent("Die Antwort über " + std::string(AGENT_VARIABLE) + " ist unverständlich");
    }

    // The reason the receiver gave, as a line of ours.
    AppError refused(const std::string& message) const {
        const auto why = parse_push_refusal(message);
        if (!why) return garbled();
        return AppError::message("Der Empfänger auf dem lokalen Rechner hat die Ablage '" + name_ +
                                 "' nicht gespeichert: " + visible_text(*why));
    }

    Result<void> send_slot(int slot, int channel, const std::string& path, std::uint64_t size) const {
        limit_send_wait(channel, SEND_STALL_MS);
        std::uint64_t left = size;
        while (left > 0) {
            const auto sent = send_file(slot, channel, static_cast<std::size_t>(std::min<std::uint64_t>(left, SEND_CHUNK)));
            if (!sent) {
                if (sent.error().is(EAGAIN)) {
                    return fail(not_sent("Der Empfänger hat " + std::to_string(SEND_STALL_MS / 1000) +
                                         " s lang nichts mehr angenommen"));
                }
                return fail(io(sent.error()));
            }
            // Shorter than its size was: the receiver, cut off, stores nothing.
            if (*sent == 0) {
                return fail(AppError::message("Die Ablage " + path +
                                              " wurde während des Sendens kürzer; nichts wurde gespeichert."));
            }
            left -= *sent;
        }
        return {};
    }

    // What the receiver says once it has stored the slot, or why not.
    Result<PushOutcome> last_answer(int fd) {
        auto stored = answer(fd, STORED_TIMEOUT_MS);
        if (!stored) return fail(std::move(stored.error()));
        return judge_stored(*stored);
    }
    Result<PushOutcome> judge_stored(const std::string& stored) const {
        if (static_cast<std::uint8_t>(stored[0]) == agent::EXTENSION_FAILURE) return fail(refused(stored));
        if (!all_taken()) return fail(garbled());
        if (stored == std::string(1, static_cast<char>(agent::SUCCESS))) return PushOutcome{PushOutcome::Home};
        if (auto host = parse_push_stored_on(stored)) return PushOutcome{PushOutcome::OnTheWay, std::move(*host)};
        return fail(garbled());
    }

    // The slot inside its one request. NoReceiver when the other end
    // answers as an ordinary agent.
    Result<PushOutcome> send_small(const OpenSlot& slot, int channel, std::uint64_t size) {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::size_t filled = 0;
        while (filled < bytes.size()) {
            const auto got = read_at(slot.fd.get(), bytes.data() + filled, bytes.size() - filled,
                                     static_cast<off_t>(filled));
            if (!got) return fail(AppError::io("Die Ablage " + slot.path + " konnte nicht gelesen werden", got.error()));
            if (*got == 0) {
                return fail(AppError::message("Die Ablage " + slot.path +
                                              " wurde während des Sendens kürzer; nichts wurde gespeichert."));
            }
            filled += *got;
        }
        if (const auto error = write_all(channel, small_push_message(name_, bytes))) {
            return fail(cut_off(*error) ? ended() : io(*error));
        }
        auto stored = answer(channel, STORED_TIMEOUT_MS);
        if (!stored) return fail(std::move(stored.error()));
        if (*stored == std::string(1, static_cast<char>(agent::FAILURE)) && all_taken()) {
            return PushOutcome{PushOutcome::NoReceiver};
        }
        return judge_stored(*stored);
    }

    // A slot larger than a small one goes over several connections at
    // once: the ssh client gives each agent channel a window of its own,
    // 64 KiB, and a far link carries one window per round trip. The
    // further connections open first, so that their channels are up when
    // the first has its token. NoReceiver when the other end does not
    // take a spread push, or no further connection opens: the plain push
    // comes then on the first connection.
    Result<PushOutcome> send_spread(const OpenSlot& slot, int first, std::uint64_t size) {
        const auto wanted = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            agent::MAX_PIECES, (size + agent::MAX_PIECE_BYTES - 1) / agent::MAX_PIECE_BYTES));
        std::vector<UniqueFd> further;
        while (further.size() + 1 < wanted) {
            // Never waits: a socket that takes no more at once gets fewer
            // pieces.
            auto channel = connect_unix(socket_, 0);
            if (!channel) break;
            const auto peer = peer_credentials(channel->get());
            if (!peer || peer->uid != real_user_id()) break;
            further.push_back(std::move(*channel));
        }
        if (further.empty()) return PushOutcome{PushOutcome::NoReceiver};
        const auto pieces = static_cast<std::uint32_t>(further.size() + 1);
        if (const auto error = write_all(first, spread_push_message(name_, size, pieces))) {
            return fail(cut_off(*error) ? ended() : io(*error));
        }
        auto ready = answer(first, ANSWER_TIMEOUT_MS);
        if (!ready) return fail(std::move(ready.error()));
        const auto type = static_cast<std::uint8_t>((*ready)[0]);
        if (type == agent::FAILURE && ready->size() == 1 && all_taken()) return PushOutcome{PushOutcome::NoReceiver};
        if (type == agent::EXTENSION_FAILURE) return fail(refused(*ready));
        const auto token = parse_spread_token(*ready);
        if (!token || !all_taken()) return fail(garbled());

        struct Piece {
            int fd;
            PieceRange range;
            std::uint64_t sent = 0;
            std::string pending;
            Clock::time_point last = Clock::now();
        };
        std::vector<Piece> all;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            const int fd = i == 0 ? first : further[i - 1].get();
            if (const auto error = set_nonblocking(fd)) return fail(io(*error));
            all.push_back({fd, piece_range(size, pieces, i), 0, i == 0 ? std::string() : piece_start_message(*token, i)});
        }
        std::string chunk;
        std::vector<pollfd> fds;
        std::vector<Piece*> busy;
        for (;;) {
            fds.clear();
            busy.clear();
            const auto now = Clock::now();
            auto stall = now + std::chrono::milliseconds(SEND_STALL_MS);
            for (Piece& piece : all) {
                if (piece.sent == piece.range.length && piece.pending.empty()) continue;
                fds.push_back({piece.fd, POLLOUT, 0});
                busy.push_back(&piece);
                stall = std::min(stall, piece.last + std::chrono::milliseconds(SEND_STALL_MS));
            }
            if (busy.empty()) break;
            // An answer before the last byte can only be a refusal.
            fds.push_back({first, POLLIN, 0});
            if (stall <= now) {
                return fail(not_sent("Der Empfänger hat " + std::to_string(SEND_STALL_MS / 1000) +
                                     " s lang nichts mehr angenommen"));
            }
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(stall - now).count();
            const auto polled = poll_fds(fds.data(), fds.size(), static_cast<int>(wait));
            if (!polled) return fail(io(polled.error()));
            if (fds.back().revents != 0) return last_answer(first);
            for (std::size_t i = 0; i < busy.size(); ++i) {
                if (fds[i].revents == 0) continue;
                Piece& piece = *busy[i];
                // The receiver gave the push up: it says why on the first.
                if (fds[i].revents & (POLLERR | POLLHUP)) return given_up(piece.fd, first);
                if (piece.pending.empty()) {
                    const auto length = static_cast<std::size_t>(
                        std::min<std::uint64_t>(agent::MAX_PIECE_BYTES, piece.range.length - piece.sent));
                    chunk.resize(length);
                    std::size_t filled = 0;
                    while (filled < length) {
                        const auto got = read_at(slot.fd.get(), chunk.data() + filled, length - filled,
                                                 static_cast<off_t>(piece.range.offset + piece.sent + filled));
                        if (!got) {
                            return fail(
                                AppError::io("Die Ablage " + slot.path + " konnte nicht gelesen werden", got.error()));
                        }
                        if (*got == 0) {
                            return fail(AppError::message("Die Ablage " + slot.path +
                                                          " wurde während des Sendens kürzer; nichts wurde gespeichert."));
                        }
                        filled += *got;
                    }
                    piece.pending = piece_bytes_message(chunk);
                    piece.sent += length;
                }
                const auto written = write_some(piece.fd, piece.pending.data(), piece.pending.size());
                if (!written) {
                    if (written.error().is(EAGAIN)) continue;
                    if (cut_off(written.error())) return given_up(piece.fd, first);
                    return fail(io(written.error()));
                }
                piece.pending.erase(0, *written);
                if (*written > 0) piece.last = Clock::now();
            }
        }
        return last_answer(first);
    }

    // A piece's connection ended. One refused on its own (a receiver whose
    // every place is taken) says so there, and then the push ends at once;
    // else the reason comes on the first.
    Result<PushOutcome> given_up(int piece, int first) {
        auto said = answer(piece, PIECE_REFUSAL_WAIT_MS);
        early_.clear();
        if (said && static_cast<std::uint8_t>((*said)[0]) == agent::EXTENSION_FAILURE) return fail(refused(*said));
        return last_answer(first);
    }

private:
    using Clock = std::chrono::steady_clock;
    const std::string& name_;
    std::string socket_;
    std::string early_;
};

}  // namespace

bool push_channel_offered() { return session_variable("SSH_CONNECTION") && session_variable(AGENT_VARIABLE); }

Result<PushOutcome> push_home(const OpenSlot& slot, const std::string& name) {
    Push push(name, session_variable(AGENT_VARIABLE));
    // The slot goes only to a socket of our own uid. One that is gone or
    // has nobody behind it is no channel at all: the terminal takes the
    // slot as it did before there was a push.
    auto connected = connect_agent_socket(session_variable(AGENT_VARIABLE), push.words());
    if (!connected) return fail(std::move(connected.error()));
    if (!*connected) return PushOutcome{PushOutcome::NoReceiver};
    const UniqueFd channel = std::move(**connected);

    const auto status = fstat_fd(slot.fd.get());
    if (!status) return fail(AppError::io("Die Ablage " + slot.path + " konnte nicht gelesen werden", status.error()));
    if (auto special = refuse_special_file(slot.path, status->st_mode)) return fail(std::move(*special));
    const auto size = static_cast<std::uint64_t>(status->st_size);

    if (size <= agent::MAX_SMALL_PUSH) {
        auto small = push.send_small(slot, channel.get(), size);
        if (!small || small->where != PushOutcome::NoReceiver) return small;
        // A receiver that knows only the plain push answers as an
        // ordinary agent does; it is asked again, so, on the same
        // connection.
    }
    if (size > agent::MAX_SMALL_PUSH) {
        auto spread = push.send_spread(slot, channel.get(), size);
        if (!spread || spread->where != PushOutcome::NoReceiver) return spread;
    }
    if (const auto error = write_all(channel.get(), push_request_message(name, size))) {
        return fail(Push::cut_off(*error) ? push.ended() : push.io(*error));
    }
    auto ready = push.answer(channel.get(), ANSWER_TIMEOUT_MS);
    if (!ready) return fail(std::move(ready.error()));
    const auto type = static_cast<std::uint8_t>((*ready)[0]);
    // What every agent answers to an extension it does not know.
    if (type == agent::FAILURE && ready->size() == 1) return PushOutcome{PushOutcome::NoReceiver};
    if (type == agent::EXTENSION_FAILURE) return fail(push.refused(*ready));
    if (type != agent::SUCCESS || ready->size() != 1) return fail(push.garbled());

    if (auto sent = push.send_slot(slot.fd.get(), channel.get(), slot.path, size); !sent) return fail(sent.error());
    return push.last_answer(channel.get());
}

std::string landed_on_the_way(const std::string& name, const std::string& host) {
    return "Die Ablage '" + name + "' liegt nun auf " + visible_text(host) +
           ", nicht auf dem lokalen Rechner: von dort führt kein Weg weiter nach Hause.";
}
