// Interactive programs on a real terminal: a private tmux server runs them,
// send-keys types, capture-pane reads the screen.
#pragma once

#include <string>

namespace bb {

std::string shell_quote(const std::string& text);
// Runs a shell command and returns what it printed on standard output.
std::string output_of(const std::string& command);
// Text as an OSC 52 sequence carries it.
std::string base64(const std::string& bytes);

class Terminal {
public:
    // Starts `command` in a detached session on the server at `socket`.
    Terminal(const std::string& socket, const std::string& command, const std::string& config = "/dev/null");
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // tmux's own words after the socket, such as "send-keys -l hi".
    std::string tmux(const std::string& words) const;
    // Each argument a key name for send-keys ("C-x", "Enter") or literal text.
    void keys(const std::string& names) const;
    void text(const std::string& literal) const;
    std::string screen() const;
    // The screen once it holds `expected`, or after a few seconds.
    std::string wait_for(const std::string& expected) const;

private:
    std::string prefix_;
};

}  // namespace bb
