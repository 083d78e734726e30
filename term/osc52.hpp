// The escape sequence that sets a terminal's clipboard, and the wrapping
// GNU screen needs to pass it on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The largest slot sent: its whole sequence stays within 100,000 bytes,
// the bound the terminals' own OSC 52 users have kept to for years (see
// vellterm(1) for the measured limits of xterm and tmux).
inline constexpr std::size_t MAX_TERMINAL_TEXT = 74991;
// GNU screen keeps at most this much of one string sequence.
inline constexpr std::size_t SCREEN_STRING_MAX = 767;

// ESC ] 52 ; c ; <base64> ESC backslash, for the clipboard selection.
[[nodiscard]] std::string clipboard_sequence(std::string_view text);
// The sequence cut into DCS strings that screen writes out unchanged.
[[nodiscard]] std::string screen_wrapped(std::string_view sequence);
