// The password asked on the terminal, never echoed: for a technician who
// gave neither --password-file nor QUELVARD_PASSWORD, so that the password
// never has to be typed where the shell's history keeps it.
#pragma once

#include <termios.h>

#include <string>

namespace cli {

// The terminal with its echo turned off for as long as this lives. The
// settings it found come back on destruction, or from restore() (which a
// signal's handler may call from another thread: it only calls tcsetattr).
class HiddenInput {
public:
    // terminalOnly: /dev/tty or nothing, never standard input (which
    // holds the device list).
    explicit HiddenInput(bool terminalOnly = false);
    ~HiddenInput();
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

    bool ok() const { return in_ >= 0; }
    // Writes the prompt, reads one line (at most kMaxPasswordBytes, its
    // line end dropped) and ends the line the user could not see ended.
    // 1 and *line when one was read; 0 and *error otherwise (end of input,
    // a line too long, a read that failed).
    int ask(const char* prompt, std::string* line, std::string* error);
    void restore();

private:
    int in_ = -1;
    int out_ = -1;
    bool ownFd_ = false;  // /dev/tty opened here, not standard input
    bool changed_ = false;
    termios saved_{};
};

inline constexpr std::size_t kMaxPasswordBytes = 256;
inline constexpr const char* kPasswordPrompt = "Password for root (empty: the factory password): ";

}  // namespace cli
