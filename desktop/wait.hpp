// The one place where the bridge waits for anything. Its loop waits here
// for every descriptor at once; before the loop exists, the few round
// trips of the start-up (the display server's globals, atoms and
// extensions) wait here with a bound, as no other client takes part in
// them yet.
#pragma once

#include <poll.h>

#include <span>

#include "sys.hpp"

[[nodiscard]] SysResult<int> wait_for(std::span<pollfd> fds, int timeout_ms);
