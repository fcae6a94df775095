// A misbehaving serial line between the service tool and a converter: a
// proxy that offers the tool a pseudo-terminal of its own and passes the
// bytes on to the converter's port, doing to each transaction's request and
// reply what the fault chosen for that transaction says.
//
// The proxy runs on its own thread, because the tool's transaction blocks
// its caller for the whole read window. The driver arms the faults of the
// next transaction between two of the tool's ticks; the proxy takes the next
// 8 bytes the tool writes as that transaction's request and the next 8 the
// converter sends as its reply, and keeps a log of both ends of both
// directions, which arm() hands back. Bytes beyond a frame pass untouched.
#pragma once

#include "Korvel_line_fault.h"
#include "runner/Korvel_pty.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace line {

// The faults of one transaction. A fault whose details are not `drawn` is
// given them by the proxy once it has the frame (draw()); a pause keeps the
// time the driver chose.
struct Plan {
    Fault request;
    Fault reply;
    bool request_drawn = false;
    bool reply_drawn = false;
};

// What the line saw of one transaction, from one arm() to the next.
struct LineLog {
    Plan plan;                           // with the details as applied
    bool request_applied = false;        // the tool wrote a whole request
    bool reply_applied = false;          // the converter sent a reply frame
    bool request_not_applicable = false; // the kind could not change this frame
    bool reply_not_applicable = false;
    std::vector<uint8_t> request_in;  // from the tool
    std::vector<uint8_t> request_out; // on to the converter
    std::vector<uint8_t> stale_in;    // from the converter before the request: a late answer
    std::vector<uint8_t> reply_in;    // from the converter
    std::vector<uint8_t> reply_out;   // on to the tool
    double reply_first_ms = -1;       // converter's first reply byte, after the request came in
    double reply_out_last_ms = -1; // last reply byte written to the tool, after the request came in
    // The same moment on the steady clock (ns since its epoch), taken after
    // the write: what the tool's own give-up time is compared with.
    int64_t reply_out_last_ns = 0;
    // Reply bytes the port dropped because the proxy saw no client with the
    // tool's end open (its tracking of opens and closes).
    int reply_dropped = 0;
    // Longest time between two request bytes written on to the converter,
    // measured after each write: a proxy held up by the machine for more
    // than the converter's silence limit splits a frame the plan never split.
    double request_out_gap_ms = 0;
};

class Proxy {
  public:
    explicit Proxy(uint64_t seed) : rng_(seed) {}
    ~Proxy();
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    // Opens the converter's port (kept open for the whole run) and a
    // pseudo-terminal for the tool behind `tool_link`, and starts the thread.
    bool start(const std::string& converter_port, const std::string& tool_link, std::string& error);
    void stop();

    // The faults of the next transaction; returns the log of the last one.
    LineLog arm(const Plan& plan);

  private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point at;
        bool to_converter;
        uint8_t byte;
    };

    void loop();
    void from_tool(const uint8_t* b, size_t n, Clock::time_point now);
    void from_converter(const uint8_t* b, size_t n, Clock::time_point now);
    void finish_reply(Clock::time_point now);
    void schedule(const std::vector<Delivery>& d, Clock::time_point base, bool to_converter,
                  int pause_from, Clock::time_point pause_at);
    void deliver_due(Clock::time_point now);

    sim::Pty tool_;
    int converter_fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::mt19937_64 rng_;

    // Guarded by mutex_.
    LineLog log_;
    std::vector<uint8_t> request_;
    bool request_done_ = false;
    Clock::time_point request_at_{};
    std::vector<uint8_t> reply_;
    bool reply_done_ = false;
    Clock::time_point reply_first_at_{};
    std::vector<Pending> pending_;
    Clock::time_point last_request_write_{};
    bool request_written_ = false; // a request byte of this transaction went out
};

} // namespace line
