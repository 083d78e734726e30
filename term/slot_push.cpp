#include "slot_push.hpp"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "agent_wire.hpp"
#include "sys.hpp"
#include "visible_text.hpp"

namespace {

constexpr char AGENT_VARIABLE[] = "SSH_AUTH_SOCK";
// The first answer crosses each hop once, and the channel opens on the
// way; the last follows the receiver's flush into its store.
constexpr int ANSWER_TIMEOUT_MS = 10000;
constexpr int STORED_TIMEOUT_MS = 60000;
// A receiver that takes no more of the slot for this long is given up on.
constexpr int SEND_STALL_MS = 30000;
constexpr std::size_t SEND_CHUNK = std::size_t{1} << 30;

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

class Push {
public:
    Push(const std::string& name, std::string socket) : name_(name), socket_(std::move(socket)) {}

    AppError not_sent(const std::string& why) const {
        return AppError::message(why + "; die Ablage '" + name_ + "' wurde nicht gesendet.");
    }
    AppError io(const OsError& error) const {
        return AppError::io("Die Ablage '" + name_ + "' konnte nicht über " + AGENT_VARIABLE + " (" +
                                visible_text(socket_) + ") gesendet werden",
                            error);
    }

    // One whole answer, without its length; the channel ending first is a
    // failure of its own, as a hop whose forward leads nowhere ends it so.
    // The receiver has nothing to wait for when the slot is empty, so its
    // second answer may come in the same read as its first: what follows
    // an answer is kept for the next one.
    Result<std::string> answer(int fd, int timeout_ms) {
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
            pollfd ready{fd, POLLIN, 0};
            const auto polled = poll_fds(&ready, 1, timeout_ms);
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

    // sshd takes the connection and then finds that the ssh client has no
    // agent to open the channel to: the connection ends, or is reset.
    static bool cut_off(const OsError& error) { return error.is(ECONNRESET) || error.is(EPIPE); }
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

private:
    const std::string& name_;
    std::string socket_;
    std::string early_;
};

}  // namespace

bool push_channel_offered() { return environment("SSH_CONNECTION") && environment(AGENT_VARIABLE); }

Result<PushOutcome> push_home(const OpenSlot& slot, const std::string& name) {
    Push push(name, environment(AGENT_VARIABLE));
    // An agent socket nobody answers is no channel at all: the terminal
    // takes the slot as it did before there was a push.
    auto channel = connect_unix(environment(AGENT_VARIABLE), ANSWER_TIMEOUT_MS);
    if (!channel) return PushOutcome::NoReceiver;
    // The slot goes only to a socket of our own uid: sshd makes the
    // agent socket of a session as the user it logged in.
    const uid_t uid = real_user_id();
    const auto peer = peer_credentials(channel->get());
    if (!peer) return fail(push.io(peer.error()));
    if (peer->uid != uid) {
        return fail(push.not_sent("Der Socket aus " + std::string(AGENT_VARIABLE) + " (" +
                                  visible_text(environment(AGENT_VARIABLE)) + ") wird von Benutzer-ID " +
                                  std::to_string(peer->uid) + " bedient, nicht von der aktuellen Benutzer-ID " +
                                  std::to_string(uid)));
    }

    const auto status = fstat_fd(slot.fd.get());
    if (!status) return fail(AppError::io("Die Ablage " + slot.path + " konnte nicht gelesen werden", status.error()));
    if (auto special = refuse_special_file(slot.path, status->st_mode)) return fail(std::move(*special));
    const auto size = static_cast<std::uint64_t>(status->st_size);

    if (const auto error = write_all(channel->get(), push_request_message(name, size))) {
        return fail(Push::cut_off(*error) ? push.ended() : push.io(*error));
    }
    auto ready = push.answer(channel->get(), ANSWER_TIMEOUT_MS);
    if (!ready) return fail(std::move(ready.error()));
    const auto type = static_cast<std::uint8_t>((*ready)[0]);
    // What every agent answers to an extension it does not know.
    if (type == agent::FAILURE && ready->size() == 1) return PushOutcome::NoReceiver;
    if (type == agent::EXTENSION_FAILURE) return fail(push.refused(*ready));
    if (type != agent::SUCCESS || ready->size() != 1) return fail(push.garbled());

    if (auto sent = push.send_slot(slot.fd.get(), channel->get(), slot.path, size); !sent) return fail(sent.error());
    auto stored = push.answer(channel->get(), STORED_TIMEOUT_MS);
    if (!stored) return fail(std::move(stored.error()));
    if (static_cast<std::uint8_t>((*stored)[0]) == agent::EXTENSION_FAILURE) return fail(push.refused(*stored));
    // A host on the way may have stored it itself, having no channel on.
    const bool taken = *stored == std::string(1, static_cast<char>(agent::SUCCESS)) || parse_push_stored_on(*stored);
    if (!taken || !push.all_taken()) return fail(push.garbled());
    return PushOutcome::Stored;
}
