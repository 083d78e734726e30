// Joins the desktop clipboard and one slot until a stop signal, or until
// the desktop or the store watch fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app_error.hpp"
#include "clipboard_protocol.hpp"

struct BridgeSetup {
    std::string runtime_dir;
    std::string store_dir;
    std::string slot_name;
};

// `path_line` goes to the journal once the bridge is ready: which path
// serves, and what it cannot see.
[[nodiscard]] Result<void> run_bridge(const BridgeSetup& setup, std::unique_ptr<ClipboardProtocol> desktop,
                                      std::string_view path_line);
