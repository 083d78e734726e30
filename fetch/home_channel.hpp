// The way home from an ssh session: the agent socket that ssh forwarded,
// when the session has one. Each line that says there is none begins
// with NO_READING_CHANNEL, and no other line does: the recipes go on
// with the slots of this host when they see it.
#pragma once

#include <string>

#include "agent_socket.hpp"
#include "app_error.hpp"

inline constexpr char NO_READING_CHANNEL[] = "Kein Lesekanal nach Hause: ";

// The socket SSH_AUTH_SOCK names inside an ssh session; no system call.
[[nodiscard]] Result<std::string> home_socket();
// The first connection to it, bounded and served by the own uid.
[[nodiscard]] Result<UniqueFd> connect_home(const std::string& socket, const AgentSocketWords& words);
// The line for an agent that answers a fetch as a request it does not know.
[[nodiscard]] AppError reading_not_allowed(const std::string& socket);
