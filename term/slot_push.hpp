// From a shell reached with ssh, a slot goes home through the session's
// agent channel: the local receiver, forwarded as the agent, stores it.
// Without that channel vellterm goes on to the terminal as before.
#pragma once

#include <string>

#include "app_error.hpp"
#include "slot_open.hpp"

// Where a push went. OnTheWay: a host between here and home took it,
// as it has no channel further home; `host` names that host.
struct PushOutcome {
    enum Where { Home, OnTheWay, NoReceiver } where;
    std::string host{};
};

// Only inside an ssh session with an agent channel: no system call at all
// otherwise.
[[nodiscard]] bool push_channel_offered();
// Stores the open slot as the slot of the same name at home. NoReceiver
// when the agent at the other end is an ordinary one (or there is no
// socket to connect to): nothing was sent, and the slot is as it was
// opened.
[[nodiscard]] Result<PushOutcome> push_home(const OpenSlot& slot, const std::string& name);
// The line that says so when a push landed on the way.
[[nodiscard]] std::string landed_on_the_way(const std::string& name, const std::string& host);
