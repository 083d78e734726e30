// The floor the benchmark measures against: only the steps a copy must take
// (all of the input in memory, then a fresh temporary file written, flushed
// and renamed over the target) and a paste must take (open, move the bytes),
// each done the fastest way found, with no checks, messages or frame.
// Usage: vellfloor copy TARGET < input
//        vellfloor paste SLOT > output
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// More than any benchmark input: with nothing reserved, an unused tail
// costs nothing, and the buffer never has to move or grow.
constexpr std::size_t PIPE_RESERVE = std::size_t{64} << 30;

int fail(const char* what) {
    const std::string line = std::string("vellfloor: ") + what + " failed\n";
    static_cast<void>(::write(2, line.data(), line.size()));
    return 1;
}

int copy(const std::string& target) {
    struct stat in {};
    if (::fstat(0, &in) != 0) return fail("fstat");
    const bool sized = S_ISREG(in.st_mode);
    // A known size gets exactly that (plus one byte, to see the end);
    // otherwise one reservation large enough for any input.
    std::size_t capacity = sized ? static_cast<std::size_t>(in.st_size) + 1 : PIPE_RESERVE;
    capacity = (capacity + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void* mapping = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) return fail("mmap");
    char* buffer = static_cast<char*>(mapping);
    if (capacity >= 4 * HUGE_PAGE) ::madvise(buffer, capacity, MADV_HUGEPAGE);
    if (S_ISFIFO(in.st_mode)) ::fcntl(0, F_SETPIPE_SZ, 1 << 20);

    std::size_t size = 0;
    for (;;) {
        const std::size_t room = std::min<std::size_t>(capacity - size, 0x7ffff000);
        if (room == 0) return fail("input too large");
        const ssize_t got = ::read(0, buffer + size, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail("read");
        if (got == 0) break;
        size += static_cast<std::size_t>(got);
    }

    const std::string temp = target + ".floor-" + std::to_string(::getpid());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return fail("open");
    for (std::size_t done = 0; done < size;) {
        const ssize_t put = ::write(fd, buffer + done, size - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return fail("write");
        done += static_cast<std::size_t>(put);
    }
    if (::fdatasync(fd) != 0) return fail("fdatasync");
    if (::rename(temp.c_str(), target.c_str()) != 0) return fail("rename");
    ::close(fd);
    return 0;
}

// The kernel's fastest path for each kind of output, whatever it is:
// copy_file_range into a file, splice into a pipe, sendfile elsewhere.
int paste(const std::string& slot) {
    const int fd = ::open(slot.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open");
    struct stat out {};
    if (::fstat(1, &out) != 0) return fail("fstat");
    for (;;) {
        ssize_t moved;
        if (S_ISREG(out.st_mode)) {
            moved = ::copy_file_range(fd, nullptr, 1, nullptr, std::size_t{1} << 30, 0);
        } else if (S_ISFIFO(out.st_mode)) {
            moved = ::splice(fd, nullptr, 1, nullptr, std::size_t{1} << 30, 0);
        } else {
            moved = ::sendfile(1, fd, nullptr, std::size_t{1} << 30);
        }
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0) return fail("transfer");
        if (moved == 0) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return fail("usage: vellfloor copy TARGET | paste SLOT;");
    const std::string mode = argv[1];
    if (mode == "copy") return copy(argv[2]);
    if (mode == "paste") return paste(argv[2]);
    return fail("usage: vellfloor copy TARGET | paste SLOT;");
}
