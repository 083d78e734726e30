/*
 * Connects to the session's agent socket and hands the channel over only once the uid at its other
 * end is known to match the real uid of this process. Errors come back on two levels: the outer
 * one ends in a line for the user, the inner one is a bare system error.
 */
#include "agent_socket.hpp"

#include <cerrno>
#include <cstdlib>

#include "visible_text.hpp"

const char* session_variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
}

Result<SysResult<UniqueFd>> connect_agent_socket(const std::string& path, const AgentSocketWords& words) {
    const std::string socket = "Der Socket aus " + std::string(AGENT_SOCKET_VARIABLE) + " (" + visible_text(path) + ")";
    // One that stays busy may well be the receiver's, and another user can
    // hold a socket so on purpose: that is said, not passed over.
    auto channel = connect_unix(path, AGENT_CONNECT_TIMEOUT_MS);
    if (!channel && channel.error().is(EAGAIN)) {
        // The division turns the 10000 ms into the 10 s shown; a timeout below 1000 would print 0.
        return fail(AppError::message(socket + " hat innerhalb von " + std::to_string(AGENT_CONNECT_TIMEOUT_MS / 1000) +
                                      " s keine Verbindung angenommen; " + words.not_done + "."));
    }
    // Converts to a successful outer result that holds the failed inner one, so callers must test
    // both.
    if (!channel) return channel;
    const uid_t uid = real_user_id();
    const auto peer = peer_credentials(channel->get());
    if (!peer) return fail(AppError::io(words.io_context, peer.error()));
    if (peer->uid != uid) {
        return fail(AppError::message(socket + " wird von Benutzer-ID " + std::to_string(peer->uid) +
                                      " bedient, nicht von der aktuellen Benutzer-ID " + std::to_string(uid) + "; " +
                                      words.not_done + "."));
    }
    return channel;
}

bool channel_cut_off(const OsError& error) { return error.is(ECONNRESET) || error.is(EPIPE); }
