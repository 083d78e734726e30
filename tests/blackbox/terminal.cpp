/*
 * Drives a tmux server through shell commands and reads back what they print. Each Terminal call
 * runs a new tmux client with the prefix fixed at construction, so the session's state lives in
 * the server. Error output is dropped, so a failed command can look like an empty screen.
 */
#include "terminal.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bb {

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
        ::pclose(pipe);
    }
    return out;
}

std::string base64(const std::string& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            group = group << 8 | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0);
        }
        // One byte left fills two characters, two fill three; the rest is padding: "a" gives YQ==.
        for (std::size_t k = 0; k < 4; ++k) out += k <= bytes.size() - i ? alphabet[group >> (18 - 6 * k) & 63] : '=';
    }
    return out;
}

Terminal::Terminal(const std::string& socket, const std::string& command, const std::string& config)
    : prefix_("tmux -S " + shell_quote(socket) + " -f " + shell_quote(config) + " ") {
    tmux("new-session -d -x 120 -y 20 " + shell_quote(command));
}

Terminal::~Terminal() { tmux("kill-server"); }

std::string Terminal::tmux(const std::string& words) const { return output_of(prefix_ + words + " 2>/dev/null"); }

// Unquoted, so the shell splits the names into separate keys; M-< needs the caller's quotes.
void Terminal::keys(const std::string& names) const { tmux("send-keys " + names); }

void Terminal::text(const std::string& literal) const { tmux("send-keys -l " + shell_quote(literal)); }

std::string Terminal::screen() const { return tmux("capture-pane -p"); }

std::string Terminal::wait_for(const std::string& expected) const {
    std::string shown = screen();
    // After 50 polls the last screen is returned anyway, so callers must search it themselves.
    for (int i = 0; i < 50 && shown.find(expected) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        shown = screen();
    }
    return shown;
}

}  // namespace bb
