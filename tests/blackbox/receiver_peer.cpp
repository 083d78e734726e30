#include "receiver_peer.hpp"

#include <cstdlib>

namespace bb {
namespace {

// Run as the peer process: the test binary again, with only this in its
// environment, connects the socket it inherited and lives until its
// standard input ends, so that the receiver finds it when it looks.
const bool PEER_PROCESS = [] {
    const char* path = std::getenv("VELL_TEST_PEER_CONNECT");
    if (path == nullptr) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const char done = ::connect(3, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 'c' : 'x';
    static_cast<void>(::write(1, &done, 1));
    char ignored;
    while (::read(0, &ignored, 1) > 0) {
    }
    ::_exit(0);
}();

}  // namespace

pid_t spawn_receiver(const std::string& runtime, const std::string& log, const std::vector<std::string>& extra,
                     const std::function<void()>& setup) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + runtime};
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp = exec_vector(env);
    const std::string program = program_file(VELLCOPY_RECEIVER_BIN);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (setup) setup();
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ::dup2(err, 2);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    return pid;
}

bool listens(const std::string& runtime) {
    for (const char* name : {"push", "agent", "fetch", "fetch-agent"}) {
        if (!exists(runtime + "/vellcopy-receiver/" + name)) return false;
    }
    return true;
}

}  // namespace bb
