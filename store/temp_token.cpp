#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "slot_replace.hpp"
#include "sys.hpp"

namespace {

__extension__ using u128 = unsigned __int128;

template <class Unsigned>
std::string lower_hex(Unsigned value) {
    char digits[40];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    } while (value != 0);
    std::string out;
    while (count > 0) out += digits[--count];
    return out;
}

bool read_random(unsigned char (&bytes)[TEMP_TOKEN_BYTES]) {
    auto source = open_path("/dev/urandom", O_RDONLY);
    if (!source) return false;
    std::size_t filled = 0;
    while (filled < TEMP_TOKEN_BYTES) {
        const auto got = read_some(source->get(), bytes + filled, TEMP_TOKEN_BYTES - filled);
        if (!got || *got == 0) return false;
        filled += *got;
    }
    return true;
}

std::string fallback_token() {
    struct timespec now {};
    u128 nanoseconds = 0;
    if (::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec >= 0) {
        nanoseconds = static_cast<u128>(now.tv_sec) * 1000000000u + static_cast<u128>(now.tv_nsec);
    }
    return lower_hex(static_cast<std::uint32_t>(::getpid())) + '-' + lower_hex(nanoseconds);
}

}  // namespace

std::string new_temp_token() {
    unsigned char bytes[TEMP_TOKEN_BYTES];
    if (!read_random(bytes)) return fallback_token();
    std::string token;
    for (const unsigned char byte : bytes) {
        token += "0123456789abcdef"[byte >> 4];
        token += "0123456789abcdef"[byte & 0xF];
    }
    return token;
}
