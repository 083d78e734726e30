#include "message_reader.hpp"

#include <cerrno>
#include <cstddef>

#include "agent_socket.hpp"
#include "agent_wire.hpp"
#include "sys.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// In the program's image rather than on the heap: a fetch of a few bytes
// maps nothing more, and one of gigabytes holds no more than this.
char buffer[agent::LENGTH_BYTES + agent::MAX_MESSAGE];

// Fills buffer[from, to) exactly: reading no further than the message
// leaves the next one in the kernel, whose buffers and the channels'
// windows keep the other connections moving meanwhile.
std::expected<void, ReadFailure> fill(int fd, std::size_t from, std::size_t to, ReadBound bound,
                                      Clock::time_point deadline) {
    while (from < to) {
        if (bound.in_all) {
            // Rounded up, so that the wait never ends before its bound; 0
            // would mean no bound at all to the kernel.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::unexpected(ReadFailure{ReadFailure::TimedOut});
            limit_receive_wait(fd, static_cast<int>(left));
        }
        const auto got = read_some(fd, buffer + from, to - from);
        if (!got) {
            if (got.error().is(EAGAIN)) return std::unexpected(ReadFailure{ReadFailure::TimedOut});
            if (channel_cut_off(got.error())) return std::unexpected(ReadFailure{ReadFailure::Ended});
            return std::unexpected(ReadFailure{ReadFailure::Failed, got.error()});
        }
        if (*got == 0) return std::unexpected(ReadFailure{ReadFailure::Ended});
        from += *got;
    }
    return {};
}

}  // namespace

// Once for the connection rather than before each read: a large fetch
// makes two reads a message and no more.
void bound_stall(int fd, int milliseconds) { limit_receive_wait(fd, milliseconds); }

std::expected<std::string_view, ReadFailure> read_message(int fd, ReadBound bound) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(bound.milliseconds);
    if (auto head = fill(fd, 0, agent::LENGTH_BYTES, bound, deadline); !head) return std::unexpected(head.error());
    const std::uint32_t length = announced_length(std::string_view(buffer, agent::LENGTH_BYTES));
    if (length == 0 || length > agent::MAX_MESSAGE) return std::unexpected(ReadFailure{ReadFailure::TooLong});
    if (auto body = fill(fd, agent::LENGTH_BYTES, agent::LENGTH_BYTES + length, bound, deadline); !body) {
        return std::unexpected(body.error());
    }
    return std::string_view(buffer + agent::LENGTH_BYTES, length);
}
