// The line proxy's thread: read both ends, hold each frame until it is
// whole, apply the transaction's fault, deliver at the planned moments.
#include "Korvel_line_proxy.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace line {

namespace {

// A reply that stops short of 8 bytes (a converter restarting) is passed on
// as it is once the converter has been silent this long.
constexpr auto REPLY_STALL = std::chrono::milliseconds(20);

double ms_between(std::chrono::steady_clock::time_point a,
                  std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

Proxy::~Proxy() {
    stop();
}

bool Proxy::start(const std::string& converter_port, const std::string& tool_link,
                  std::string& error) {
    converter_fd_ = ::open(converter_port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (converter_fd_ < 0) {
        error = "cannot open " + converter_port + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    if (::tcgetattr(converter_fd_, &t) == 0) {
        ::cfmakeraw(&t);
        t.c_cflag |= CLOCAL | CREAD;
        ::tcsetattr(converter_fd_, TCSANOW, &t);
    }
    if (!tool_.open(tool_link, error)) {
        ::close(converter_fd_);
        converter_fd_ = -1;
        return false;
    }
    stop_ = false;
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Proxy::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    tool_.close();
    if (converter_fd_ >= 0) {
        ::close(converter_fd_);
        converter_fd_ = -1;
    }
}

LineLog Proxy::arm(const Plan& plan) {
    std::lock_guard<std::mutex> lock(mutex_);
    LineLog done = std::move(log_);
    log_ = LineLog{};
    log_.plan = plan;
    request_.clear();
    request_done_ = false;
    reply_.clear();
    reply_done_ = false;
    request_written_ = false;
    return done;
}

void Proxy::schedule(const std::vector<Delivery>& d, Clock::time_point base, bool to_converter,
                     int pause_from, Clock::time_point pause_at) {
    for (size_t i = 0; i < d.size(); ++i) {
        Clock::time_point at = base + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double, std::milli>(d[i].delay_ms));
        if (pause_from >= 0 && static_cast<int>(i) >= pause_from) {
            at = std::max(base, pause_at);
        }
        pending_.push_back({at, to_converter, d[i].byte});
        (to_converter ? log_.request_out : log_.reply_out).push_back(d[i].byte);
    }
}

void Proxy::from_tool(const uint8_t* b, size_t n, Clock::time_point now) {
    for (size_t i = 0; i < n; ++i) {
        log_.request_in.push_back(b[i]);
        if (request_done_) {
            pending_.push_back({now, true, b[i]});
            log_.request_out.push_back(b[i]);
            continue;
        }
        request_.push_back(b[i]);
        if (request_.size() < 8) {
            continue;
        }
        request_done_ = true;
        request_at_ = now;
        log_.request_applied = true;
        Frame f{};
        std::copy(request_.begin(), request_.end(), f.begin());
        Fault& fault = log_.plan.request;
        if (!log_.plan.request_drawn && !draw(fault.kind, f, rng_, fault)) {
            log_.request_not_applicable = true;
            fault = Fault{};
        }
        schedule(apply(f, fault, rng_), now, true, -1, now);
    }
}

void Proxy::finish_reply(Clock::time_point now) {
    reply_done_ = true;
    log_.reply_applied = true;
    Frame f{};
    bool complete = false;
    f = taken(reply_, complete);
    Fault& fault = log_.plan.reply;
    if (!complete) {
        // A short reply is passed on as it came; the fault had nothing to act on.
        log_.reply_not_applicable = fault.kind != Kind::None;
        fault = Fault{};
        std::vector<Delivery> d;
        for (uint8_t byte : reply_) {
            d.push_back({byte, 0});
        }
        schedule(d, now, false, -1, now);
        return;
    }
    if (!log_.plan.reply_drawn && !draw(fault.kind, f, rng_, fault)) {
        log_.reply_not_applicable = true;
        fault = Fault{};
    }
    if (fault.kind == Kind::Pause) {
        // A reply pause places the bytes from `pos` on at a fixed time after
        // the request came in, the time the tool's read window is measured by.
        const int pause_ms = fault.pause_ms;
        const int pause_pos = fault.pos;
        std::vector<Delivery> d;
        for (uint8_t byte : f) {
            d.push_back({byte, 0});
        }
        schedule(d, now, false, pause_pos,
                 request_at_ + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double, std::milli>(pause_ms)));
        return;
    }
    schedule(apply(f, fault, rng_), now, false, -1, now);
}

void Proxy::from_converter(const uint8_t* b, size_t n, Clock::time_point now) {
    for (size_t i = 0; i < n; ++i) {
        if (!request_done_) {
            // An answer to an earlier request, come after its transaction:
            // passed on untouched, not this transaction's reply.
            log_.stale_in.push_back(b[i]);
            pending_.push_back({now, false, b[i]});
            continue;
        }
        if (log_.reply_in.empty()) {
            log_.reply_first_ms = ms_between(request_at_, now);
        }
        log_.reply_in.push_back(b[i]);
        if (reply_done_) {
            pending_.push_back({now, false, b[i]});
            log_.reply_out.push_back(b[i]);
            continue;
        }
        if (reply_.empty()) {
            reply_first_at_ = now;
        }
        reply_.push_back(b[i]);
        if (reply_.size() == 8) {
            finish_reply(now);
        }
    }
}

void Proxy::deliver_due(Clock::time_point now) {
    // In time order; bytes due at the same moment keep their order.
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.at < b.at; });
    size_t n = 0;
    while (n < pending_.size() && pending_[n].at <= now) {
        const Pending& p = pending_[n];
        if (p.to_converter) {
            // The converter's port takes a frame at once; a full buffer would
            // be a line that loses bytes, which is what the faults are for.
            if (::write(converter_fd_, &p.byte, 1) != 1) {
                // Lost like a byte on a noisy line.
            }
            const Clock::time_point written = Clock::now();
            if (request_written_) {
                log_.request_out_gap_ms =
                    std::max(log_.request_out_gap_ms, ms_between(last_request_write_, written));
            }
            request_written_ = true;
            last_request_write_ = written;
        } else {
            if (request_done_ && tool_.clients() == 0) {
                ++log_.reply_dropped;
            }
            tool_.write(&p.byte, 1);
            if (request_done_) {
                log_.reply_out_last_ms = ms_between(request_at_, now);
                log_.reply_out_last_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             Clock::now().time_since_epoch())
                                             .count();
            }
        }
        ++n;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Proxy::loop() {
    uint8_t buf[256];
    while (!stop_) {
        int wait_ms = 1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tool_.serve_opens();
            Clock::time_point now = Clock::now();
            size_t n = 0;
            while ((n = tool_.read(buf, sizeof buf)) > 0) {
                from_tool(buf, n, now);
            }
            ssize_t r = 0;
            while ((r = ::read(converter_fd_, buf, sizeof buf)) > 0) {
                from_converter(buf, static_cast<size_t>(r), now);
            }
            if (!reply_done_ && !reply_.empty() && now - reply_first_at_ > REPLY_STALL) {
                finish_reply(now);
            }
            deliver_due(now);
            if (pending_.empty()) {
                wait_ms = 2;
            }
        }
        pollfd fds[3] = {
            {tool_.fd(), POLLIN, 0}, {converter_fd_, POLLIN, 0}, {tool_.watch_fd(), POLLIN, 0}};
        ::poll(fds, tool_.watch_fd() >= 0 ? 3 : 2, wait_ms);
    }
}

} // namespace line
