// Shared pieces of the fuzz targets: reading the input, starting the
// simulated converter, and the invariants every target checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// Reports a broken invariant and aborts, so that libFuzzer keeps the input
// and the replay test fails.
[[noreturn]] void Fuzz_Fail(const char* what);
#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            Fuzz_Fail(#cond);                                                                      \
        }                                                                                          \
    } while (0)

// Bytes of the input, taken front to back; reads past the end give 0.
class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    int32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i) {
            w |= static_cast<uint32_t>(byte()) << (8 * i);
        }
        return static_cast<int32_t>(w);
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// A freshly powered converter (erased flash) in the chosen serial mode,
// nothing on the line. Only the first call powers the simulated controller
// up and runs its start-up; it keeps what that start left (the firmware's
// variables, the peripheral model, the flash) and every later call copies it
// back: the same state for a few kilobytes of copying instead of a clock
// set-up, the peripheral set-up and the thermistor table per input.
void Fuzz_PowerOn(bool monitor);
// A restart of the controller (what Host_Reset does: variables at their
// start values, peripherals in reset state and set up again), from the same
// kept state; the flash and the line keep what they hold.
void Fuzz_Restart();

// Everything the firmware has handed to the serial line, in order: what went
// out, the byte in the transmitter and the bytes waiting in the ring. Queueing
// may only append to it and sending only moves bytes along it; nothing that
// was queued may change or disappear (except by a restart of the controller).
// Its buffers are kept from input to input (clear), so that a check after
// every step allocates nothing.
class TxLedger {
  public:
    // A new input: nothing sent yet.
    void clear();
    // After every step: checks that the earlier sequence is still its prefix.
    void check();
    // After a restart: the transmitter and ring are cleared; start again from
    // what has gone out.
    void restart();
    // Bytes appended since the previous check.
    const std::vector<uint8_t>& appended() const { return appended_; }
    // Completes up to n transmitted bytes.
    void transmit(uint32_t n);
    // Completes every transmission; afterwards nothing may be left queued.
    void drain_all();

  private:
    // What went out only grows, so a check compares only what was still
    // waiting at the previous check (the transmitter and the ring, at most 33
    // bytes) with what stands at its place now: the cost of a check does not
    // grow with the input.
    void pending(std::vector<uint8_t>& into) const; // the transmitter and the ring
    std::vector<uint8_t> line_;                     // bytes that went out
    size_t line_before_ = 0;                        // of them at the previous check
    std::vector<uint8_t> waiting_; // the transmitter and ring at the previous check
    std::vector<uint8_t> waiting_now_;
    std::vector<uint8_t> appended_;
};

// Ring indices and counts in range, the ring bookkeeping consistent, no byte
// overwritten in the transmitter, unassigned register bits 0.
void Fuzz_CheckRings();
void Fuzz_CheckRegisters();
// Every stored parameter within its range (once the parameters are loaded).
void Fuzz_CheckParameterRanges();

// The firmware's state as bytes, to compare before and after a step.
std::vector<unsigned char> Fuzz_State();
// The same into a buffer that keeps its capacity.
void Fuzz_StateInto(std::vector<unsigned char>& into);
// True when the firmware's state now differs from `before` only in the given
// variables' bytes.
bool Fuzz_StateSameExcept(const std::vector<unsigned char>& before,
                          std::span<const std::pair<const void*, size_t>> allowed);
