#include "slot_fetch.hpp"

#include <poll.h>

#include <cstdint>
#include <vector>

#include "agent_socket.hpp"
#include "agent_wire.hpp"
#include "home_channel.hpp"
#include "message_reader.hpp"
#include "standard_output.hpp"
#include "sys.hpp"
#include "visible_text.hpp"

namespace {

// The first answer crosses each hop once, and the channels open on the
// way; it counts in all from the request, so that one trickling in a byte
// at a time holds vellfetch no longer than one that never comes.
constexpr int ANSWER_TIMEOUT_MS = AGENT_CONNECT_TIMEOUT_MS;
// As the push: a home that sends nothing more for this long is given up on.
constexpr int STALL_MS = 30000;

class Fetch {
public:
    Fetch(const std::string& socket, const std::string& name) : socket_(socket), name_(name) {}

    // What the line says of the slot: nothing of it written yet, or how
    // much, so that a cut-off output is never taken for the whole slot.
    std::string not_done() const {
        if (written_ == 0) return "die Ablage '" + name_ + "' wurde nicht geholt";
        return "von der Ablage '" + name_ + "' wurden nur " + std::to_string(written_) + " von " +
               std::to_string(size_) + " Bytes ausgegeben";
    }
    AgentSocketWords words() const {
        return {not_done(), "Die Ablage '" + name_ + "' konnte nicht über " + AGENT_SOCKET_VARIABLE + " (" +
                                visible_text(socket_) + ") geholt werden"};
    }
    AppError failed(const std::string& why) const { return AppError::message(why + "; " + not_done() + "."); }
    AppError garbled() const {
        return failed("Die Antwort über " + std::string(AGENT_SOCKET_VARIABLE) + " ist unverständlich");
    }
    AppError io(const OsError& error) const { return AppError::io(words().io_context, error); }

    AppError unread(const ReadFailure& failure, bool first) const {
        switch (failure.end) {
            case ReadFailure::TimedOut:
                if (first) {
                    return failed("Der Empfänger hinter " + std::string(AGENT_SOCKET_VARIABLE) +
                                  " hat nicht innerhalb von " + std::to_string(ANSWER_TIMEOUT_MS / 1000) +
                                  " s geantwortet");
                }
                return failed("Von zu Hause kam " + std::to_string(STALL_MS / 1000) + " s lang nichts mehr");
            case ReadFailure::Ended:
                if (first) return ended_unanswered();
                return failed("Die Verbindung über " + std::string(AGENT_SOCKET_VARIABLE) + " endete vorzeitig");
            case ReadFailure::TooLong:
                return garbled();
            case ReadFailure::Failed:
                break;
        }
        return io(failure.os);
    }
    AppError ended_unanswered() const {
        return failed("Die Verbindung über " + std::string(AGENT_SOCKET_VARIABLE) +
                      " endete ohne Antwort (die Weiterleitung nach Hause führt ins Leere)");
    }

    // Home's reason, as a line of ours; on a further connection, after
    // part of the slot went out, with how much did.
    AppError refused(std::string_view message) const {
        const auto why = parse_push_refusal(message);
        if (!why) return garbled();
        if (written_ == 0) return AppError::message(visible_text(*why));
        return AppError::message("Zu Hause wurde der Rest der Ablage '" + name_ + "' verweigert (" +
                                 std::to_string(written_) + " von " + std::to_string(size_) +
                                 " Bytes ausgegeben): " + visible_text(*why));
    }

    Result<void> send(int fd, const std::string& message) const {
        if (const auto error = write_all(fd, message)) return fail(channel_cut_off(*error) ? ended_unanswered() : io(*error));
        return {};
    }

    Result<void> put_out(std::string_view bytes) {
        if (auto out = write_standard_output(bytes); !out) return out;
        written_ += bytes.size();
        return {};
    }

    Result<void> run() {
        auto first = connect_home(socket_, words());
        if (!first) return fail(std::move(first.error()));
        if (auto asked = send(first->get(), fetch_request_message(name_)); !asked) return asked;
        const auto said = read_message(first->get(), {ANSWER_TIMEOUT_MS, true});
        if (!said) return fail(unread(said.error(), true));
        const auto type = static_cast<std::uint8_t>((*said)[0]);
        // What every agent answers to an extension it does not know.
        if (type == agent::FAILURE && said->size() == 1) return fail(reading_not_allowed(socket_));
        if (type == agent::EXTENSION_FAILURE) return fail(refused(*said));
        const auto answer = parse_fetch_answer(*said);
        if (!answer) return fail(garbled());
        size_ = answer->size;

        // All of them before the first byte goes out: their channels open
        // on the way meanwhile, and a refusal to open one leaves standard
        // output untouched.
        std::vector<UniqueFd> channels;
        channels.push_back(std::move(*first));
        for (std::uint32_t i = 1; i < answer->pieces; ++i) {
            auto further = connect_agent_socket(socket_, words());
            if (!further) return fail(std::move(further.error()));
            if (!*further) {
                return fail(AppError::io("Eine weitere Verbindung über " + std::string(AGENT_SOCKET_VARIABLE) + " (" +
                                             visible_text(socket_) + ") für die Ablage '" + name_ +
                                             "' kam nicht zustande",
                                         further->error()));
            }
            if (auto asked = send((*further)->get(), fetch_piece_message(answer->token, i)); !asked) return asked;
            channels.push_back(std::move(**further));
        }
        const std::uint64_t chunks = fetch_chunk_count(size_);
        // A slot all in the answer waits for nothing more.
        if (chunks > 1) {
            for (const UniqueFd& channel : channels) bound_stall(channel.get(), STALL_MS);
        }
        if (auto out = put_out(answer->first); !out) return out;

        for (std::uint64_t k = 1; k < chunks; ++k) {
            const int fd = channels[k % channels.size()].get();
            const auto message = read_message(fd, {STALL_MS, false});
            if (!message) return fail(unread(message.error(), false));
            // A further connection says on its own why it carries nothing.
            if (k < channels.size() && static_cast<std::uint8_t>((*message)[0]) == agent::EXTENSION_FAILURE) {
                return fail(refused(*message));
            }
            const auto bytes = parse_piece_bytes(*message);
            if (!bytes || bytes->size() != fetch_chunk(size_, k).length) return fail(garbled());
            if (auto out = put_out(*bytes); !out) return out;
        }
        return nothing_more(channels);
    }

    // Home says nothing after the last chunk; what is there already is
    // looked at, without waiting for more.
    Result<void> nothing_more(const std::vector<UniqueFd>& channels) const {
        std::vector<pollfd> fds;
        for (const UniqueFd& channel : channels) fds.push_back({channel.get(), POLLIN, 0});
        const auto ready = poll_fds(fds.data(), fds.size(), 0);
        if (!ready || *ready == 0) return {};
        for (const pollfd& fd : fds) {
            if (!(fd.revents & POLLIN)) continue;
            char byte;
            const auto got = read_some(fd.fd, &byte, 1);
            if (got && *got > 0) return fail(AppError::message("Nach der Ablage '" + name_ + "' kam über " +
                                                               AGENT_SOCKET_VARIABLE +
                                                               " noch mehr; die Antwort ist unverständlich."));
        }
        return {};
    }

private:
    const std::string& socket_;
    const std::string& name_;
    std::uint64_t size_ = 0;
    std::uint64_t written_ = 0;
};

}  // namespace

Result<void> fetch_home(const std::string& socket, const std::string& name) { return Fetch(socket, name).run(); }
