// Inside tmux the clipboard goes through tmux itself: `tmux load-buffer -w`
// forwards it to the terminal tmux's client runs in, under tmux's own
// settings, where an escape sequence from a pane would be dropped.
#pragma once

#include <string>
#include <string_view>

#include "app_error.hpp"

[[nodiscard]] Result<void> hand_to_tmux(std::string_view text, const std::string& name);
