// The receiver's sockets, in a folder of their own beside the store:
// `push` answers agent requests as an agent without keys, `agent` passes
// them on to the user's own agent. Either takes pushes. `fetch` and
// `fetch-agent` are the same, and also let the slots be read: they are
// forwarded only to the hosts the user trusts with that.
#pragma once

#include <string>
#include <vector>

#include "app_error.hpp"
#include "unique_fd.hpp"

inline constexpr const char RECEIVER_DIR_NAME[] = "vellcopy-receiver";
inline constexpr const char KEYLESS_SOCKET[] = "push";
inline constexpr const char RELAY_SOCKET[] = "agent";
inline constexpr const char READING_SOCKET[] = "fetch";
inline constexpr const char READING_RELAY_SOCKET[] = "fetch-agent";

struct Listener {
    UniqueFd fd;
    bool relays = false;
    bool reads = false;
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
