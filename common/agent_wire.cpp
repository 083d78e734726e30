#include "agent_wire.hpp"

namespace {

void append_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void append_string(std::string& out, std::string_view text) {
    append_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

std::uint64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (const char byte : bytes) value = value << 8 | static_cast<unsigned char>(byte);
    return value;
}

// Reads the parts of a message in order; any read past its end fails all
// that follow.
class Reader {
public:
    explicit Reader(std::string_view bytes) : rest_(bytes) {}
    std::optional<std::uint64_t> number(std::size_t width) {
        if (rest_.size() < width) return std::nullopt;
        const std::uint64_t value = big_endian(rest_.substr(0, width));
        rest_.remove_prefix(width);
        return value;
    }
    std::optional<std::string_view> string() {
        const auto length = number(4);
        if (!length || *length > rest_.size()) return std::nullopt;
        const std::string_view text = rest_.substr(0, *length);
        rest_.remove_prefix(*length);
        return text;
    }
    bool done() const { return rest_.empty(); }

private:
    std::string_view rest_;
};

}  // namespace

std::string agent_message(std::uint8_t type, std::string_view payload) {
    std::string out;
    append_u32(out, static_cast<std::uint32_t>(payload.size() + 1));
    out += static_cast<char>(type);
    out += payload;
    return out;
}

std::string push_request_message(std::string_view name, std::uint64_t size) {
    std::string payload;
    append_string(payload, agent::PUSH_EXTENSION);
    append_string(payload, name);
    append_u32(payload, static_cast<std::uint32_t>(size >> 32));
    append_u32(payload, static_cast<std::uint32_t>(size));
    return agent_message(agent::EXTENSION, payload);
}

std::string push_refusal_message(std::string_view why) {
    std::string payload;
    append_string(payload, why.substr(0, agent::MAX_PUSH_MESSAGE - 16));
    return agent_message(agent::EXTENSION_FAILURE, payload);
}

std::string push_stored_on_message(std::string_view host) {
    std::string payload;
    append_string(payload, host.substr(0, agent::MAX_PUSH_MESSAGE - 16));
    return agent_message(agent::SUCCESS, payload);
}

std::optional<std::string> parse_push_stored_on(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::SUCCESS) return std::nullopt;
    const auto host = reader.string();
    if (!host || !reader.done()) return std::nullopt;
    return std::string(*host);
}

std::uint32_t announced_length(std::string_view first_four) {
    return static_cast<std::uint32_t>(big_endian(first_four.substr(0, agent::LENGTH_BYTES)));
}

bool is_push_request(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION) return false;
    return reader.string() == agent::PUSH_EXTENSION;
}

std::optional<PushRequest> parse_push_request(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION || reader.string() != agent::PUSH_EXTENSION) return std::nullopt;
    const auto name = reader.string();
    const auto size = reader.number(8);
    if (!name || !size || !reader.done()) return std::nullopt;
    return PushRequest{std::string(*name), *size};
}

std::optional<std::string> parse_push_refusal(std::string_view message) {
    Reader reader(message);
    if (reader.number(1) != agent::EXTENSION_FAILURE) return std::nullopt;
    const auto why = reader.string();
    if (!why || !reader.done()) return std::nullopt;
    return std::string(*why);
}
