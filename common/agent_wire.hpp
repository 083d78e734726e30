// The push of a slot home rides the ssh agent protocol: each message is a
// 32-bit big-endian length and that many bytes, the first of them its type.
// The push is a vendor extension request, so an ordinary agent at the
// other end answers it with a plain failure, and vellterm knows then that
// no receiver is there.
//
//   request:  EXTENSION, string "push@vellcopy", string name, uint64 size
//   answer:   SUCCESS (send the bytes), or EXTENSION_FAILURE, string why
//   then:     `size` bytes as they are, unframed
//   answer:   SUCCESS (stored), or EXTENSION_FAILURE, string why; or
//             SUCCESS, string host: stored on that host on the way, since
//             it has no channel further home
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace agent {

inline constexpr std::uint8_t FAILURE = 5;
inline constexpr std::uint8_t SUCCESS = 6;
inline constexpr std::uint8_t REQUEST_IDENTITIES = 11;
inline constexpr std::uint8_t IDENTITIES_ANSWER = 12;
inline constexpr std::uint8_t EXTENSION = 27;
inline constexpr std::uint8_t EXTENSION_FAILURE = 28;

inline constexpr std::string_view PUSH_EXTENSION = "push@vellcopy";
inline constexpr std::size_t LENGTH_BYTES = 4;
// OpenSSH's own agent takes no message longer than this.
inline constexpr std::size_t MAX_MESSAGE = 256 * 1024;
// A push request or an answer to one: a name and a line of text fit.
inline constexpr std::size_t MAX_PUSH_MESSAGE = 4096;

}  // namespace agent

struct PushRequest {
    std::string name;
    std::uint64_t size = 0;
};

// A whole message, length included.
[[nodiscard]] std::string agent_message(std::uint8_t type, std::string_view payload = {});
[[nodiscard]] std::string push_request_message(std::string_view name, std::uint64_t size);
// The answer that refuses a push, with the reason as one line of text.
[[nodiscard]] std::string push_refusal_message(std::string_view why);

// The last answer of a push that a host on the way stored itself.
[[nodiscard]] std::string push_stored_on_message(std::string_view host);
// The host in such an answer (without its length); nothing when the
// message is any other answer or malformed.
[[nodiscard]] std::optional<std::string> parse_push_stored_on(std::string_view message);

// The length a message announces in its first four bytes.
[[nodiscard]] std::uint32_t announced_length(std::string_view first_four);
// The name and size of a push, from a message without its length; nothing
// when the message is any other request, or a push that is malformed.
[[nodiscard]] std::optional<PushRequest> parse_push_request(std::string_view message);
// Whether a message (without its length) is a push request at all, well
// formed or not.
[[nodiscard]] bool is_push_request(std::string_view message);
// The reason in an EXTENSION_FAILURE answer (without its length), or
// nothing when it is malformed.
[[nodiscard]] std::optional<std::string> parse_push_refusal(std::string_view message);
