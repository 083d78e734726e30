// The desktop clipboard, through its own tools: wl-clipboard on Wayland,
// xclip on X11.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "app_error.hpp"
#include "unique_fd.hpp"

enum class DisplayKind { Wayland, X11 };

// What a read of the desktop clipboard found.
struct DesktopContent {
    enum class Kind { Text, Secret, Other, Nothing } kind = Kind::Nothing;
    std::string bytes;  // for Text only
};

// Runs `wl-paste --watch`, which prints a line on `notify` for every new
// desktop selection.
[[nodiscard]] Result<pid_t> start_wayland_watch(int notify);
[[nodiscard]] Result<DesktopContent> read_wayland_clipboard();
// Puts the open file's content on the desktop clipboard; the returned
// child serves it until another client takes the clipboard, then ends.
[[nodiscard]] Result<pid_t> offer_on_desktop(DisplayKind display, int content_file, std::string_view type);
