/*
 * Asks for a password on the terminal with echo off. The constructor picks the descriptors, saves
 * the terminal's settings and hides the typing; ask() then reads one line, and restore() or the
 * destructor puts the settings back. An object that found no usable terminal keeps in_ at -1,
 * which makes ok() false and ask() fail.
 */
#include "cli/prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace cli {

namespace {

void writeAll(int fd, const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        // A write may take only part of the text, so the loop goes on with the rest; on an error
        // it gives up silently.
        const ssize_t n = write(fd, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace

HiddenInput::HiddenInput(bool terminalOnly) {
    // The terminal itself, so that a password never comes from a pipe by
    // mistake; standard input and error when there is no such device.
    const int tty = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty >= 0) {
        in_ = out_ = tty;
        ownFd_ = true;
    } else if (!terminalOnly && isatty(STDIN_FILENO)) {
        in_ = STDIN_FILENO;
        out_ = STDERR_FILENO;
    } else {
        return;
    }
    // Without the saved settings nothing could be restored later, so the object gives up the
    // terminal here.
    if (tcgetattr(in_, &saved_) != 0) {
        if (ownFd_) close(in_);
        in_ = out_ = -1;
        return;
    }
    termios hidden = saved_;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    // Line mode lets the terminal itself handle the erase key, so ask() receives the line as
    // corrected.
    hidden.c_lflag |= ICANON;
    changed_ = tcsetattr(in_, TCSAFLUSH, &hidden) == 0;
}

HiddenInput::~HiddenInput() {
    // Must come before the descriptor is closed, since restoring works through it.
    restore();
    if (ownFd_ && in_ >= 0) close(in_);
}

void HiddenInput::restore() {
    if (changed_ && in_ >= 0) tcsetattr(in_, TCSAFLUSH, &saved_);
}

int HiddenInput::ask(const char* prompt, std::string* line, std::string* error) {
    if (in_ < 0) {
        *error = "no terminal to ask the password on";
        return 0;
    }
    writeAll(out_, prompt);
    std::string read;
    bool ended = false;
    bool tooLong = false;
    for (;;) {
        char c = 0;
        // One byte at a time, so nothing after the line end is taken from the input.
        const ssize_t n = ::read(in_, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        // Read on to the line's end, so that nothing of it is left for the shell.
        if (read.size() < kMaxPasswordBytes) read += c;
        else tooLong = true;
    }
    writeAll(out_, "\n");
    if (!read.empty() && read.back() == '\r') read.pop_back();
    if (tooLong) {
        *error = "the password typed is longer than " + std::to_string(kMaxPasswordBytes) +
                 " bytes";
        return 0;
    }
    // A bare Enter is an answer: it returns 1 with an empty *line. Only an end with nothing typed
    // is refused here.
    if (!ended && read.empty()) {
        *error = "no password typed (end of input)";
        return 0;
    }
    *line = read;
    return 1;
}

}  // namespace cli
