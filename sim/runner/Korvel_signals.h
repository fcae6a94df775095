// Names of what can be observed on the simulated converter: the plant's
// physical values, the microcontroller's outputs, the firmware's variables and
// the bits of its three register words. Scenarios, traces and the status line
// use them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sim {

class Runner;

struct BitName {
    const char* name; // as in the firmware: STAT_RUNNING, FAULT_I12OC, DRV_LLC2
    int32_t bit;
};

std::span<const BitName> status_bits();
std::span<const BitName> fault_bits();
std::span<const BitName> drive_bits();
// Looks a bit up in all three lists by its full name.
bool find_bit(const std::string& name, int32_t& bit);
// The names of the set bits of a word, without their prefix ("I12OC AFW"), or
// "none".
std::string bit_names(int32_t word, std::span<const BitName> names);

// The operating state the register words show: "start-up delay", "not ready",
// "stand-by", "run requested", "running", "fault", "after-fault waiting".
const char* operating_state(int32_t status, int32_t fault);

// A value to observe, by name.
struct Signal {
    enum class Kind : uint8_t { Plant, Mcu, Firmware };
    Kind kind;
    int index;        // which of its kind
    const char* name; // as looked up
    const char* unit; // for messages
};

// Plant values (SI units): u1, u2, iload, i1, i2, iprim1, iprim2, temp1,
// temp2, f1, f2 (kHz), sw1, sw2 (1 while switching), fan1, fan2 (1 while
// turning), pload (W), t (simulated time, s).
// Microcontroller outputs: gate1, gate2 (0 off, 1 gate A on, 2 PWM), tb1, tb2
// (0 main timer, 1 start-up), period1, period2, deadtime1, deadtime2 (timer
// ticks in effect), sr1, sr2 (1 while the SR pins are driven), fanout1,
// fanout2, led, faultpin.
// Firmware variables by their own names, in their own units: Status_register,
// U2_real, LLC1_period_temp, ...; status, fault and drive are short for the
// three register words.
bool find_signal(const std::string& name, Signal& signal);
double signal_value(const Signal& signal, const Runner& runner);
// Every name find_signal knows, for messages.
std::string signal_names();

// One line of converter status for a terminal: time, operating state, stages,
// U1, U2, currents, temperatures and fault names.
std::string status_line(const Runner& runner);

} // namespace sim
