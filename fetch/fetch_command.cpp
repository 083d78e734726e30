#include "fetch_command.hpp"

#include "command_line.hpp"
#include "home_channel.hpp"
#include "slot_fetch.hpp"

Result<void> run_fetch() {
    // A refused name makes no connection at all.
    auto name = parse_command_line(FETCH_TOOL_LABEL);
    if (!name) return fail(std::move(name.error()));
    auto socket = home_socket();
    if (!socket) return fail(std::move(socket.error()));
    return fetch_home(*socket, *name);
}
