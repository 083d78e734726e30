// On a host between the user and a further one (local -> A -> B), the
// receiver on A is the agent that A's ssh client forwards to B. A push
// from B belongs to the machine the user sits at, so it goes on through
// the channel that the session of that ssh client has itself: the agent
// socket in its environment, when it runs inside an ssh session.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "unique_fd.hpp"

// The agent socket of the session the peer process runs in, or empty when
// it runs in none (the user sits here), or when its environment cannot be
// read. Sockets of this receiver's own folder are never onward.
[[nodiscard]] std::string onward_channel(pid_t peer, const std::string& own_folder);

// The channel connected, non-blocking, or nothing when there is no channel
// further: the socket or its folder is not the user's own (a stale path
// whose folder another account made again), the connect fails or would
// wait (a backlog nobody takes from), or another uid serves it.
[[nodiscard]] std::optional<UniqueFd> connect_onward(const std::string& path);
// The one answer to a push that `in` holds, without its length, in
// `message`; that stays empty while it is not all there. False when it
// cannot be an answer to a push, or more than one came.
[[nodiscard]] bool whole_answer(const std::string& in, std::string& message);
