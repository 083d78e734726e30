// On a host between the user and a further one (local -> A -> B), the
// receiver on A is the agent that A's ssh client forwards to B. A push
// from B belongs to the machine the user sits at, so it goes on through
// the channel that the session of that ssh client has itself: the agent
// socket in its environment, when it runs inside an ssh session.
#pragma once

#include <sys/types.h>

#include <string>

// The agent socket of the session the peer process runs in, or empty when
// it runs in none (the user sits here), or when its environment cannot be
// read. Sockets of this receiver's own folder are never onward.
[[nodiscard]] std::string onward_channel(pid_t peer, const std::string& own_folder);
