/*
 * Keeps a three-line block (status, bench, prompt) at the bottom of a terminal on standard error
 * and edits the line typed on standard input. start() saves the terminal's settings and has to
 * succeed before draw(), print_above() or read() does anything; stop() puts them back, and the
 * destructor calls it. While drawn_ is set the cursor rests on the prompt line, and each redraw
 * counts its way up from there.
 */
#include "Korvel_console.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char PROMPT[] = "korvel> ";

} // namespace

Console::~Console() {
    stop();
}

bool Console::start() {
    // active_ is tested first, so a second start() returns true without tcgetattr() overwriting
    // saved_ with the changed settings.
    if (active_ || ::isatty(0) == 0 || ::isatty(2) == 0 || ::tcgetattr(0, &saved_) != 0) {
        return active_;
    }
    termios t = saved_;
    t.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    // With VMIN and VTIME both 0 a read with nothing waiting returns 0 at once, which ends the
    // loop in read().
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(0, TCSANOW, &t) != 0) {
        return false;
    }
    active_ = true;
    return true;
}

void Console::stop() {
    if (!active_) {
        return;
    }
    if (drawn_) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    ::tcsetattr(0, TCSANOW, &saved_);
    active_ = false;
    drawn_ = false;
}

std::string Console::fit(const std::string& s) const {
    // A line wider than the terminal would wrap and the redraw, which moves
    // up by lines, would climb into the text above.
    winsize w{};
    size_t cols = 80;
    if (::ioctl(2, TIOCGWINSZ, &w) == 0 && w.ws_col > 1) {
        cols = w.ws_col;
    }
    // 80 columns leave at most 79 bytes, so the last column stays free.
    return s.size() < cols ? s : s.substr(0, cols - 1);
}

void Console::block() {
    std::fprintf(stderr, "%s\033[K\n%s\033[K\n%s\033[K", fit(status_).c_str(), fit(bench_).c_str(),
                 fit(PROMPT + typed_).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Console::draw(const std::string& status, const std::string& bench) {
    if (!active_) {
        return;
    }
    status_ = status;
    bench_ = bench;
    if (drawn_) {
        // Two lines up from the prompt is the status line.
        std::fputs("\r\033[2A", stderr);
    }
    block();
}

void Console::print_above(const std::string& text) {
    if (!active_) {
        return;
    }
    if (drawn_) {
        std::fputs("\r\033[2A", stderr);
    }
    // The text takes the status line's place; block() then draws one line lower.
    std::fprintf(stderr, "%s\033[K\n", text.c_str());
    block();
}

void Console::read(std::vector<std::string>& lines) {
    if (!active_) {
        return;
    }
    char buf[256];
    ssize_t n = 0;
    bool typed = false;
    while ((n = ::read(0, buf, sizeof buf)) > 0) {
        typed = true;
        for (ssize_t i = 0; i < n; ++i) {
            const auto c = static_cast<unsigned char>(buf[i]);
            // A cursor key sends ESC [ A: state 1, 2, then 0, with nothing typed. The state
            // outlives the call, so a sequence split between reads still works.
            if (escape_ == 1) {
                escape_ = c == '[' || c == 'O' ? 2 : 0;
                continue;
            }
            if (escape_ == 2) {
                escape_ = c >= 0x40 && c <= 0x7E ? 0 : 2;
                continue;
            }
            if (c == 0x1B) {
                escape_ = 1;
            } else if (c == '\r' || c == '\n') {
                lines.push_back(typed_);
                typed_.clear();
            } else if (c == 0x7F || c == 0x08) {
                if (!typed_.empty()) {
                    typed_.pop_back();
                }
            } else if (c == 0x15) { // Ctrl-U: the whole line
                typed_.clear();
            } else if (c >= 0x20 && c < 0x7F && typed_.size() < 200) {
                typed_ += static_cast<char>(c);
            }
        }
    }
    // Echo only what was typed: this runs every millisecond.
    if (typed && drawn_) {
        std::fprintf(stderr, "\r%s\033[K", fit(PROMPT + typed_).c_str());
        std::fflush(stderr);
    }
}
