/*
 * Hands the span's pointer and length to poll_fds, timeout unchanged.
 */
#include "wait.hpp"

SysResult<int> wait_for(std::span<pollfd> fds, int timeout_ms) { return poll_fds(fds.data(), fds.size(), timeout_ms); }
