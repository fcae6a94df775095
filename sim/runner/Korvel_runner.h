// The simulated converter in simulated time: the firmware built for the host
// (its tick interrupt, main-loop passes and serial interrupts) and the board
// with the plant, stepped together, with the serial line at its real byte
// time. No wall clock and no operating-system calls here: the real-time
// pacing, the pseudo-terminal and the files belong to the program.
//
// The firmware's state is global, so there is one Runner per process.
#pragma once

#include "glue/Korvel_board.h"

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim {

inline constexpr uint64_t NS_PER_S = 1000000000u;
inline constexpr uint64_t NS_PER_MS = 1000000u;
inline constexpr uint64_t NS_PER_US = 1000u;

// Time from one main-loop pass to the next, as measured on the emulated
// Cortex-M4 (docs/performance.md): the median pass with the tick preempting
// it lasts 130 to 190 us at 120 MHz, depending on the flash wait states; the
// slower figure is taken, the 3 wait states of the converter's flash.
inline constexpr uint64_t PASS_INTERVAL_NS = 190 * NS_PER_US;

// An asynchronous frame of 8 data bits, no parity and 1 stop bit lasts 10 bit times.
inline constexpr uint32_t BITS_PER_BYTE = 10;
// Bit rate assumed for the line while the firmware's serial channel is not set
// up (its bytes are then lost anyway).
inline constexpr uint32_t LINE_BAUD_NOMINAL = 9600;

struct RunnerOptions {
    uint64_t pass_interval_ns = PASS_INTERVAL_NS;
    plant::PlantParams plant{};
    bool monitor = false; // the serial-bus monitor instead of the service protocol
};

class Runner;

// Watches the converter tick by tick. on_tick runs right after the firmware's
// tick interrupt, before the board steps the plant over the following
// interval: the firmware's variables and the plant's state then describe the
// same moment, and a change of the bench made here acts from that moment on.
class TickObserver {
  public:
    virtual ~TickObserver() = default;
    virtual void on_tick(Runner& runner) = 0;
    // After every restart of the firmware (power-on, reset request, reset button).
    virtual void on_reset(Runner& runner) { (void)runner; }
};

class Runner {
  public:
    explicit Runner(const RunnerOptions& options = RunnerOptions{});
    ~Runner();
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    // Switches the converter on: the firmware starts from its power-on state
    // (the flash page as it is, or erased when no file is attached), the plant
    // from its discharged, cold state. With `page`, the flash page holds these
    // 64 words when the firmware first looks (an attached file is rewritten).
    void power_on(const uint32_t* page = nullptr);
    // The reset button: the firmware restarts, the plant goes on.
    void reset();

    // Runs every event up to and including time t (ns since power-on), or
    // until the stop flag is set: then it returns after the event in hand.
    void run_until(uint64_t t_ns);
    // A flag (set by a signal handler) that ends run_until early, so that a
    // slow run still stops within one event; nullptr for none.
    void set_stop_flag(const volatile std::sig_atomic_t* flag) { stop_ = flag; }
    bool stopped() const { return stop_ != nullptr && *stop_ != 0; }
    void run_for(uint64_t duration_ns) { run_until(now_ + duration_ns); }
    uint64_t now_ns() const { return now_; }
    double now_s() const { return static_cast<double>(now_) * 1e-9; }

    // The far end of the serial line: bytes a client sends are put on the
    // line one after the other at the line's byte time; bytes the converter
    // sent are collected until read.
    void line_write(const uint8_t* bytes, size_t n);
    size_t line_read(uint8_t* out, size_t max);
    size_t line_available() const { return from_converter_.size(); }
    // Client bytes not yet fully received by the converter.
    size_t line_pending() const { return to_converter_.size() + (rx_busy_ ? 1u : 0u); }
    // Time one byte takes on the line at the converter's bit rate.
    uint64_t byte_time_ns() const;

    glue::Board& board() { return board_; }
    const glue::Board& board() const { return board_; }
    const RunnerOptions& options() const { return options_; }

    void add_observer(TickObserver* observer);
    void remove_observer(TickObserver* observer);

    uint64_t ticks() const { return ticks_; }
    uint64_t passes() const { return passes_; }
    // Restarts of the firmware since power-on (reset requests and the button).
    uint32_t restarts() const { return restarts_; }
    // Bytes the converter received and sent since power-on.
    uint64_t bytes_received() const { return bytes_rx_; }
    uint64_t bytes_sent() const { return bytes_tx_; }

  private:
    void do_tick();
    void do_pass();
    void do_rx();
    void do_tx();
    void watch_transmitter();
    void after_restart();
    void start_rx();

    RunnerOptions options_;
    glue::Board board_;
    std::vector<TickObserver*> observers_;
    const volatile std::sig_atomic_t* stop_ = nullptr;

    uint64_t now_ = 0;
    uint64_t next_tick_ = 0;
    uint64_t next_pass_ = 0;
    bool rx_busy_ = false;
    uint64_t rx_done_ = 0;
    uint8_t rx_byte_ = 0;
    bool tx_busy_ = false;
    uint64_t tx_done_ = 0;
    std::deque<uint8_t> to_converter_;
    std::deque<uint8_t> from_converter_;

    uint64_t ticks_ = 0;
    uint64_t passes_ = 0;
    uint32_t restarts_ = 0;
    uint64_t bytes_rx_ = 0;
    uint64_t bytes_tx_ = 0;
};

} // namespace sim
