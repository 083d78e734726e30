/*
 * Ties the time a push gets to its size, and turns a push away when it alone, or together with the
 * bytes already held, would pass the cap.
 */
#include "push_limits.hpp"

Clock::duration push_time_limit(std::uint64_t size) {
    // Whole MiB only: 1.5 MiB get 61 seconds.
    return std::chrono::minutes(1) + std::chrono::seconds(size >> 20);
}

std::optional<std::string> refuse_push_size(const std::string& name, std::uint64_t size, std::uint64_t held) {
    if (size > MAX_HELD_BYTES) {
        return "Die Ablage '" + name + "' ist mit " + std::to_string(size) +
               " Bytes größer, als der Empfänger annimmt (höchstens " + std::to_string(MAX_HELD_BYTES) + " Bytes).";
    }
    // Needs held within the cap, or the unsigned difference wraps.
    if (size > MAX_HELD_BYTES - held) {
        return "Der Empfänger nimmt gerade andere Ablagen mit " + std::to_string(held) +
               " Bytes an; für die Ablage '" + name + "' mit " + std::to_string(size) +
               " Bytes ist erst danach Platz (höchstens " + std::to_string(MAX_HELD_BYTES) + " Bytes zugleich).";
    }
    return std::nullopt;
}
