/*
 * Reads a process's environment from /proc and returns its SSH_AUTH_SOCK, provided SSH_CONNECTION
 * is set as well. An unusable pid, an unreadable or oversized environment and a socket below
 * own_folder all give an empty string.
 */
#include "onward_channel.hpp"

#include <fcntl.h>

#include <string_view>

#include "sys.hpp"

namespace {

// Far beyond any real environment; a larger one is not looked at.
constexpr std::size_t MAX_ENVIRONMENT = 1 << 20;

std::string read_environment(pid_t pid) {
    auto file = open_path("/proc/" + std::to_string(pid) + "/environ", O_RDONLY);
    if (!file) return {};
    std::string content;
    char chunk[16384];
    while (content.size() <= MAX_ENVIRONMENT) {
        const auto got = read_some(file->get(), chunk, sizeof chunk);
        if (!got) return {};
        if (*got == 0) return content;
        content.append(chunk, *got);
    }
    return {};
}

std::string_view variable(std::string_view environment, std::string_view name) {
    while (!environment.empty()) {
        const std::string_view entry = environment.substr(0, environment.find('\0'));
        // The last entry may lack its NUL, so the step is capped at what is left.
        environment.remove_prefix(std::min(environment.size(), entry.size() + 1));
        // The '=' must follow directly: SSH_AUTH_SOCKET=x is no match for SSH_AUTH_SOCK. The
        // length test keeps that index inside the entry.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            return entry.substr(name.size() + 1);
        }
    }
    return {};
}

}  // namespace

std::string onward_channel(pid_t peer, const std::string& own_folder) {
    if (peer <= 0) return {};
    const std::string environment = read_environment(peer);
    if (variable(environment, "SSH_CONNECTION").empty()) return {};
    const std::string socket(variable(environment, "SSH_AUTH_SOCK"));
    if (socket.empty() || socket.starts_with(own_folder + '/')) return {};
    return socket;
}
