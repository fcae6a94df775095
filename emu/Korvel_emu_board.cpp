// Board hooks of the emulated converter: the few instructions inside the
// image that hand the board's work to the board plugin on the host, and the
// bench line on the board's second UART, which only the image can reach.
//
// The board's step (plant, board glue, the peripheral model's timers and ADC),
// the bench's commands and the observer that checks, from outside the
// firmware, that the tick and the main loop never lose each other's changes
// all run in the plugin (tools/emu/korvel_board_host.h), on the image's RAM,
// while the emulated core stands at Emu_BoardCall: in no emulated time. What
// is left here is short and nearly the same every tick, so the system timer
// runs as the firmware set it and converter time is emulated time
// (docs/emulator.md).
//
// Everything here runs in the tick's interrupt, before or after
// SysTick_Handler, or once at start-up; nothing runs in the main loop. The
// firmware knows nothing of it.
#include "Korvel_emu_link.h"

#include "hw/cm4/Korvel_cm4_board.h"
#include "hw/cm4/Korvel_cm4_regs.h"
#include "hw/model/Korvel_mcu_model.h"

#include <cstdint>

using namespace cm4;

// Found by the plugin in the image's symbol table.
extern "C" {
__attribute__((used)) emu::BoardLink Emu_BoardLink;

// The call the plugin watches: it carries out the posted request when the
// core reaches this instruction, before it executes. Without the plugin it is
// a call that returns at once.
__attribute__((naked, aligned(4), used, noinline)) void Emu_BoardCall() {
    __asm volatile("bx lr\n\t"
                   "nop\n");
}

// Sixteen two-instruction entries: the emulator's instruction counter sees
// which entry ran and takes its number as the scenario's phase. Nothing else
// happens; on the hardware it would be a call that returns at once.
__attribute__((naked, aligned(4), used)) void Emu_Marker() {
    __asm volatile(".rept 16\n\t"
                   "bx lr\n\t"
                   "nop\n"
                   ".endr\n");
}
}

namespace {

// UART 1: the bench line (polled; its interrupts stay off).
constexpr uint32_t BENCH_UART = 0x40005000;
constexpr uint32_t BENCH_DATA = BENCH_UART + 0x00;
constexpr uint32_t BENCH_STATE = BENCH_UART + 0x04;
constexpr uint32_t BENCH_CTRL = BENCH_UART + 0x08;
constexpr uint32_t BENCH_BAUDDIV = BENCH_UART + 0x10;
constexpr uint32_t UART_STATE_RX_FULL = 1u << 1;

// Timer 0: a free-running down counter at the board clock, the board's own
// clock for the observer.
constexpr uint32_t CLOCK_TIMER = 0x40000000;
constexpr uint32_t CLOCK_CTRL = CLOCK_TIMER + 0x00;
constexpr uint32_t CLOCK_VALUE = CLOCK_TIMER + 0x04;
constexpr uint32_t CLOCK_RELOAD = CLOCK_TIMER + 0x08;

uint32_t g_ticks; // ticks of this boot

// One request to the board; false when the plugin did not carry it out (it
// is not loaded). The barriers make the model's and the record's stores
// reach memory before the call and their loads come after it.
bool board_call(emu::BoardOp op) {
    emu::BoardLink& l = Emu_BoardLink;
    l.op = static_cast<uint32_t>(op);
    ++l.request;
    __asm volatile("" ::: "memory");
    Emu_BoardCall();
    __asm volatile("" ::: "memory");
    return l.answered == l.request && l.status == static_cast<uint32_t>(emu::LinkStatus::Ok);
}

void mark_phase(uint32_t phase) {
    using Entry = void (*)();
    const uintptr_t base = reinterpret_cast<uintptr_t>(&Emu_Marker);
    reinterpret_cast<Entry>(base + 4u * (phase & 15u))();
}

void send(const char* s) {
    emu::BoardLink& l = Emu_BoardLink;
    for (; *s != '\0'; ++s) {
        const uint32_t next = (l.out_head + 1u) % emu::kBenchOutSize;
        if (next == l.out_tail) {
            return;
        }
        l.out[l.out_head] = *s;
        l.out_head = next;
    }
}

// Called every fourth tick: one character in and at most two out per call
// (12 500 and 25 000 a second of converter time, more than the line's 115 200
// baud carry), so that the tick's interrupt stays short whatever the bench
// says: the emulator's UART takes every byte at once, and a whole answer sent
// in one tick would make the next one late. A device-register access is also
// dear in the emulator. A whole line goes to the plugin, which answers into
// the transmit ring.
constexpr uint32_t kBenchOutPerPoll = 2;

void poll_bench_line() {
    emu::BoardLink& l = Emu_BoardLink;
    if ((reg(BENCH_STATE) & UART_STATE_RX_FULL) != 0u) {
        const char c = static_cast<char>(reg(BENCH_DATA) & 0xFFu);
        if (c == '\n') {
            l.line[l.line_len] = '\0';
            if (!board_call(emu::BoardOp::BenchLine)) {
                send("error no board plugin\n");
            } else if (l.phase != 0u) {
                mark_phase(l.phase - 1u);
                l.phase = 0;
            }
            l.line_len = 0;
        } else if (l.line_len + 1u < emu::kBenchLineSize) {
            l.line[l.line_len++] = c;
        }
    }
    for (uint32_t n = 0; n < kBenchOutPerPoll && l.out_tail != l.out_head &&
                         (reg(BENCH_STATE) & UART_STATE_TX_FULL) == 0u;
         ++n) {
        reg(BENCH_DATA) = static_cast<uint8_t>(l.out[l.out_tail]);
        l.out_tail = (l.out_tail + 1u) % emu::kBenchOutSize;
    }
}

} // namespace

extern "C" void Board_Init(void) {
    // The record is zero after every reset (.bss): the figures the plugin
    // checks before it touches the model, and an empty bench line.
    emu::BoardLink& l = Emu_BoardLink;
    l.magic = emu::kLinkMagic;
    l.version = emu::kLinkVersion;
    l.mcu_size = sizeof(McuModel);
    l.mcu_layout = emu::mcu_layout();
    l.mcu_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Mcu));
    g_ticks = 0;

    reg(BENCH_BAUDDIV) = BOARD_CPU_HZ / 115200u;
    reg(BENCH_CTRL) = UART_CTRL_TX_EN | UART_CTRL_RX_EN;
    reg(CLOCK_CTRL) = 0;
    reg(CLOCK_RELOAD) = 0xFFFFFFFFu;
    reg(CLOCK_VALUE) = 0xFFFFFFFFu;
    reg(CLOCK_CTRL) = 1u;
    l.clock = reg(CLOCK_VALUE);
    // Power-on builds the board; after a system reset the peripheral model
    // is back in its reset state and the plant's levels go back on its inputs.
    board_call(emu::BoardOp::Boot);
}

extern "C" void Board_BeforeTick(void) {
    emu::BoardLink& l = Emu_BoardLink;
    l.clock = reg(CLOCK_VALUE);
    if (g_ticks == 0u) {
        // The firmware has just started its tick: its period as configured,
        // and how long ago the timer raised this first one (it counts down
        // from the reload), which places every later tick's due time.
        const uint32_t reload = reg(SYST_RVR) & 0x00FFFFFFu;
        l.tick_period = reload + 1u;
        l.tick_since = reload - (reg(SYST_CVR) & 0x00FFFFFFu);
    }
    board_call(emu::BoardOp::BeforeTick);
    if ((g_ticks & 3u) == 0u) {
        poll_bench_line();
    }
    ++g_ticks;
}

extern "C" void Board_AfterTick(void) {
    board_call(emu::BoardOp::AfterTick);
}
