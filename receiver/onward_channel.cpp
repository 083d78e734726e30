#include "onward_channel.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string_view>

#include "agent_wire.hpp"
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

std::optional<UniqueFd> connect_onward(const std::string& path) {
    const uid_t own = real_user_id();
    const std::size_t slash = path.rfind('/');
    if (!path.starts_with('/') || slash == std::string::npos) return std::nullopt;
    const auto socket = lstat_path(path);
    if (!socket || !S_ISSOCK(socket->st_mode) || socket->st_uid != own) return std::nullopt;
    // A folder that others may write to lets them put another socket there
    // between this look and the connect.
    const auto folder = lstat_path(slash == 0 ? "/" : path.substr(0, slash));
    if (!folder || !S_ISDIR(folder->st_mode) || folder->st_uid != own || (folder->st_mode & 022) != 0) {
        return std::nullopt;
    }
    auto channel = connect_unix(path, 0);
    if (!channel) return std::nullopt;
    // Only to a socket of our own uid, as vellterm does.
    const auto peer = peer_credentials(channel->get());
    if (!peer || peer->uid != own) return std::nullopt;
    return std::move(*channel);
}

bool whole_answer(const std::string& in, std::string& message) {
    message.clear();
    if (in.size() < agent::LENGTH_BYTES) return true;
    const std::uint32_t length = announced_length(in);
    if (length == 0 || length > agent::MAX_PUSH_MESSAGE) return false;
    if (in.size() < agent::LENGTH_BYTES + length) return true;
    if (in.size() > agent::LENGTH_BYTES + length) return false;
    message = in.substr(agent::LENGTH_BYTES);
    return true;
}
