// Raw keyboard; see Cli_keyboard.h.
#include "Cli_keyboard.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Shared by all instances, so keep one RawKeyboard at a time: a second would save the raw mode as
// the original.
termios g_saved{};

} // namespace

RawKeyboard::RawKeyboard(bool keep_signals) {
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &g_saved) != 0) {
        return;
    }
    termios raw = g_saved;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    if (!keep_signals) {
        raw.c_lflag &= static_cast<tcflag_t>(~ISIG);
    }
    // With both zero, read() returns at once; the waiting is left to poll().
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
}

RawKeyboard::~RawKeyboard() {
    if (active_) {
        tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    }
}

int RawKeyboard::ReadKey(int timeout_ms) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // A negative timeout would make poll() wait without end, so it counts as 0.
    const int ready = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    if (ready <= 0) {
        return -1;
    }
    unsigned char c = 0;
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    // -2 means the input has ended, -1 that no key came.
    if (n == 0 || (n < 0 && (p.revents & POLLHUP) != 0)) {
        return -2;
    }
    return n == 1 ? c : -1;
}
