#include "listen_sockets.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "push_limits.hpp"
#include "sys.hpp"

namespace {

constexpr int FIRST_PASSED_FD = 3;
constexpr int MAX_PASSED_FDS = 4;

// What a socket does follows from the name it is bound to, exactly: a
// name the receiver does not know serves as `push` does, never reads.
Listener listener_for(UniqueFd fd, std::string_view name, std::string path) {
    const bool relays = name == RELAY_SOCKET || name == READING_RELAY_SOCKET;
    const bool reads = name == READING_SOCKET || name == READING_RELAY_SOCKET;
    return {std::move(fd), relays, reads, std::move(path)};
}

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// sd_listen_fds(3): the descriptors from 3 on, for the process that
// LISTEN_PID names. The variables go, so that no child takes them for its
// own. Which socket relays or reads is told by the name it is bound to.
Result<std::vector<Listener>> passed_sockets() {
    std::vector<Listener> passed;
    const std::string pid = environment("LISTEN_PID");
    const std::string count = environment("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (pid != std::to_string(::getpid()) || count.empty()) return passed;
    int fds = 0;
    for (int n = 1; n <= MAX_PASSED_FDS; ++n) {
        if (count == std::to_string(n)) fds = n;
    }
    for (int i = 0; i < fds; ++i) {
        UniqueFd fd(FIRST_PASSED_FD + i);
        auto path = bound_path(fd.get());
        if (!path) return fail(AppError::io("Ein vom Dienstverwalter übergebener Socket ist unbrauchbar", path.error()));
        if (const auto error = set_nonblocking(fd.get())) {
            return fail(AppError::io("Der übergebene Socket " + *path + " ist unbrauchbar", *error));
        }
        const std::string_view name = std::string_view(*path).substr(path->rfind('/') + 1);
        passed.push_back(listener_for(std::move(fd), name, {}));
    }
    return passed;
}

Result<void> prepare_folder(const std::string& folder) {
    // A folder that already exists is accepted here and has to pass the checks below.
    if (const auto error = make_directory(folder, 0700); error && !error->is(EEXIST)) {
        return fail(AppError::io("Der Ordner " + folder + " konnte nicht erstellt werden", *error));
    }
    // The entry itself is examined, so a symbolic link to a directory is refused too.
    const auto status = lstat_path(folder);
    if (!status) return fail(AppError::io("Der Ordner " + folder + " konnte nicht geprüft werden", status.error()));
    if (!S_ISDIR(status->st_mode) || status->st_uid != real_user_id()) {
        return fail(AppError::message(folder + " ist kein Verzeichnis der aktuellen Benutzer-ID " +
                                      std::to_string(real_user_id()) + "; aus Sicherheitsgründen wird es nicht verwendet."));
    }
    // A folder from before may have a wider mode, and the umask can narrow that of a new one.
    if (const auto error = change_mode(folder, 0700)) {
        return fail(AppError::io("Berechtigungen von " + folder + " konnten nicht auf 0700 gesetzt werden", *error));
    }
    return {};
}

// A socket left by a receiver that did not end cleanly is removed; one
// that still answers belongs to a receiver that runs.
Result<UniqueFd> bind_socket(const std::string& path) {
    if (const auto status = lstat_path(path)) {
        if (!S_ISSOCK(status->st_mode)) {
            return fail(AppError::message(path + " ist kein Socket; aus Sicherheitsgründen wird es nicht ersetzt."));
        }
        // A backlog that is full still has a receiver behind it.
        if (const auto probe = connect_unix(path, 0); probe || probe.error().is(EAGAIN)) {
            return fail(AppError::message("Unter " + path + " nimmt bereits ein Empfänger Ablagen an."));
        }
        unlink_path(path);
    }
    auto fd = listen_unix(path, LISTEN_BACKLOG);
    if (!fd) return fail(AppError::io("Der Socket " + path + " konnte nicht eingerichtet werden", fd.error()));
    if (const auto error = set_nonblocking(fd->get())) {
        return fail(AppError::io("Der Socket " + path + " konnte nicht eingerichtet werden", *error));
    }
    return std::move(*fd);
}

}  // namespace

ListenSockets::~ListenSockets() {
    // Moving the object empties its vector, so a moved-from one unlinks nothing.
    for (const Listener& listener : listeners_) {
        if (!listener.path.empty()) unlink_path(listener.path);
    }
}

Result<ListenSockets> ListenSockets::open(const std::string& runtime_dir) {
    ListenSockets sockets;
    sockets.folder_ = runtime_dir + '/' + RECEIVER_DIR_NAME;
    auto passed = passed_sockets();
    if (!passed) return fail(std::move(passed.error()));
    if (!passed->empty()) {
        sockets.listeners_ = std::move(*passed);
        return sockets;
    }
    if (auto prepared = prepare_folder(sockets.folder_); !prepared) return fail(std::move(prepared.error()));
    for (const char* name : {KEYLESS_SOCKET, RELAY_SOCKET, READING_SOCKET, READING_RELAY_SOCKET}) {
        const std::string path = sockets.folder_ + '/' + name;
        auto fd = bind_socket(path);
        if (!fd) return fail(std::move(fd.error()));
        sockets.listeners_.push_back(listener_for(std::move(*fd), name, path));
    }
    return sockets;
}
