// The register blocks of the set-up code over the peripheral model: what the
// request registers do when written, how the status registers and counters
// move when read, and what the power stage's event inputs do to the timers the
// set-up wired to them. Portable: no calls into an operating system, so that it
// also runs inside the emulator image.
#include "hw/Korvel_mcu_regs.h"
#include "hw/model/Korvel_mcu_internal.h"
#include "hw/model/Korvel_mcu_model.h"

#include <cstddef>
#include <cstdint>

// Plays the microcontroller's peripherals for the set-up code: the register names are references
// into the one Mcu object, and Reg_Write and Reg_Read carry out what an access sets off. A write
// is stored first and then turned into its effect on units, slices or flags; a read moves time on
// and lets the oscillator, the PLL and the converter come ready after a number of polls. Edge
// functions bring in outside events, and their starts take effect only on slices that slice_live
// accepts. Software therefore has to release and clock a unit and wake its slices before starting
// them. The remaining functions work out frequencies, conversions and output states from the same
// registers.
SysCtlRegs& SYSCTL = Mcu.sysctl;
TimerUnitRegs& PWM_A = Mcu.pwm_a_unit;
// A reference to the whole array, not a pointer to its first slice, so the length stays part of
// the type and a block of another size would not bind.
TimerSliceRegs (&PWM_A_SLICE)[4] = Mcu.pwm_a;
TimerUnitRegs& PWM_B = Mcu.pwm_b_unit;
TimerSliceRegs (&PWM_B_SLICE)[4] = Mcu.pwm_b;
TimerUnitRegs& SR_UNIT = Mcu.sr_unit;
TimerSliceRegs (&SR_SLICE)[4] = Mcu.sr;
TimerUnitRegs& CAP_UNIT = Mcu.cap_unit;
TimerSliceRegs (&CAP_SLICE)[4] = Mcu.cap_timer;
DeadTimeUnitRegs& DT_UNIT = Mcu.dt_unit;
DeadTimeChannelRegs (&DT_CHANNEL)[2] = Mcu.dead_time;
RoutingRegs& ROUTING = Mcu.routing;
AdcRegs& ADC_UNIT = Mcu.adc;
SerialRegs& SERIAL_CH = Mcu.serial;
PortRegs (&PORT)[3] = Mcu.port;
ClockRegs& CLOCK = Mcu.clock;
FlashCtlRegs& FLASH_CTL = Mcu.flash_ctl;
CoreRegs& CORE = Mcu.core;
SysTimerRegs& SYSTIMER = Mcu.systimer;

namespace {

// Called by stuck_check when a status poll seems endless; while it is null the model traps
// instead.
McuStuckGuard g_stuck_guard = nullptr;

// Compares addresses as integers, because ordering pointers into different objects has no defined
// result. The end is exclusive, so a register just behind the block belongs to the next one.
template <typename T>
bool within(const uint32_t* p, const T& block) {
    const auto a = reinterpret_cast<uintptr_t>(p);
    const auto b = reinterpret_cast<uintptr_t>(&block);
    return a >= b && a < b + sizeof(T);
}

// Valid only after within() has accepted p for the same block: a lower address would wrap to a
// huge distance. A register 12 bytes into the block is word 3.
template <typename T>
int32_t word_of(const uint32_t* p, const T& block) {
    return static_cast<int32_t>(
        (reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(&block)) / sizeof(uint32_t));
}

// Needs both conditions; Reg_Write keeps released and clocked up to date from the request
// registers, so the order of the two requests does not matter.
bool unit_on(uint32_t unit) {
    return (Mcu.sysctl.released & unit) != 0u && (Mcu.sysctl.clocked & unit) != 0u;
}

// Which unit a slice belongs to, and its index there.
struct SliceHome {
    TimerUnitRegs* unit;
    uint32_t unit_bit;
    uint32_t index;
};

// By address: the slice arrays lie in one object, so four range checks find it.
template <std::size_t N>
bool among(const McuTimerSlice& s, const McuTimerSlice (&slices)[N], uint32_t& index) {
    const auto a = reinterpret_cast<uintptr_t>(&s);
    const auto b = reinterpret_cast<uintptr_t>(&slices[0]);
    // sizeof covers all N slices here, since the parameter is a reference to the array and not a
    // pointer.
    if (a < b || a >= b + sizeof(slices)) {
        return false;
    }
    // The division rounds down, so an address inside a slice also gives that slice's index.
    index = static_cast<uint32_t>((a - b) / sizeof(McuTimerSlice));
    return true;
}

SliceHome home_of(const McuTimerSlice& s) {
    uint32_t i = 0;
    if (among(s, Mcu.pwm_a, i)) {
        return SliceHome{&Mcu.pwm_a_unit, UNIT_PWM_A, i};
    }
    if (among(s, Mcu.cap_timer, i)) {
        return SliceHome{&Mcu.cap_unit, UNIT_CAPTURE, i};
    }
    if (among(s, Mcu.sr, i)) {
        return SliceHome{&Mcu.sr_unit, UNIT_SR, i};
    }
    if (among(s, Mcu.pwm_b, i)) {
        return SliceHome{&Mcu.pwm_b_unit, UNIT_PWM_B, i};
    }
    // A slice outside the four arrays has no unit; slice_live tests for the null pointer before it
    // uses the other fields.
    return SliceHome{nullptr, 0, 0};
}

// A slice follows hardware events only once its unit is out of reset with its
// clock, the timer clock and its prescaler on, and the slice is out of idle.
bool slice_live(const McuTimerSlice& s) {
    const SliceHome h = home_of(s);
    return h.unit != nullptr && unit_on(h.unit_bit) && Mcu.sysctl.timer_clock != 0u &&
           h.unit->prescaler_on != 0u && (h.unit->awake & (1u << h.index)) != 0u;
}

// A start that arrives while the slice is not live is dropped, not kept for later: waking the
// slice afterwards does not start it.
void event_start(McuTimerSlice& s) {
    if (slice_live(s)) {
        McuModel_Start(s);
    }
}

void event_stop(McuTimerSlice& s) {
    // A stop event returns the slice to the start of its period, as
    // Hw_StopShared does: the next start begins a whole new pulse.
    s.running = 0;
    s.count = 0;
}

// Carries out a write to a timer unit for the slices whose bits are set. Reg_Write has already
// stored the value, so it has to be cleared here for requests and left alone for settings.
void unit_request(TimerUnitRegs& u, McuTimerSlice* slices, uint32_t* reg, uint32_t value) {
    // These two hold state that slice_live reads; clearing them like a request would put every
    // slice of the unit to sleep.
    if (reg == &u.prescaler_on || reg == &u.awake) {
        return;
    }
    *reg = 0; // requests read back as 0
    // Bit i stands for slice i, so a value of 0x5 acts on slices 0 and 2 and leaves 1 and 3 as
    // they are.
    for (uint32_t i = 0; i < 4u; ++i) {
        if ((value & (1u << i)) == 0u) {
            continue;
        }
        McuTimerSlice& s = slices[i];
        if (reg == &u.idle_enter) {
            // Going idle also stops the slice and clears its count, so a later wake and start
            // begin from zero.
            u.awake &= ~(1u << i);
            s.running = 0;
            s.count = 0;
        } else if (reg == &u.idle_leave) {
            u.awake |= 1u << i;
        } else if (reg == &u.transfer_request) {
            // Only marks the transfer as requested and counts it; the shadow values are not copied
            // here.
            s.transfer_requested = 1;
            ++s.commits;
        } else if (reg == &u.run) {
            // Goes through event_start, so a run request before idle_leave, or without the
            // prescaler, has no effect.
            event_start(s);
        }
    }
}

// Takes the bits that have just gone from 0 to 1. Only the PWM_B bit is acted on, and there only
// slices set to start on the global signal's rising edge.
void global_start_edges(uint32_t rising) {
    if ((rising & UNIT_PWM_B) == 0u) {
        return;
    }
    for (McuTimerSlice& s : Mcu.pwm_b) {
        if (s.start_input == EVIN_GLOBAL_START && (s.start_edge & EV_RISING) != 0u) {
            event_start(s);
        }
    }
}

// ---- Clock system ----------------------------------------------------------------------

uint32_t pll_input_hz() {
    const ClockRegs& c = Mcu.clock;
    if (c.pll_input == PLL_INPUT_BACKUP) {
        return MCU_BACKUP_HZ;
    }
    // A missing oscillator gives 0 Hz, which puts the VCO below its range and so prevents a lock
    // in update_clock.
    if ((c.pll_control & PLL_CTRL_OSC_OFF) != 0u || Mcu.clk.osc_usable == 0u) {
        return 0;
    }
    return MCU_CRYSTAL_HZ;
}

// Divides before it multiplies: 12 MHz with pll_p 1 and pll_n 79 gives 6 MHz x 80 = 480 MHz. The
// 64-bit type keeps the product from overflowing before the final cast.
uint32_t vco_hz() {
    const ClockRegs& c = Mcu.clock;
    return static_cast<uint32_t>(static_cast<uint64_t>(pll_input_hz()) / (c.pll_p + 1u) *
                                 (c.pll_n + 1u));
}

// Brings the oscillator and lock state up to date; `poll` when software reads
// the status (the start-up and the lock detection advance per read).
void update_clock(bool poll) {
    const ClockRegs& c = Mcu.clock;
    McuClockModel& m = Mcu.clk;
    const bool osc_can_run = c.osc_mode == OSC_MODE_CRYSTAL && c.osc_band == OSC_BAND_12MHZ &&
                             c.pll_input == PLL_INPUT_OSC &&
                             (c.pll_control & PLL_CTRL_OSC_WD_RESET) == 0u &&
                             Mcu.fault.osc_never_usable == 0u;
    // Losing a condition resets the count, so a restarted oscillator needs the full number of
    // polls again.
    if (!osc_can_run) {
        m.osc_reads = 0;
        m.osc_usable = 0;
    } else if (m.osc_usable == 0u && poll) {
        ++m.osc_reads;
        m.osc_usable = m.osc_reads >= MCU_OSC_START_READS ? 1u : 0u;
    }
    // The VCO's range is 260 to 520 MHz.
    const uint32_t vco = vco_hz();
    const bool can_lock = (c.pll_control & (PLL_CTRL_PLL_ON | PLL_CTRL_VCO_ON)) ==
                              (PLL_CTRL_PLL_ON | PLL_CTRL_VCO_ON) &&
                          (c.pll_control & PLL_CTRL_INPUT_OFF) == 0u && vco >= 260000000u &&
                          vco <= 520000000u && Mcu.fault.vco_never_locks == 0u;
    if (!can_lock) {
        m.lock_reads = 0;
        m.vco_locked = 0;
    } else if (m.vco_locked == 0u && poll) {
        ++m.lock_reads;
        m.vco_locked = m.lock_reads >= MCU_VCO_LOCK_READS ? 1u : 0u;
    }
    // Rebuilt completely from the model state on each update, so nothing stored in the status
    // register survives.
    Mcu.clock.pll_status = (m.osc_usable != 0u ? PLL_STAT_OSC_USABLE : 0u) |
                           (m.vco_locked != 0u ? PLL_STAT_VCO_LOCK : 0u);
    // The trap flags record every moment without a usable clock; software clears them.
    Mcu.clock.trap_status |=
        (m.osc_usable == 0u ? TRAP_OSC_WATCHDOG : 0u) | (m.vco_locked == 0u ? TRAP_VCO_LOCK : 0u);
}

// Derives the down-counter from the processor cycles passed since timer_start instead of stepping
// it, so the count is brought up to date only when it is read.
void read_systimer() {
    SysTimerRegs& t = Mcu.systimer;
    McuClockModel& m = Mcu.clk;
    if ((t.control & SYSTIMER_ENABLE) == 0u) {
        // The value stays where it was, and the next read after enabling takes it up again as a
        // fresh start.
        m.timer_running = 0;
        return;
    }
    if (m.timer_running == 0u) {
        m.timer_running = 1;
        if (t.value == 0u) {
            // A cleared count reloads on the first clock: a new wait begins.
            m.timer_start = m.cpu_cycles;
            if (m.wait_count < MCU_WAIT_LOG) {
                m.waits[m.wait_count] = McuTimerWait{t.load, Mcu_CoreClockHz(), 0};
            }
            // Counts on past the end of the log, so the number of waits stays right although the
            // later ones have no entry.
            ++m.wait_count;
        } else {
            // Sets the start back so that the count goes on from its present value: with load 100
            // and value 40 the start lies 60 cycles ago, and the line below gives 40 again.
            m.timer_start = m.cpu_cycles - (t.load - t.value);
        }
    }
    // A full period is load + 1 cycles: with load 1349 the count is 0 after 1349 cycles and back
    // at 1349 after 1350.
    const uint32_t elapsed = m.cpu_cycles - m.timer_start;
    t.value = t.load - elapsed % (t.load + 1u);
    // Keeps the length of the latest wait current on every read. Once the log has overflowed
    // nothing is written, so the last entry is not overwritten by later waits.
    if (m.wait_count != 0u && m.wait_count <= MCU_WAIT_LOG) {
        m.waits[m.wait_count - 1u].cycles = elapsed;
    }
}

// ---- ADC ---------------------------------------------------------------------------------

bool adc_module_ready() {
    return unit_on(UNIT_ADC) && Mcu.adc.module_enable != 0u &&
           (Mcu.adc.module_status & ADC_MODULE_READY) != 0u;
}

// Ready comes after MCU_ADC_READY_READS polls, and losing the clock, the release or the enable bit
// takes it away and starts the count afresh.
void read_adc_module() {
    McuAdcModel& m = Mcu.adc_model;
    if (unit_on(UNIT_ADC) && Mcu.adc.module_enable != 0u && Mcu.fault.adc_never_ready == 0u) {
        if (m.ready_reads < MCU_ADC_READY_READS) {
            ++m.ready_reads;
        }
        if (m.ready_reads >= MCU_ADC_READY_READS) {
            Mcu.adc.module_status |= ADC_MODULE_READY;
        }
    } else {
        m.ready_reads = 0;
        Mcu.adc.module_status &= ~ADC_MODULE_READY;
    }
}

void read_adc_group(int g) {
    McuAdcModel& m = Mcu.adc_model;
    AdcGroupRegs& grp = Mcu.adc.group[g];
    // Calibration stays done once reached, even if the module is switched off later;
    // group_converts checks the module separately.
    if ((grp.status & ADC_CALIBRATED) != 0u) {
        return;
    }
    // The start-up calibration runs once the converter is enabled, the
    // calibration was requested and the group's arbiter runs.
    if (adc_module_ready() && Mcu.adc.calibrate != 0u && grp.permanent != 0u &&
        Mcu.fault.adc_never_calibrated == 0u) {
        ++m.cal_reads[g];
        if (m.cal_reads[g] >= MCU_ADC_CAL_READS) {
            grp.status |= ADC_CALIBRATED;
        }
    }
}

// Counts a not-ready read of a status that has no time-out; past the limit the
// guard decides (a test fails and unwinds), or the model traps.
void stuck_check(int which, bool ready, const char* what) {
    // One counter for each polled status: 0 for the module, 1 and 2 for the groups. A single ready
    // read clears it, so only an unbroken run of failures reaches the limit.
    uint32_t& n = Mcu.adc_model.unready_reads[which];
    if (ready) {
        n = 0;
        return;
    }
    if (++n < MCU_POLL_LIMIT) {
        return;
    }
    // Cleared before the guard is called, because a guard that unwinds does not come back here;
    // the next poll then starts with a fresh count.
    n = 0;
    if (g_stuck_guard == nullptr) {
        __builtin_trap();
    }
    g_stuck_guard(what);
}

bool group_converts(const AdcGroupRegs& g, uint32_t source) {
    return adc_module_ready() && (g.status & ADC_CALIBRATED) != 0u && g.permanent != 0u &&
           (g.arbitration_slots & source) != 0u;
}

// The layer's measurement slot behind a group's result slot (board wiring of
// the signals, fixed with the layer), or -1.
int32_t logical_slot(int g, uint32_t result_slot) {
    static const int32_t group0[8] = {ADC_U2, ADC_I12, ADC_I22, ADC_U1, -1, ADC_I21, -1, -1};
    static const int32_t group1[8] = {ADC_T1, ADC_T2, ADC_I11, -1, -1, -1, -1, -1};
    // Keeps the index inside the two tables, since the slot number comes from a register that
    // software can set freely.
    if (result_slot >= 8u) {
        return -1;
    }
    return g == 0 ? group0[result_slot] : group1[result_slot];
}

// Follows the channel to its result slot and from there to the layer's slot. With no pins driven,
// or a slot without a signal, the earlier result stays in place.
void convert(int g, uint32_t channel) {
    if (channel >= 8u || Mcu.adc_pins_driven == 0u) {
        return;
    }
    const int32_t slot = logical_slot(g, Mcu.adc.group[g].channel_slot[channel]);
    if (slot >= 0) {
        // 12-bit results; the filtering mode keeps their scale.
        Mcu.adc_result[slot] = Mcu.adc_pin[g][channel] & 0xFFFu;
    }
}

// ---- Serial channel --------------------------------------------------------------------------

bool serial_on() {
    return unit_on(UNIT_SERIAL) && Mcu.serial.enable != 0u && Mcu.serial.mode == SERIAL_MODE_ASYNC;
}

} // namespace

// Passing null brings back the trap.
void Mcu_SetStuckGuard(McuStuckGuard guard) {
    g_stuck_guard = guard;
}

// ---- Request registers -------------------------------------------------------------------------

void Reg_Write(uint32_t& reg, uint32_t value) {
    // Needed for the edge detection of global_start, since the register is overwritten on the next
    // line.
    const uint32_t old = reg;
    reg = value;
    uint32_t* p = &reg;
    int32_t block = MCU_BLK_OTHER;
    int32_t word = 0;
    if (within(p, Mcu.sysctl)) {
        SysCtlRegs& c = Mcu.sysctl;
        block = MCU_BLK_SYSCTL;
        word = word_of(p, c);
        if (p == &c.reset_assert) {
            c.released &= ~value;
            c.reset_assert = 0;
        } else if (p == &c.reset_release) {
            c.released |= value;
            c.reset_release = 0;
        } else if (p == &c.clock_on) {
            c.clocked |= value;
            c.clock_on = 0;
        } else if (p == &c.global_start) {
            // Only bits that were 0 before count as rising. Writing the same value twice starts
            // nothing the second time; the bit has to be written back to 0 in between.
            global_start_edges(value & ~old);
        } else if (p == &c.watchdog_disable) {
            // Once stopped the watchdog stays stopped: a write of 0 leaves the flag as it is.
            c.watchdog_stopped = value != 0u ? 1u : c.watchdog_stopped;
            c.watchdog_disable = 0;
        }
    } else if (within(p, Mcu.pwm_a_unit)) {
        block = MCU_BLK_PWM_A;
        word = word_of(p, Mcu.pwm_a_unit);
        unit_request(Mcu.pwm_a_unit, Mcu.pwm_a, p, value);
    } else if (within(p, Mcu.pwm_b_unit)) {
        block = MCU_BLK_PWM_B;
        word = word_of(p, Mcu.pwm_b_unit);
        unit_request(Mcu.pwm_b_unit, Mcu.pwm_b, p, value);
    } else if (within(p, Mcu.sr_unit)) {
        block = MCU_BLK_SR;
        word = word_of(p, Mcu.sr_unit);
        unit_request(Mcu.sr_unit, Mcu.sr, p, value);
    } else if (within(p, Mcu.cap_unit)) {
        block = MCU_BLK_CAPTURE;
        word = word_of(p, Mcu.cap_unit);
        unit_request(Mcu.cap_unit, Mcu.cap_timer, p, value);
    } else if (within(p, Mcu.dt_unit)) {
        DeadTimeUnitRegs& d = Mcu.dt_unit;
        block = MCU_BLK_DEAD_TIME;
        word = word_of(p, d);
        for (uint32_t i = 0; i < 2u; ++i) {
            if ((value & (1u << i)) == 0u) {
                continue;
            }
            if (p == &d.reference_transfer) {
                // The comparator sees the new reference only on this request, cut to 10 bits: a
                // shadow value of 0x7FF becomes 0x3FF.
                d.comparator[i].reference = d.comparator[i].shadow_reference & 0x3FFu;
            } else if (p == &d.start) {
                d.running |= 1u << i;
            }
        }
        // Only the two requests read back as 0; other registers of the unit keep what was written.
        if (p == &d.reference_transfer || p == &d.start) {
            reg = 0;
        }
    } else if (within(p, Mcu.serial)) {
        block = MCU_BLK_SERIAL;
        word = word_of(p, Mcu.serial);
        if (p == &Mcu.serial.flag_clear) {
            // Writing a 1 clears that flag and a 0 leaves it, so software can clear one flag
            // without touching the others.
            Mcu.serial.flags &= ~value;
            reg = 0;
        }
    } else if (within(p, Mcu.port)) {
        // The word index counts through all ports, so dividing by the words of one port gives the
        // port number; the word logged below is then taken relative to that port.
        const int32_t n = word_of(p, Mcu.port) / static_cast<int32_t>(sizeof(PortRegs) / 4u);
        PortRegs& port = Mcu.port[n];
        block = MCU_BLK_PORT0 + n;
        word = word_of(p, port);
        if (p == &port.set_reset) {
            // If a pin is named in both halves it ends low, because the clear is applied after the
            // set: 0x00020002 drives pin 1 low.
            McuModel_PortSetReset(port.out, value);
            reg = 0;
        }
    } else if (within(p, Mcu.clock)) {
        ClockRegs& c = Mcu.clock;
        block = MCU_BLK_CLOCK;
        word = word_of(p, c);
        if (p == &c.lock_restart) {
            // Drops the lock, so the full number of polls is needed again. pll_status shows this
            // from the next update on.
            Mcu.clk.lock_reads = 0;
            Mcu.clk.vco_locked = 0;
            reg = 0;
        } else if (p == &c.trap_clear) {
            // The flag comes back at the next clock update if its cause is still there, so
            // clearing makes sense only once oscillator and VCO are good.
            c.trap_status &= ~value;
            reg = 0;
        }
    } else if (within(p, Mcu.systimer)) {
        block = MCU_BLK_SYSTIMER;
        word = word_of(p, Mcu.systimer);
        // Whatever value is written, the count becomes 0, and read_systimer takes this as the
        // beginning of a new wait.
        if (p == &Mcu.systimer.value) {
            reg = 0;
            Mcu.clk.timer_running = 0;
        }
    }
    // Logs the value as written, not what is left in the register, which for a request is already
    // 0.
    if (McuLog.registers != 0u) {
        Mcu_Log(OP_RegWrite, block, word, static_cast<int32_t>(value));
    }
}

// ---- Status registers
// ----------------------------------------------------------------------------

uint32_t Reg_Read(uint32_t& reg) {
    // Each read costs time, and this is what lets a loop polling the timer see its count fall. It
    // is added first, so a timer read includes its own cycles.
    Mcu.clk.cpu_cycles += MCU_CYCLES_PER_READ;
    const uint32_t* p = &reg;
    if (p == &Mcu.systimer.value) {
        read_systimer();
    } else if (p == &Mcu.clock.pll_status) {
        update_clock(true);
    } else if (p == &Mcu.adc.module_status) {
        read_adc_module();
        stuck_check(0, (reg & ADC_MODULE_READY) != 0u, "converter enable");
    } else if (p == &Mcu.adc.group[0].status) {
        read_adc_group(0);
        stuck_check(1, (reg & ADC_CALIBRATED) != 0u, "group 0 calibration");
    } else if (p == &Mcu.adc.group[1].status) {
        read_adc_group(1);
        stuck_check(2, (reg & ADC_CALIBRATED) != 0u, "group 1 calibration");
    }
    return reg;
}

// ---- Start-up hook
// -------------------------------------------------------------------------------

// The host's and the emulator's start-up code allow the PLL set-up unless a
// test forbids it.
extern "C" uint32_t AllowPLLInitByStartup(void) {
    return Mcu.fault.pll_init_forbidden != 0u ? 0u : 1u;
}

// ---- Clocks
// ----------------------------------------------------------------------------------------

uint32_t Mcu_CoreClockHz() {
    const ClockRegs& c = Mcu.clock;
    // Brings the lock state up to date without counting as a poll, so asking for the frequency
    // does not bring the oscillator or the PLL any nearer to ready.
    update_clock(false);
    uint32_t sys = MCU_BACKUP_HZ;
    if ((c.sys_clock & SYS_CLOCK_PLL) != 0u && Mcu.clk.vco_locked != 0u) {
        if ((c.pll_control & PLL_CTRL_BYPASS) != 0u) {
            sys = pll_input_hz();
        } else {
            // With a 480 MHz VCO, pll_k2 19 gives 24 MHz and pll_k2 3 gives 120 MHz, before the
            // system and processor dividers.
            sys = vco_hz() / (c.pll_k2 + 1u);
        }
    }
    // A PLL selected without lock leaves the system on the backup clock.
    return sys / ((c.sys_clock & SYS_CLOCK_DIV_MASK) + 1u) / (c.cpu_div + 1u);
}

uint32_t Mcu_PeripheralClockHz() {
    return Mcu_CoreClockHz() / (Mcu.clock.pbus_div + 1u);
}

uint32_t Mcu_TimerClockHz() {
    return Mcu_CoreClockHz() / (Mcu.clock.timer_div + 1u);
}

// ---- Serial channel
// ----------------------------------------------------------------------------------

uint32_t Mcu_SerialBaud() {
    const SerialRegs& s = Mcu.serial;
    if (!serial_on()) {
        return 0;
    }
    const uint64_t f = Mcu_PeripheralClockHz();
    uint64_t steps = 0;
    if (s.frac_mode != 0u) {
        // Fractional mode passes step/1024 of the clock: 120 MHz with step 512 gives 60 MHz, and
        // prediv 24 and quanta 15 then give 150000 baud. The product needs 64 bits.
        steps = f * (s.frac_step & 0x3FFu) / 1024u;
    } else if ((s.frac_step & 0x3FFu) != 0u) {
        // The masked step is at most 1023, so the divisor is at least 1. Step 0 is left out and
        // gives no clock.
        steps = f / (1024u - (s.frac_step & 0x3FFu));
    }
    return static_cast<uint32_t>(steps / (s.prediv + 1u) / (s.quanta + 1u));
}

// Gives the interrupt that a received character raises, or -1 if the present set-up could not
// receive one: 8 data bits, low bit first, no parity, one stop bit, with the pin an input that no
// peripheral holds.
int32_t Mcu_SerialRxIrq() {
    const SerialRegs& s = Mcu.serial;
    const uint32_t rx_pin = PIN(5);
    const bool frames = s.word_length == 8u && s.frame_length == 8u && s.lsb_first != 0u &&
                        s.parity == 0u && s.stop_bits == 1u;
    const bool wired = s.rx_input == SERIAL_RX_INPUT_P0_5 && (Mcu.port[0].output & rx_pin) == 0u &&
                       (Mcu.port[0].hw_select & rx_pin) == 0u;
    if (!serial_on() || !frames || !wired || Mcu_SerialBaud() == 0u ||
        (s.irq_enable & SERIAL_IRQ_RX) == 0u) {
        return -1;
    }
    // Service request lines 0 and 1 of the channel reach the core as these two.
    if (s.rx_line == 0u) {
        return IRQ_SERIAL_RX;
    }
    return s.rx_line == 1u ? IRQ_SERIAL_TX : -1;
}

// ---- Event inputs
// ---------------------------------------------------------------------------------------

void Mcu_SyncEdge(int32_t stage, uint32_t edge) {
    const int i = stage == 2 ? 1 : 0;
    McuTimerSlice& main = Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_MAIN : MCU_PWMA_STAGE1_MAIN];
    McuTimerSlice& shared = Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_SHARED : MCU_PWMA_STAGE1_SHARED];
    // A running main slice is restarted only if synchronising is switched on for the stage;
    // otherwise the edge is ignored until its pulse has ended.
    if (main.start_input == EVIN_SYNC && (main.start_edge & edge) != 0u &&
        (main.running == 0u || Mcu.stage_sync[i] != 0u)) {
        event_start(main);
    }
    if (Mcu.shared_trigger[i] != 0u && shared.start_input == EVIN_SYNC &&
        (shared.start_edge & edge) != 0u) {
        event_start(shared);
    }
}

void Mcu_RoutedEdge(int32_t channel, uint32_t edge) {
    if (channel < 0 || channel > 3 || !unit_on(UNIT_ROUTING)) {
        return;
    }
    const auto ch = static_cast<uint32_t>(channel);
    if ((Mcu.routing.edge[ch] & edge) == 0u || Mcu.routing.gating[ch] != ROUTE_PASS_ALL) {
        return;
    }
    // Counted for all four channels, although only 1 and 2 lead to a shared slice below.
    ++Mcu.routing_pulses[ch];
    if (channel != 1 && channel != 2) {
        return;
    }
    // A routed event is a short pulse: a slice waiting for either of its edges sees it.
    McuTimerSlice& s = Mcu.pwm_a[channel == 2 ? MCU_PWMA_STAGE2_SHARED : MCU_PWMA_STAGE1_SHARED];
    // The stop is handled before the start: a slice set to both on this input is cleared and then
    // begins a new pulse. The other order would leave it stopped.
    if (s.stop_input == EVIN_ROUTED && s.stop_edge != 0u) {
        event_stop(s);
    }
    if (s.start_input == EVIN_ROUTED && s.start_edge != 0u) {
        event_start(s);
    }
}

void Mcu_SrTriggerEdge(int32_t timer, uint32_t edge) {
    // The timer number indexes the slice array directly, so it is checked first.
    if (timer < SR1A || timer > SR2B) {
        return;
    }
    McuTimerSlice& s = Mcu.sr[timer];
    if (s.start_input == EVIN_TRIGGER && (s.start_edge & edge) != 0u) {
        event_start(s);
    }
}

void Mcu_CaptureInputEdge(int32_t slot, uint32_t input, uint32_t edge) {
    // The range tests have to come first, since slice_live is given the indexed element.
    if (slot < 0 || slot >= CAP_SLOT_COUNT || !slice_live(Mcu.cap_timer[slot])) {
        return;
    }
    McuTimerSlice& s = Mcu.cap_timer[slot];
    // The count is taken before a start on the same edge restarts the slice.
    if (s.capture_input == input && (s.capture_edge & edge) != 0u) {
        Mcu.capture[slot] = McuCaptureSlot{s.count & 0xFFFFu, 1};
    }
    if (s.start_input == input && (s.start_edge & edge) != 0u) {
        // Started directly, because slice_live was already checked at the top.
        McuModel_Start(s);
    }
}

// ---- Converter
// --------------------------------------------------------------------------------------------

void McuModel_AdcTrigger(uint32_t trigger, uint32_t n) {
    for (int g = 0; g < 2; ++g) {
        AdcGroupRegs& grp = Mcu.adc.group[g];
        const uint32_t need = ADC_QUEUE_VALID | ADC_QUEUE_EXT_TRIGGER;
        if (grp.queue_trigger != trigger || (grp.queue_trigger_edge & EV_RISING) == 0u ||
            (grp.queue_flags & need) != need || !group_converts(grp, ADC_ARB_QUEUE)) {
            continue;
        }
        // Without refill the entry is used up by its first conversion.
        const uint32_t k = (grp.queue_flags & ADC_QUEUE_REFILL) != 0u ? n : 1u;
        Mcu.adc_queue_conversions[g] += k;
        convert(g, grp.queue_channel);
        if ((grp.queue_flags & ADC_QUEUE_REFILL) == 0u) {
            // Makes the entry invalid, so later triggers pass this group by until software queues
            // it again.
            grp.queue_flags &= ~ADC_QUEUE_VALID;
        }
    }
}

void McuModel_AdcSweep() {
    if ((Mcu.adc.sweep_flags & ADC_SWEEP_LOAD_EVENT) == 0u) {
        return;
    }
    bool any = false;
    for (int g = 0; g < 2; ++g) {
        if (!group_converts(Mcu.adc.group[g], ADC_ARB_BACKGROUND)) {
            continue;
        }
        for (uint32_t ch = 0; ch < 8u; ++ch) {
            if ((Mcu.adc.sweep_channels[g] & (1u << ch)) != 0u) {
                convert(g, ch);
                any = true;
            }
        }
    }
    if (any) {
        // Counts the sweep once, however many channels it covered, and not at all if no group
        // could convert.
        ++Mcu.adc_sweeps_done;
    }
}

// ---- Outputs the plant reads
// ---------------------------------------------------------------------------

int32_t Mcu_PwmChannelReady(int32_t stage) {
    const DeadTimeChannelRegs& c = Mcu.dead_time[stage == 2 ? 1 : 0];
    const uint32_t power = stage == 2 ? DT_POWER_CH2 : DT_POWER_CH1;
    // The insertion counts only with the output set on the rising and cleared on the falling edge;
    // swapped edges report not ready.
    const bool ready = unit_on(UNIT_DEAD_TIME) && Mcu.dt_unit.hr_enable != 0u &&
                       (Mcu.dt_unit.power & power) != 0u && c.insertion != 0u &&
                       c.set_edge == EV_RISING && c.clear_edge == EV_FALLING;
    return ready ? 1 : 0;
}

int32_t Mcu_FanOn(int32_t fan) {
    const McuTimerSlice& s = Mcu.pwm_b[fan == 2 ? MCU_PWMB_FAN2 : MCU_PWMB_FAN1];
    const uint32_t pin = fan == 2 ? PIN(1) : PIN(0);
    // A fan counts as on only when the compare value reaches the period: period 1000 with compare
    // 500 gives 0. The test for period 0 is needed because 0 >= 0 would otherwise pass as full on.
    const bool on = s.running != 0u && s.period != 0u && s.compare1 >= s.period &&
                    (Mcu.port[MCU_PORT_MISC].peripheral & pin) != 0u &&
                    (Mcu.port[MCU_PORT_MISC].output & pin) != 0u;
    return on ? 1 : 0;
}

int32_t Mcu_PinOutput(int port, uint32_t pin) {
    // With several pins in the mask all of them have to be outputs. The port number is not checked
    // and has to be 0 to 2.
    if ((Mcu.port[port].output & pin) != pin) {
        return -1;
    }
    return Mcu_PinLevel(port, pin);
}
