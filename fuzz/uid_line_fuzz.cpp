// Whole status-file contents into the uid-line parser.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "store_location.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    const auto uid = uid_from_status(content);
    if (uid) {
        // A result needs valid text with a user-id line at a line start.
        if (!is_valid_utf8(content)) std::abort();
        if (!content.starts_with("Uid:") && content.find("\nUid:") == std::string_view::npos) std::abort();
        // Writing the value back as a line of its own gives the same value.
        if (uid_from_status("Uid:\t" + std::to_string(*uid) + "\n") != *uid) std::abort();
    } else if (uid.error().kind != ErrorKind::Message) {
        std::abort();
    }
    return 0;
}
