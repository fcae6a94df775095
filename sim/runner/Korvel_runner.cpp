#include "runner/Korvel_runner.h"

#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

bool g_runner_exists = false;

void take_line(std::deque<uint8_t>& into, uint64_t& count) {
    uint8_t buf[64];
    for (;;) {
        const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
        if (n == 0u) {
            return;
        }
        into.insert(into.end(), buf, buf + n);
        count += n;
    }
}

} // namespace

Runner::Runner(const RunnerOptions& options) : options_(options), board_(options.plant) {
    if (g_runner_exists) {
        // The firmware's variables and the peripheral model are global.
        std::fprintf(stderr, "korvel: only one simulated converter per process\n");
        std::abort();
    }
    g_runner_exists = true;
    if (options_.pass_interval_ns == 0) {
        options_.pass_interval_ns = PASS_INTERVAL_NS;
    }
}

Runner::~Runner() {
    g_runner_exists = false;
}

void Runner::add_observer(TickObserver* observer) {
    observers_.push_back(observer);
}

void Runner::remove_observer(TickObserver* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

uint64_t Runner::byte_time_ns() const {
    uint32_t baud = Mcu_SerialBaud();
    if (baud == 0u) {
        baud = LINE_BAUD_NOMINAL;
    }
    return (static_cast<uint64_t>(BITS_PER_BYTE) * NS_PER_S + baud / 2u) / baud;
}

void Runner::power_on(const uint32_t* page) {
    Host_SetMonitorMode(options_.monitor);
    Host_SetPreemptHook(nullptr, nullptr);
    Host_PowerOn();
    if (page != nullptr) {
        // The firmware reads the page only in its first main-loop passes, so
        // a page written now is the page it powers up with.
        std::copy(page, page + PARAM_PAGE_WORDS, McuFlashMemory.page);
        McuPlatform_FlashWritten();
    }
    // Whatever an earlier run left on the host's line is not this converter's.
    uint8_t sink[64];
    while (Host_SerialTakeSent(sink, sizeof sink) != 0u) {
    }
    board_.plant().reset();
    now_ = 0;
    rx_busy_ = false;
    tx_busy_ = false;
    to_converter_.clear();
    from_converter_.clear();
    ticks_ = 0;
    passes_ = 0;
    restarts_ = 0;
    bytes_rx_ = 0;
    bytes_tx_ = 0;
    // The plant's outputs describe the discharged, cold converter before the
    // first step (a step of no time), so that the ADC pins, the first status
    // line and the first trace row show 25 degC and not the zeros of an
    // output never computed (0 degC, which the thermistor table reads as 273).
    board_.refresh();
    next_tick_ = now_ + board_.tick_timing().interval_ns;
    next_pass_ = now_;
    for (TickObserver* o : observers_) {
        o->on_reset(*this);
    }
}

void Runner::reset() {
    Host_Reset();
    after_restart();
}

void Runner::after_restart() {
    ++restarts_;
    // The reset stopped the transmitter with whatever it was shifting out.
    tx_busy_ = false;
    take_line(from_converter_, bytes_tx_);
    board_.after_reset();
    // The system timer and the main loop start over with the firmware.
    next_tick_ = now_ + board_.tick_timing().interval_ns;
    next_pass_ = now_;
    for (TickObserver* o : observers_) {
        o->on_reset(*this);
    }
}

void Runner::run_until(uint64_t t_ns) {
    for (;;) {
        if (stopped()) {
            return;
        }
        uint64_t next = std::min(next_tick_, next_pass_);
        if (rx_busy_) {
            next = std::min(next, rx_done_);
        }
        if (tx_busy_) {
            next = std::min(next, tx_done_);
        }
        if (next > t_ns) {
            now_ = std::max(now_, t_ns);
            return;
        }
        now_ = next;
        // Simultaneous events: the tick first (the most urgent interrupt),
        // then the serial line, then the main loop.
        if (next == next_tick_) {
            do_tick();
        } else if (rx_busy_ && next == rx_done_) {
            do_rx();
        } else if (tx_busy_ && next == tx_done_) {
            do_tx();
        } else {
            do_pass();
        }
    }
}

void Runner::do_tick() {
    if (Mcu.tick_reload != 0u) {
        Host_Tick();
    }
    ++ticks_;
    watch_transmitter();
    for (TickObserver* o : observers_) {
        o->on_tick(*this);
    }
    board_.step();
    next_tick_ = now_ + board_.last_timing().interval_ns;
}

void Runner::do_pass() {
    ++passes_;
    next_pass_ = now_ + options_.pass_interval_ns;
    if (Host_Pass()) {
        after_restart();
        return;
    }
    watch_transmitter();
}

void Runner::start_rx() {
    if (rx_busy_ || to_converter_.empty()) {
        return;
    }
    rx_byte_ = to_converter_.front();
    to_converter_.pop_front();
    rx_busy_ = true;
    rx_done_ = now_ + byte_time_ns();
}

void Runner::do_rx() {
    rx_busy_ = false;
    // The stop bit is in: the receiver has the byte and raises its interrupt.
    Host_SerialReceive(rx_byte_);
    ++bytes_rx_;
    watch_transmitter();
    start_rx();
}

void Runner::do_tx() {
    tx_busy_ = false;
    // The byte has left the shift register: it is on the line, and the
    // transmit interrupt may hand over the next one.
    Host_SerialTxComplete();
    take_line(from_converter_, bytes_tx_);
    watch_transmitter();
}

void Runner::watch_transmitter() {
    if (!tx_busy_ && Mcu.serial_tx_busy != 0u) {
        tx_busy_ = true;
        tx_done_ = now_ + byte_time_ns();
    }
}

void Runner::line_write(const uint8_t* bytes, size_t n) {
    to_converter_.insert(to_converter_.end(), bytes, bytes + n);
    start_rx();
}

size_t Runner::line_read(uint8_t* out, size_t max) {
    const size_t n = std::min(max, from_converter_.size());
    std::copy(from_converter_.begin(), from_converter_.begin() + static_cast<std::ptrdiff_t>(n),
              out);
    from_converter_.erase(from_converter_.begin(),
                          from_converter_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

} // namespace sim
