#include "push_limits.hpp"

#include <algorithm>

Clock::duration push_time_limit(std::uint64_t size) {
    return std::chrono::minutes(1) + std::chrono::seconds(size >> 20);
}

Clock::time_point wait_deadline(Wait wait, const WaitTimes& times) {
    switch (wait) {
        case Wait::Request: return std::min(times.since + REQUEST_WAIT, times.limit);
        case Wait::Rest: return times.since + RELAY_IDLE_LIMIT;
        case Wait::Answer: return std::min(times.last + IDLE_LIMIT, times.limit);
        case Wait::Agent: return times.last + RELAY_IDLE_LIMIT;
        case Wait::Onward: return times.since + ONWARD_ANSWER_WAIT;
        case Wait::Push: return std::min(times.last + IDLE_LIMIT, times.limit);
    }
    return times.since;
}

std::string crowded_refusal() {
    return "Der Empfänger bedient schon " + std::to_string(MAX_SESSIONS) +
           " Verbindungen; versuchen Sie es gleich noch einmal.";
}

std::optional<std::string> refuse_push_size(const std::string& name, std::uint64_t size, std::uint64_t held) {
    if (size > MAX_HELD_BYTES) {
        return "Die Ablage '" + name + "' ist mit " + std::to_string(size) +
               " Bytes größer, als der Empfänger annimmt (höchstens " + std::to_string(MAX_HELD_BYTES) + " Bytes).";
    }
    if (size > MAX_HELD_BYTES - held) {
        return "Der Empfänger nimmt gerade andere Ablagen mit " + std::to_string(held) +
               " Bytes an; für die Ablage '" + name + "' mit " + std::to_string(size) +
               " Bytes ist erst danach Platz (höchstens " + std::to_string(MAX_HELD_BYTES) + " Bytes zugleich).";
    }
    return std::nullopt;
}
