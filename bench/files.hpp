// What the benches read back of the files their programs wrote.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

// The whole file; empty when it cannot be opened.
inline std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return bytes;
    char chunk[1 << 16];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) bytes.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}
