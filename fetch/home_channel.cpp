/*
 * Takes the agent socket's path from the session's variables, connects to it, and words the lines
 * that say there is no way home. home_socket comes first and only yields the path; connect_home
 * then tries it, and reading_not_allowed serves once an agent has answered.
 */
#include "home_channel.hpp"

#include "visible_text.hpp"

namespace {

std::string named_socket(const std::string& socket) {
    return std::string(AGENT_SOCKET_VARIABLE) + " (" + visible_text(socket) + ")";
}

}  // namespace

Result<std::string> home_socket() {
    // Asked before the agent variable: outside ssh that one may name a local agent, which leads
    // nowhere else.
    if (session_variable("SSH_CONNECTION") == nullptr) {
        return fail(AppError::message(std::string(NO_READING_CHANNEL) +
                                      "diese Sitzung kam nicht über ssh (SSH_CONNECTION ist nicht gesetzt)."));
    }
    const char* socket = session_variable(AGENT_SOCKET_VARIABLE);
    if (socket == nullptr) {
        return fail(AppError::message(std::string(NO_READING_CHANNEL) +
                                      "ssh hat dieser Sitzung keinen Agenten weitergeleitet (" +
                                      AGENT_SOCKET_VARIABLE + " ist nicht gesetzt)."));
    }
    return std::string(socket);
}

Result<UniqueFd> connect_home(const std::string& socket, const AgentSocketWords& words) {
    // Two layers of failure: the outer error passes on as it came, the inner one is a system error
    // that gets its line below.
    auto connected = connect_agent_socket(socket, words);
    if (!connected) return fail(std::move(connected.error()));
    // Gone, or nobody listening: a stale SSH_AUTH_SOCK, as in an old tmux
    // pane, leads nowhere.
    if (!*connected) {
        return fail(AppError::io(std::string(NO_READING_CHANNEL) + "der Socket aus " + named_socket(socket) +
                                     " ist nicht erreichbar",
                                 connected->error()));
    }
    return std::move(**connected);
}

AppError reading_not_allowed(const std::string& socket) {
    return AppError::message(std::string(NO_READING_CHANNEL) + "der Agent hinter " + named_socket(socket) +
                             " lässt nicht lesen; für diesen Rechner ist zu Hause kein Lesekanal eingerichtet.");
}
