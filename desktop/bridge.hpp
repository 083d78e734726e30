// Joins the desktop clipboard and one slot until a stop signal or a
// failure of the watch.
#pragma once

#include <string>

#include "app_error.hpp"
#include "desktop_clipboard.hpp"

struct BridgeSetup {
    DisplayKind display;
    std::string runtime_dir;
    std::string store_dir;
    std::string slot_name;
};

[[nodiscard]] Result<void> run_bridge(const BridgeSetup& setup);
