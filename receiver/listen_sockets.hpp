// The receiver's two sockets, in a folder of their own beside the store:
// `push` answers agent requests as an agent without keys, `agent` passes
// them on to the user's own agent. Either takes pushes.
#pragma once

#include <string>
#include <vector>

#include "app_error.hpp"
#include "unique_fd.hpp"

inline constexpr const char RECEIVER_DIR_NAME[] = "vellcopy-receiver";
inline constexpr const char KEYLESS_SOCKET[] = "push";
inline constexpr const char RELAY_SOCKET[] = "agent";

struct Listener {
    UniqueFd fd;
    bool relays = false;
    std::string path;  // bound here: removed again at the end
};

class ListenSockets {
public:
    ListenSockets() = default;
    ListenSockets(ListenSockets&&) = default;
    ListenSockets& operator=(ListenSockets&&) = default;
    ~ListenSockets();

    // The sockets the service manager passed (socket activation), or else
    // those bound here, in <runtime dir>/vellcopy-receiver.
    [[nodiscard]] static Result<ListenSockets> open(const std::string& runtime_dir);
    std::vector<Listener>& listeners() { return listeners_; }
    const std::string& folder() const { return folder_; }

private:
    std::vector<Listener> listeners_;
    std::string folder_;
};
