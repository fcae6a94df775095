// The record through which the emulated converter's board hooks (inside the
// image, on the emulated Cortex-M4) hand the board's step to the board plugin
// (in the emulator's process, on the host), and the layout both sides must
// agree on.
//
// The image's RAM is a file the plugin maps as well, so the plugin reads and
// writes the peripheral model (`Mcu`) and this record where the image keeps
// them. That works only while the model's struct has the same layout on both
// processors: plain 32-bit words, no pointers, nothing whose size depends on
// the processor. The static_asserts below hold in both builds; the image also
// writes its own figures into the record, which the plugin compares with its
// own before it touches anything, so that an image and a plugin from
// different sources refuse to run together instead of corrupting the model.
#pragma once

#include "hw/model/Korvel_mcu_model.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace emu {

inline constexpr uint32_t kLinkMagic = 0x4B4C4E4Bu; // "KNLK"
// Raised whenever the record or the meaning of an operation changes.
inline constexpr uint32_t kLinkVersion = 2;

// What the hooks ask of the board.
enum class BoardOp : uint32_t {
    None = 0,
    Boot,       // the firmware starts (power-on or system reset); `clock` holds timer 0
    BeforeTick, // a tick was entered, SysTick_Handler comes next; `clock` holds timer 0
    AfterTick,  // SysTick_Handler has run: the board's step
    BenchLine,  // `line` holds a command line of the bench; the answer goes to `out`
    Count,
};

// Why the plugin refused a request (the record's `status`).
enum class LinkStatus : uint32_t {
    Ok = 0,
    BadMagic,
    BadVersion,
    BadLayout,  // the model's size or member offsets differ between image and plugin
    BadAddress, // the model lies outside the shared RAM
    BadOp,
    NoBoot, // a request before the firmware's start was announced
};

inline constexpr uint32_t kBenchLineSize = 96;
inline constexpr uint32_t kBenchOutSize = 512;

struct BoardLink {
    // Written by the hooks at every start of the firmware.
    uint32_t magic;
    uint32_t version;
    uint32_t mcu_size;    // sizeof(McuModel) in the image
    uint32_t mcu_layout;  // mcu_layout() in the image
    uint32_t mcu_address; // where the image keeps `Mcu`
    // One request: the hooks fill in what it needs and then advance `request`.
    uint32_t request;
    uint32_t op;
    uint32_t clock;       // board timer 0, a free-running 25 MHz down counter
    uint32_t tick_period; // the system timer's period in board cycles (first tick of a boot)
    uint32_t tick_since;  // board cycles since the timer raised that first tick
    // Written by the plugin: the request it carried out last, and how.
    uint32_t answered;
    uint32_t status;
    uint32_t phase; // BenchLine: N + 1 when the hooks are to mark phase N for the counter
    // The bench line: the hooks collect a command here ...
    uint32_t line_len;
    char line[kBenchLineSize];
    // ... and send what the plugin writes at out_head, from out_tail on.
    uint32_t out_head;
    uint32_t out_tail;
    char out[kBenchOutSize];
};

// A fingerprint of the model's layout: its size and the offset and size of
// every member. Both sides compute it from their own compilation.
#define KORVEL_LINK_MEMBER(m)                                                                      \
    h = (h ^ static_cast<uint32_t>(offsetof(McuModel, m))) * 16777619u;                            \
    h = (h ^ static_cast<uint32_t>(sizeof(McuModel::m))) * 16777619u;
constexpr uint32_t mcu_layout() {
    uint32_t h = 2166136261u;
    h = (h ^ static_cast<uint32_t>(sizeof(McuModel))) * 16777619u;
    KORVEL_LINK_MEMBER(pwm_a)
    KORVEL_LINK_MEMBER(dead_time)
    KORVEL_LINK_MEMBER(sr)
    KORVEL_LINK_MEMBER(pwm_b)
    KORVEL_LINK_MEMBER(stage_sync)
    KORVEL_LINK_MEMBER(shared_trigger)
    KORVEL_LINK_MEMBER(adc_result)
    KORVEL_LINK_MEMBER(adc_sweeps_started)
    KORVEL_LINK_MEMBER(capture)
    KORVEL_LINK_MEMBER(port)
    KORVEL_LINK_MEMBER(serial_rx_data)
    KORVEL_LINK_MEMBER(serial_tx_busy)
    KORVEL_LINK_MEMBER(serial_tx_shift)
    KORVEL_LINK_MEMBER(serial_tx_overruns)
    KORVEL_LINK_MEMBER(tick_reload)
    KORVEL_LINK_MEMBER(irq_enabled)
    KORVEL_LINK_MEMBER(irq_priority)
    KORVEL_LINK_MEMBER(irq_pending)
    KORVEL_LINK_MEMBER(primask)
    KORVEL_LINK_MEMBER(aircr_writes)
    KORVEL_LINK_MEMBER(sysctl)
    KORVEL_LINK_MEMBER(pwm_a_unit)
    KORVEL_LINK_MEMBER(pwm_b_unit)
    KORVEL_LINK_MEMBER(sr_unit)
    KORVEL_LINK_MEMBER(cap_unit)
    KORVEL_LINK_MEMBER(cap_timer)
    KORVEL_LINK_MEMBER(dt_unit)
    KORVEL_LINK_MEMBER(routing)
    KORVEL_LINK_MEMBER(adc)
    KORVEL_LINK_MEMBER(serial)
    KORVEL_LINK_MEMBER(clock)
    KORVEL_LINK_MEMBER(flash_ctl)
    KORVEL_LINK_MEMBER(core)
    KORVEL_LINK_MEMBER(systimer)
    KORVEL_LINK_MEMBER(adc_pin)
    KORVEL_LINK_MEMBER(adc_pins_driven)
    KORVEL_LINK_MEMBER(adc_sweeps_done)
    KORVEL_LINK_MEMBER(adc_queue_conversions)
    KORVEL_LINK_MEMBER(routing_pulses)
    KORVEL_LINK_MEMBER(serial_rx_lost)
    KORVEL_LINK_MEMBER(clk)
    KORVEL_LINK_MEMBER(adc_model)
    KORVEL_LINK_MEMBER(fault)
    return h;
}
#undef KORVEL_LINK_MEMBER

// The plugin copies the model as bytes.
static_assert(std::is_trivially_copyable_v<McuModel> && std::is_standard_layout_v<McuModel>);
// Literal figures, checked in the image's and in the host's build: a member
// whose size or alignment differs between the processors (a pointer, a long)
// fails one of the two. Whoever changes the model updates them.
static_assert(alignof(McuModel) == 4);
static_assert(sizeof(McuModel) == 2492);
static_assert(offsetof(McuModel, adc_result) == 1120);
static_assert(offsetof(McuModel, sysctl) == 1312);
static_assert(offsetof(McuModel, adc_pin) == 2220);
static_assert(offsetof(McuModel, fault) == 2472);
static_assert(sizeof(BoardLink) == 672 && alignof(BoardLink) == 4);
static_assert(offsetof(BoardLink, request) == 20 && offsetof(BoardLink, line) == 56 &&
              offsetof(BoardLink, out) == 160);

} // namespace emu
