// From a shell reached with ssh, a slot goes home through the session's
// agent channel: the local receiver, forwarded as the agent, stores it.
// Without that channel vellterm goes on to the terminal as before.
#pragma once

#include <string>

#include "app_error.hpp"
#include "slot_open.hpp"

enum class PushOutcome { Stored, NoReceiver };

// Only inside an ssh session with an agent channel: no system call at all
// otherwise.
[[nodiscard]] bool push_channel_offered();
// Stores the open slot as the slot of the same name at home. NoReceiver
// when the agent at the other end is an ordinary one (or none answers the
// socket at all): nothing was sent, and the slot is as it was opened.
[[nodiscard]] Result<PushOutcome> push_home(const OpenSlot& slot, const std::string& name);
