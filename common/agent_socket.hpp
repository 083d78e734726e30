// The ssh session's agent socket, as the programs on a remote host reach
// home through it: the push of vellterm and the fetch of vellfetch.
#pragma once

#include <string>

#include "app_error.hpp"
#include "sys.hpp"

inline constexpr char AGENT_SOCKET_VARIABLE[] = "SSH_AUTH_SOCK";
// The channel opens on the way, one hop at a time: a socket whose backlog
// stays full this long is no receiver that will answer in time either.
inline constexpr int AGENT_CONNECT_TIMEOUT_MS = 10000;

// The variable's value, or nothing when it is unset or empty.
[[nodiscard]] const char* session_variable(const char* name);

// What a line says was not done, and the start of the line for a failed
// talk with the socket, so that each program keeps its own words.
struct AgentSocketWords {
    std::string not_done;    // "die Ablage 'x' wurde nicht gesendet"
    std::string io_context;  // "Die Ablage 'x' konnte nicht über SSH_AUTH_SOCK (...) gesendet werden"
};

// A connection to the agent socket at `path`, served by the own uid, as
// sshd serves a session's. A backlog that stays full and another uid are
// said in a line; any other failed connect (no socket, nobody listening)
// is left to the caller as the inner error, since for vellterm that is no
// channel at all.
[[nodiscard]] Result<SysResult<UniqueFd>> connect_agent_socket(const std::string& path, const AgentSocketWords& words);

// sshd takes the connection and then finds that the ssh client has no
// agent to open the channel to: the connection ends, or is reset.
[[nodiscard]] bool channel_cut_off(const OsError& error);
