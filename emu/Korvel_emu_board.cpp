// Board hooks of the emulated converter: the board's step once per control
// tick, a bench line on the board's second UART, and an observer that checks,
// from outside the firmware, that the tick and the main loop never lose each
// other's changes.
//
// The step itself (plant, board glue, the peripheral model's timers and ADC)
// is not run here: the hooks ask the board plugin for it through the link
// record (Korvel_emu_link.h), and the plugin runs it on the host while the
// emulated core stands at the call, in no emulated time (docs/emulator.md).
//
// Everything here runs in the tick's interrupt, before or after
// SysTick_Handler, or once at start-up; nothing runs in the main loop. The
// firmware knows nothing of it.
#include "Korvel_emu_board.h"
#include "Korvel_emu_link.h"

#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/cm4/Korvel_cm4_board.h"
#include "hw/cm4/Korvel_cm4_regs.h"
#include "hw/model/Korvel_mcu_model.h"

#include <cstddef>
#include <cstdint>

using namespace cm4;

namespace {

// ---- Board peripherals the hooks use --------------------------------------------------------

// UART 1: the bench line (polled; its interrupts stay off).
constexpr uint32_t BENCH_UART = 0x40005000;
constexpr uint32_t BENCH_DATA = BENCH_UART + 0x00;
constexpr uint32_t BENCH_STATE = BENCH_UART + 0x04;
constexpr uint32_t BENCH_CTRL = BENCH_UART + 0x08;
constexpr uint32_t BENCH_BAUDDIV = BENCH_UART + 0x10;
constexpr uint32_t UART_STATE_RX_FULL = 1u << 1;

// Timer 0: a free-running down counter at the board clock, the observer's
// own clock.
constexpr uint32_t CLOCK_TIMER = 0x40000000;
constexpr uint32_t CLOCK_CTRL = CLOCK_TIMER + 0x00;
constexpr uint32_t CLOCK_VALUE = CLOCK_TIMER + 0x04;
constexpr uint32_t CLOCK_RELOAD = CLOCK_TIMER + 0x08;

// ---- What survives a reset of the microcontroller -------------------------------------------

constexpr uint32_t kPowerOnMagic = 0x454D5542u; // "EMUB"

// The statistics sit in memory that the reset handler does not initialise,
// and are set up once at power-on: a system reset restarts the firmware, not
// the bench. (The plant lives in the board plugin, which a reset of the
// microcontroller does not reach either.)
struct Persistent {
    uint32_t magic;
    emu::Stats stats;
};
__attribute__((section(".noinit"))) Persistent g_keep;

// ---- The board plugin -----------------------------------------------------------------------

} // namespace

// Found by the plugin in the image's symbol table.
extern "C" {
__attribute__((used)) emu::BoardLink Emu_BoardLink;

// The call the plugin watches: it runs the board's request when the core
// reaches this instruction, before it executes. Without the plugin it is a
// call that returns at once.
__attribute__((naked, aligned(4), used, noinline)) void Emu_BoardCall() {
    __asm volatile("bx lr\n\t"
                   "nop\n");
}
}

namespace {

// Every start of the firmware: the figures the plugin checks before it
// touches the model.
void link_init() {
    emu::BoardLink& l = Emu_BoardLink;
    l.magic = emu::kLinkMagic;
    l.version = emu::kLinkVersion;
    l.mcu_size = sizeof(McuModel);
    l.mcu_layout = emu::mcu_layout();
    l.mcu_address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&Mcu));
}

// One request to the board; false when the plugin did not carry it out (it
// is not loaded). The barriers make the model's and the record's stores
// reach memory before the call and their loads come after it.
bool board_call(emu::BoardOp op, int32_t arg = 0) {
    emu::BoardLink& l = Emu_BoardLink;
    l.op = static_cast<uint32_t>(op);
    l.arg = arg;
    ++l.request;
    __asm volatile("" ::: "memory");
    Emu_BoardCall();
    __asm volatile("" ::: "memory");
    return l.answered == l.request && l.status == static_cast<uint32_t>(emu::LinkStatus::Ok);
}

// ---- Per boot ----------------------------------------------------------------------------------

// The fast faults the tick sets, with the hold-off that the main loop must
// let pass before it may release them (40 steps of 50 ms after the trip; one
// step of margin for the pass in which the release is decided).
struct TickFault {
    int32_t bit;
    uint32_t* holdoff; // the deadline the tick renews with each trip, or null
};
constexpr uint32_t kHoldOffSteps = 40;
constexpr uint32_t kHoldOffMargin = 1;

struct FaultWatch {
    uint32_t active;  // set by the tick, not yet released
    uint32_t step;    // the absolute 50 ms step of the last trip
    uint32_t holdoff; // the tick's deadline before the tick ran
};

struct Boot {
    uint64_t ticks;       // tick interrupts of this boot
    int64_t time_offset;  // accepted difference after a mismatch, so that each counts once
    uint32_t clock_last;  // board timer value at its last reading
    uint64_t clock_now;   // board timer cycles since this boot's set-up
    uint32_t period;      // board timer cycles per tick, as the firmware set the system timer
    uint64_t due;         // when the running tick was due, in board timer cycles
    uint64_t first_due;   // when the first tick of this boot came
    uint64_t hidden;      // board timer cycles spent in these hooks (no converter time)
    uint64_t enter;       // board timer at the entry of the running tick's first hook
    uint64_t fw_start;    // ... and at the start of SysTick_Handler
    uint64_t fw_end;      // ... and at its end
    int32_t fault_before; // Fault_register before the tick
    FaultWatch watch[3];
    uint32_t glitch_stage; // 1 or 2: force that stage's current reading after the next step
    uint32_t board_ok;     // the board plugin answered at this start
    char line[96];
    uint32_t line_len;
    char out[512]; // bench line transmit ring
    uint32_t out_head;
    uint32_t out_tail;
};
Boot g_boot;

TickFault tick_faults[3] = {
    {FAULT_I12OC, &RTs05_I12error},
    {FAULT_I22OC, &RTs05_I22error},
    {FAULT_CAP, nullptr},
};

// ---- Instruction counter markers ------------------------------------------------------------

// Sixteen two-instruction entries: the emulator's instruction counter sees
// which entry ran and takes its number as the scenario's phase. Nothing else
// happens; on the hardware it would be a call that returns at once.
extern "C" __attribute__((naked, aligned(4), used)) void Emu_Marker() {
    __asm volatile(".rept 16\n\t"
                   "bx lr\n\t"
                   "nop\n"
                   ".endr\n");
}

void mark_phase(uint32_t phase) {
    using Entry = void (*)();
    const uintptr_t base = reinterpret_cast<uintptr_t>(&Emu_Marker);
    reinterpret_cast<Entry>(base + 4u * (phase & 15u))();
}

// ---- Bench line ----------------------------------------------------------------------------

void put(char c) {
    const uint32_t next = (g_boot.out_head + 1u) % sizeof(g_boot.out);
    if (next != g_boot.out_tail) {
        g_boot.out[g_boot.out_head] = c;
        g_boot.out_head = next;
    }
}

void bench_send(const char* s) {
    while (*s != '\0') {
        put(*s++);
    }
    put('\n');
}

class Writer {
  public:
    Writer(char* buf, uint32_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }
    Writer& str(const char* s) {
        while (*s != '\0' && len_ + 1u < size_) {
            buf_[len_++] = *s++;
        }
        buf_[len_] = '\0';
        return *this;
    }
    Writer& num(int64_t v) {
        char digits[24];
        int n = 0;
        const bool negative = v < 0;
        uint64_t u = negative ? static_cast<uint64_t>(-(v + 1)) + 1u : static_cast<uint64_t>(v);
        do {
            digits[n++] = static_cast<char>('0' + u % 10u);
            u /= 10u;
        } while (u != 0u);
        if (negative) {
            str("-");
        }
        char rev[24];
        for (int i = 0; i < n; ++i) {
            rev[i] = digits[n - 1 - i];
        }
        rev[n] = '\0';
        return str(rev);
    }
    Writer& field(const char* name, int64_t v) { return str(" ").str(name).str("=").num(v); }

  private:
    char* buf_;
    uint32_t size_;
    uint32_t len_ = 0;
};

// Splits a command line into words; numbers are decimal integers.
struct Words {
    const char* w[20];
    uint32_t len[20];
    uint32_t n = 0;
};

Words split(const char* line) {
    Words out;
    const char* p = line;
    while (*p != '\0' && out.n < 20u) {
        while (*p == ' ' || *p == '\t' || *p == '\r') {
            ++p;
        }
        if (*p == '\0') {
            break;
        }
        out.w[out.n] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r') {
            ++p;
        }
        out.len[out.n] = static_cast<uint32_t>(p - out.w[out.n]);
        ++out.n;
    }
    return out;
}

bool is(const Words& w, uint32_t i, const char* s) {
    if (i >= w.n) {
        return false;
    }
    uint32_t k = 0;
    while (k < w.len[i] && s[k] != '\0' && w.w[i][k] == s[k]) {
        ++k;
    }
    return k == w.len[i] && s[k] == '\0';
}

bool number(const Words& w, uint32_t i, int64_t& v) {
    if (i >= w.n || w.len[i] == 0u) {
        return false;
    }
    const char* s = w.w[i];
    uint32_t k = 0;
    bool negative = false;
    if (s[0] == '-') {
        negative = true;
        k = 1;
    }
    if (k == w.len[i]) {
        return false;
    }
    int64_t x = 0;
    if (w.len[i] - k > 2u && s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
        for (k += 2; k < w.len[i]; ++k) {
            const char c = s[k];
            int d = 0;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            } else {
                return false;
            }
            x = x * 16 + d;
            if (x > 0xFFFFFFFFll) {
                return false;
            }
        }
    } else {
        for (; k < w.len[i]; ++k) {
            const char c = s[k];
            if (c < '0' || c > '9') {
                return false;
            }
            x = x * 10 + (c - '0');
            if (x > 0xFFFFFFFFll) {
                return false;
            }
        }
    }
    v = negative ? -x : x;
    return true;
}

// A good parameter page from the 16 settings words: words 16 to 29 are 0,
// word 30 the sum of words 0 to 29 and word 31 its complement; the rest of
// the page stays erased.
void program_table(const uint32_t (&words)[16]) {
    uint32_t sum = 0;
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        McuFlashMemory.page[i] = 0xFFFFFFFFu;
    }
    for (int i = 0; i < 30; ++i) {
        McuFlashMemory.page[i] = i < 16 ? words[i] : 0u;
        sum += McuFlashMemory.page[i];
    }
    McuFlashMemory.page[30] = sum;
    McuFlashMemory.page[31] = ~sum;
}

void stats_line(char* reply, uint32_t size) {
    const emu::Stats& s = g_keep.stats;
    const emu::BoardLink& plant = Emu_BoardLink;
    if (!board_call(emu::BoardOp::Query)) {
        Emu_BoardLink.u2_mv = 0;
        Emu_BoardLink.load_ma = 0;
        Emu_BoardLink.plant_ms = 0;
    }
    Writer w(reply, size);
    w.str("stats");
    w.field("boots", s.boots);
    w.field("ticks", s.ticks);
    w.field("clock_us", static_cast<int64_t>(s.clock_cycles / (BOARD_CPU_HZ / 1000000u)));
    w.field("clock_lost", s.clock_lost_ticks);
    w.field("time_mismatches", s.time_mismatches);
    w.field("first_mismatch", s.first_mismatch_tick);
    w.field("max_entry_delay", s.max_entry_delay);
    w.field("trips", s.fault_trips);
    w.field("releases", s.fault_releases);
    w.field("lost", s.fault_lost);
    w.field("glitches", s.glitches);
    w.field("commands", s.bench_commands);
    w.field("board", g_boot.board_ok);
    w.field("u2_mv", plant.u2_mv);
    w.field("load_ma", plant.load_ma);
    w.field("plant_ms", plant.plant_ms);
}

// A bench setting for the plant, carried out by the plugin.
void plant_command(Writer& reply, emu::BoardOp op, int64_t arg) {
    if (board_call(op, static_cast<int32_t>(arg))) {
        reply.str("ok");
    } else {
        reply.str("error no board plugin");
    }
}

} // namespace

namespace emu {

const Stats& stats() {
    return g_keep.stats;
}

void bench_command(const char* line, char* reply, uint32_t reply_size) {
    const Words w = split(line);
    int64_t v = 0;
    Writer ok(reply, reply_size);
    ++g_keep.stats.bench_commands;
    if (w.n == 0u) {
        ok.str("error empty");
    } else if (is(w, 0, "stats") && w.n == 1u) {
        stats_line(reply, reply_size);
    } else if (is(w, 0, "load") && is(w, 1, "open") && w.n == 2u) {
        plant_command(ok, emu::BoardOp::LoadOpen, 0);
    } else if (is(w, 0, "load") && is(w, 1, "r") && w.n == 3u && number(w, 2, v) && v > 0 &&
               v <= INT32_MAX) {
        plant_command(ok, emu::BoardOp::LoadOhm, v); // milliohm
    } else if (is(w, 0, "load") && is(w, 1, "i") && w.n == 3u && number(w, 2, v) && v >= 0 &&
               v <= INT32_MAX) {
        plant_command(ok, emu::BoardOp::LoadAmp, v); // milliampere
    } else if (is(w, 0, "u1") && w.n == 2u && number(w, 1, v) && v >= 0 && v <= INT32_MAX) {
        plant_command(ok, emu::BoardOp::U1, v); // 0.1 V, as the converter counts it
    } else if (is(w, 0, "u2") && w.n == 2u && number(w, 1, v) && v >= 0 && v <= INT32_MAX) {
        // The output capacitor charged (or discharged) to this voltage, mV.
        plant_command(ok, emu::BoardOp::U2, v);
    } else if (is(w, 0, "ambient") && w.n == 2u && number(w, 1, v) && v >= INT32_MIN &&
               v <= INT32_MAX) {
        plant_command(ok, emu::BoardOp::Ambient, v);
    } else if (is(w, 0, "glitch") && w.n == 2u && number(w, 1, v) && (v == 1 || v == 2)) {
        g_boot.glitch_stage = static_cast<uint32_t>(v);
        ok.str("ok");
    } else if (is(w, 0, "phase") && w.n == 2u && number(w, 1, v) && v >= 0 && v < 16) {
        mark_phase(static_cast<uint32_t>(v));
        ok.str("ok");
    } else if (is(w, 0, "table") && w.n == 17u) {
        uint32_t words[16];
        bool good = true;
        for (uint32_t i = 0; i < 16u && good; ++i) {
            good = number(w, i + 1u, v) && v >= -2147483648ll && v <= 0xFFFFFFFFll;
            words[i] = static_cast<uint32_t>(v);
        }
        if (good) {
            program_table(words);
            ok.str("ok");
        } else {
            ok.str("error table needs 16 numbers");
        }
    } else {
        ok.str("error unknown command");
    }
}

} // namespace emu

namespace {

void poll_bench_line() {
    // Called every fourth tick: one character in per call is 12 500 a second
    // of converter time, and a device-register access is dear in the
    // emulator.
    if ((reg(BENCH_STATE) & UART_STATE_RX_FULL) != 0u) {
        const char c = static_cast<char>(reg(BENCH_DATA) & 0xFFu);
        if (c == '\n') {
            g_boot.line[g_boot.line_len] = '\0';
            char reply[320];
            emu::bench_command(g_boot.line, reply, sizeof(reply));
            bench_send(reply);
            g_boot.line_len = 0;
        } else if (g_boot.line_len + 1u < sizeof(g_boot.line)) {
            g_boot.line[g_boot.line_len++] = c;
        }
    }
    while (g_boot.out_tail != g_boot.out_head && (reg(BENCH_STATE) & UART_STATE_TX_FULL) == 0u) {
        reg(BENCH_DATA) = static_cast<uint8_t>(g_boot.out[g_boot.out_tail]);
        g_boot.out_tail = (g_boot.out_tail + 1u) % sizeof(g_boot.out);
    }
}

uint32_t absolute_step() {
    return RT_30min * 36000u + RT_s05;
}

// The firmware's time base as one tick count: every 2500 ticks it takes off
// RT_base it adds to RT_s05 (and every 36000 steps it moves to RT_30min), so
// this sum moves by exactly one per tick unless a tick was lost.
uint64_t firmware_ticks() {
    return (static_cast<uint64_t>(RT_30min) * 36000u + RT_s05) * 2500u + RT_base;
}

void check_time_base(emu::Stats& s) {
    const auto fw = static_cast<int64_t>(firmware_ticks());
    const auto expected = static_cast<int64_t>(g_boot.ticks) + g_boot.time_offset;
    if (fw != expected) {
        ++s.time_mismatches;
        if (s.first_mismatch_tick == 0u) {
            s.first_mismatch_tick = s.ticks;
        }
        g_boot.time_offset = fw - static_cast<int64_t>(g_boot.ticks);
    }
}

// The board timer: a 32-bit down counter, read at least once per tick, so
// that the 64-bit count never misses a wrap.
uint64_t board_now() {
    const uint32_t v = reg(CLOCK_VALUE);
    g_boot.clock_now += g_boot.clock_last - v;
    g_boot.clock_last = v;
    return g_boot.clock_now;
}

// Entering a tick: how late it came against its due time, in converter time.
// The system timer stops until the tick is left (its next expiry is set
// then): expiries while the hooks run would only stop the emulator for
// nothing.
void tick_entered(emu::Stats& s) {
    reg(SYST_CSR) = SYST_CLKSOURCE_CPU | SYST_TICKINT;
    g_boot.enter = board_now();
    if (g_boot.ticks == 0u) {
        // The firmware has just started its tick: its period as configured.
        g_boot.period = (reg(SYST_RVR) & 0x00FFFFFFu) + 1u;
        g_boot.due = g_boot.enter;
        g_boot.first_due = g_boot.enter;
    }
    // A tick entered a whole period late would have been lost on the
    // converter: its timer raises the interrupt again while it is pending.
    const uint64_t late = g_boot.enter - g_boot.due;
    if (late > s.max_entry_delay) {
        s.max_entry_delay = static_cast<uint32_t>(late);
    }
    if (late >= g_boot.period) {
        ++s.clock_lost_ticks;
    }
    s.clock_cycles = g_boot.enter - g_boot.first_due - g_boot.hidden;
}

// Leaving the tick: the board's hooks take emulated time that the converter
// would not spend (its plant is physics, not code), so the next tick is put
// that much later. The firmware sees its 20 us tick in its own time: the
// instructions of the tick, the serial interrupts and the main loop.
void tick_leaving() {
    const uint64_t now = board_now();
    const uint64_t hooks = (g_boot.fw_start - g_boot.enter) + (now - g_boot.fw_end);
    g_boot.hidden += hooks;
    const uint64_t next = g_boot.due + g_boot.period + hooks;
    // Two board cycles at least: the system timer reloads on the next cycle
    // and raises its interrupt when it counts down to zero.
    const uint64_t wait = next > now + 2u ? next - now : 2u;
    reg(SYST_RVR) = static_cast<uint32_t>(wait - 1u);
    reg(SYST_CVR) = 0;
    reg(SCB_ICSR) = SCB_ICSR_PENDSTCLR;
    reg(SYST_CSR) = SYST_CLKSOURCE_CPU | SYST_TICKINT | SYST_ENABLE;
    g_boot.due = next;
}

// Before the tick: a fault bit the tick set must still be there until its
// hold-off has passed; a main-loop update that wrote back an older copy of
// Fault_register would have dropped it.
void check_faults(emu::Stats& s) {
    const int32_t f = Fault_register;
    const uint32_t step = absolute_step();
    for (int k = 0; k < 3; ++k) {
        FaultWatch& w = g_boot.watch[k];
        if (w.active != 0u && (f & tick_faults[k].bit) == 0) {
            if (step < w.step + kHoldOffSteps - kHoldOffMargin) {
                ++s.fault_lost;
            } else {
                ++s.fault_releases;
            }
            w.active = 0;
        }
        w.holdoff = tick_faults[k].holdoff != nullptr ? *tick_faults[k].holdoff : 0u;
    }
    g_boot.fault_before = f;
}

// After the tick: which fast faults it set or renewed.
void note_faults(emu::Stats& s) {
    const int32_t f = Fault_register;
    const uint32_t step = absolute_step();
    for (int k = 0; k < 3; ++k) {
        FaultWatch& w = g_boot.watch[k];
        const int32_t bit = tick_faults[k].bit;
        if ((f & bit) == 0) {
            continue;
        }
        const bool set_now = (g_boot.fault_before & bit) == 0;
        const bool renewed =
            tick_faults[k].holdoff != nullptr && *tick_faults[k].holdoff != w.holdoff;
        if (set_now) {
            ++s.fault_trips;
        }
        if (set_now || renewed) {
            w.active = 1;
            w.step = step;
        }
    }
}

} // namespace

extern "C" void Board_Init(void) {
    link_init();
    g_boot = Boot{};
    if (g_keep.magic != kPowerOnMagic) {
        g_keep.stats = emu::Stats{};
        board_call(emu::BoardOp::PowerOn);
        g_keep.magic = kPowerOnMagic;
    }
    ++g_keep.stats.boots;
    g_keep.stats.clock_cycles = 0;

    reg(BENCH_BAUDDIV) = BOARD_CPU_HZ / 115200u;
    reg(BENCH_CTRL) = UART_CTRL_TX_EN | UART_CTRL_RX_EN;
    reg(CLOCK_CTRL) = 0;
    reg(CLOCK_RELOAD) = 0xFFFFFFFFu;
    reg(CLOCK_VALUE) = 0xFFFFFFFFu;
    reg(CLOCK_CTRL) = 1u;
    g_boot.clock_last = reg(CLOCK_VALUE);

    // The peripheral model came out of reset: the plant's levels go back on
    // the converter's inputs.
    g_boot.board_ok = board_call(emu::BoardOp::AfterReset) ? 1u : 0u;
}

extern "C" void Board_BeforeTick(void) {
    emu::Stats& s = g_keep.stats;
    tick_entered(s);
    check_time_base(s);
    check_faults(s);
    if ((g_boot.ticks & 3u) == 0u) {
        poll_bench_line();
    }
    ++g_boot.ticks;
    ++s.ticks;
    g_boot.fw_start = board_now();
}

extern "C" void Board_AfterTick(void) {
    emu::Stats& s = g_keep.stats;
    g_boot.fw_end = board_now();
    note_faults(s);
    board_call(emu::BoardOp::Step);
    if (g_boot.glitch_stage != 0u) {
        // A spike on the output-current sense: the next tick reads the
        // converter's full scale.
        Mcu.adc_result[g_boot.glitch_stage == 1u ? ADC_I12 : ADC_I22] = 0xFFFu;
        g_boot.glitch_stage = 0;
        ++s.glitches;
    }
    tick_leaving();
}
