// Set-up of the timers: the stages' main timers and PWM channels, the
// comparators, the SR timers, the fan timers, the event routing and the capture
// unit; and the run-time reconfiguration of each stage's shared timer between
// start-up pulse generator and SR reference. The ports, the converter and the
// serial channel are set up in Korvel_init_io.cpp.
#include "Korvel_init.h"

#include "hw/Korvel_hw.h"
#include "hw/Korvel_mcu_regs.h"

namespace {

constexpr uint32_t kSlice0 = REG_BIT(0);
constexpr uint32_t kSlice1 = REG_BIT(1);
constexpr uint32_t kSlice2 = REG_BIT(2);
constexpr uint32_t kSlice3 = REG_BIT(3);
constexpr uint32_t kAllSlices = kSlice0 | kSlice1 | kSlice2 | kSlice3;

// PWM unit A slices (the same numbers as the layer uses).
constexpr uint32_t kMain1 = 0u;
constexpr uint32_t kShared1 = 1u;
constexpr uint32_t kShared2 = 2u;
constexpr uint32_t kMain2 = 3u;
// PWM unit B fan slices.
constexpr uint32_t kFanSlices = kSlice1 | kSlice2;
// Port 2 pins 0 and 1: fans 1 and 2.
constexpr uint32_t kFanPins = REG_BIT(0) | REG_BIT(1);
// Port 2 pins 2 to 5: the capture unit's inputs.
constexpr uint32_t kCapturePins = REG_BIT(2) | REG_BIT(3) | REG_BIT(4) | REG_BIT(5);

void reset_release_clock(uint32_t units) {
    Reg_Write(SYSCTL.reset_assert, units);
    Reg_Write(SYSCTL.reset_release, units);
    Reg_Write(SYSCTL.clock_on, units);
}

void no_events(TimerSliceRegs& s) {
    s.start_input = EVIN_NONE;
    s.start_edge = 0u;
    s.start_clears = 0u;
    s.stop_input = EVIN_NONE;
    s.stop_edge = 0u;
    s.capture_input = EVIN_NONE;
    s.capture_edge = 0u;
    s.cmp2_up_event = 0u;
}

// A stage's main timer: 480 ticks (249.5 kHz) at 50 % until the tick writes
// its own values. It starts with the first falling sync edge, so that the
// stage's switching locks to its sync input from the first period on.
void main_timer(TimerSliceRegs& s) {
    no_events(s);
    s.one_shot = 0u;
    s.start_input = EVIN_SYNC;
    s.start_edge = EV_FALLING;
    s.start_clears = 1u;
    s.passive_high = 0u;
    s.shadow_period = 480u;
    s.shadow_compare1 = 240u;
    s.shadow_compare2 = 240u;
    // Starts the conversion of the stage's primary current in mid-period.
    s.cmp2_up_event = 1u;
}

void pwm_channel(DeadTimeChannelRegs& c) {
    c.hr_edges = EV_BOTH;
    c.insertion = 1u;
    c.transfer_with_slice = 1u;
    c.set_edge = EV_RISING;
    c.clear_edge = EV_FALLING;
    c.time_base = static_cast<uint32_t>(TB_MAIN);
    c.passive_high = 0u;
    c.shadow_rising = 48u; // 400 ns
    c.shadow_falling = 48u;
    c.shadow_enable = 1u;
}

// The start-up pulse generator: one pulse per sync edge, ended early by the
// start-up stop input (the stage's routed SR trigger signal).
void shared_startup(uint32_t channel, uint32_t slice, int32_t x) {
    const uint32_t bit = REG_BIT(slice);
    ROUTING.edge[channel] = EV_RISING;
    Reg_Write(PWM_A.idle_enter, bit);
    TimerSliceRegs& s = PWM_A_SLICE[slice];
    no_events(s);
    s.one_shot = 1u;
    s.start_input = EVIN_SYNC;
    s.start_edge = EV_BOTH;
    s.stop_input = EVIN_ROUTED;
    s.stop_edge = EV_RISING;
    s.passive_high = 0u;
    // x in ns; one tick is 1000/120 ns: the period lasts 2x ns, the compares x ns.
    const int64_t ns = x;
    s.shadow_period = static_cast<uint32_t>(ns * 240 / 1000);
    s.shadow_compare1 = static_cast<uint32_t>(ns * 120 / 1000);
    s.shadow_compare2 = static_cast<uint32_t>(ns * 120 / 1000);
    Reg_Write(PWM_A.idle_leave, bit);
    Reg_Write(PWM_A.transfer_request, bit);
    Reg_Write(PWM_A.run, bit);
}

// The SR reference: one 480-tick period per routed SR trigger edge, restarted
// by each; the tick writes the stage's period and half period into it.
void shared_sr(uint32_t channel, uint32_t slice, uint32_t routed_edge) {
    const uint32_t bit = REG_BIT(slice);
    ROUTING.edge[channel] = routed_edge;
    Reg_Write(PWM_A.idle_enter, bit);
    TimerSliceRegs& s = PWM_A_SLICE[slice];
    no_events(s);
    s.one_shot = 1u;
    s.start_input = EVIN_ROUTED;
    s.start_edge = EV_FALLING;
    s.start_clears = 1u;
    s.passive_high = 0u;
    s.shadow_period = 480u;
    s.shadow_compare1 = 240u;
    s.shadow_compare2 = 0u;
    Reg_Write(PWM_A.idle_leave, bit);
    Reg_Write(PWM_A.transfer_request, bit);
}

} // namespace

void Init_PWM() {
    reset_release_clock(UNIT_PWM_A | UNIT_PWM_B | UNIT_ROUTING | UNIT_DEAD_TIME);
    reset_release_clock(UNIT_SR);
    SYSCTL.timer_clock = 1u;

    // Dead-time unit and its comparators.
    DT_UNIT.analog_config = DT_ANALOG_CONFIG;
    DT_UNIT.power = DT_POWER_CMP1 | DT_POWER_CMP2 | DT_POWER_CH1 | DT_POWER_CH2;
    DT_UNIT.hr_enable = 1u;
    for (ComparatorRegs& c : DT_UNIT.comparator) {
        c.blanking = 100u;
        c.service_requests = 0u;
    }
    DT_UNIT.comparator[0].shadow_reference = 28u; // of 1023
    DT_UNIT.comparator[1].shadow_reference = 55u;
    Reg_Write(DT_UNIT.reference_transfer, REG_BIT(0) | REG_BIT(1));
    Reg_Write(DT_UNIT.start, REG_BIT(0) | REG_BIT(1));

    // PWM unit A. The shared timers stay idle until the first Shered_Config_ call.
    PWM_A.prescaler_on = 1u;
    Reg_Write(PWM_A.idle_enter, kSlice1 | kSlice2);

    main_timer(PWM_A_SLICE[kMain1]);
    Reg_Write(PWM_A.idle_leave, kSlice0);
    Reg_Write(PWM_A.transfer_request, kSlice0);
    pwm_channel(DT_CHANNEL[0]);

    main_timer(PWM_A_SLICE[kMain2]);
    Reg_Write(PWM_A.idle_leave, kSlice3);
    Reg_Write(PWM_A.transfer_request, kSlice3);
    pwm_channel(DT_CHANNEL[1]);

    // Event routing: channels 1 and 2 get their edges from Shered_Config_.
    ROUTING.edge[0] = EV_FALLING;
    ROUTING.edge[3] = EV_RISING;
    for (uint32_t& g : ROUTING.gating) {
        g = ROUTE_PASS_ALL;
    }

    // SR timers: one pulse per trigger, 400 ns to 2.4 us until the tick writes its times.
    SR_UNIT.prescaler_on = 1u;
    for (TimerSliceRegs& s : SR_SLICE) {
        no_events(s);
        s.one_shot = 1u;
        s.start_input = EVIN_TRIGGER;
        s.start_edge = EV_RISING;
        s.start_clears = 1u;
        s.shadow_period = 288u;
        s.shadow_compare1 = 48u;
    }
    Reg_Write(SR_UNIT.idle_leave, kAllSlices);
    Reg_Write(SR_UNIT.transfer_request, kAllSlices);

    // Fan timers: 20.0 kHz, off.
    PWM_B.prescaler_on = 1u;
    for (uint32_t i = 0; i < 4u; ++i) {
        if ((kFanSlices & REG_BIT(i)) == 0u) {
            continue;
        }
        TimerSliceRegs& s = PWM_B_SLICE[i];
        no_events(s);
        s.one_shot = 0u;
        s.start_input = EVIN_GLOBAL_START;
        s.start_edge = EV_RISING;
        s.passive_high = 0u;
        s.shadow_period = 6000u;
        s.shadow_compare1 = 0u;
        s.shadow_compare2 = 0u;
    }
    Reg_Write(PWM_B.idle_leave, kFanSlices);
    Reg_Write(PWM_B.transfer_request, kFanSlices);
    Reg_Write(SYSCTL.global_start, SYSCTL.global_start | UNIT_PWM_B);

    PORT[2].output |= kFanPins;
    PORT[2].peripheral |= kFanPins;
}

void Init_Cap() {
    reset_release_clock(UNIT_CAPTURE);
    SYSCTL.timer_clock = 1u;
    CAP_UNIT.prescaler_on = 1u;

    // A start clears and starts a slice; it runs at most to 65535 and stops
    // there. A capture overwrites the slot whether it was read or not.
    struct Events {
        int32_t slot;
        uint32_t start_input;
        uint32_t capture_edge;
    };
    const Events events[] = {
        {CAP_MARGIN1, EVIN_CAP_START, EV_RISING}, // period start to rising sense edge
        {CAP_PERIOD1, EVIN_CAP_INPUT, EV_RISING}, // rising edge to rising edge
        {CAP_PERIOD2, EVIN_CAP_INPUT, EV_RISING},
        {CAP_MARGIN2, EVIN_CAP_START, EV_FALLING}, // period start to falling sense edge
    };
    for (const Events& e : events) {
        TimerSliceRegs& s = CAP_SLICE[e.slot];
        no_events(s);
        s.one_shot = 1u;
        s.shadow_period = 65535u;
        s.start_input = e.start_input;
        s.start_edge = EV_RISING;
        s.start_clears = 1u;
        s.capture_input = EVIN_CAP_INPUT;
        s.capture_edge = e.capture_edge;
    }
    Reg_Write(CAP_UNIT.idle_leave, kAllSlices);
    Reg_Write(CAP_UNIT.transfer_request, kAllSlices);

    PORT[2].output &= ~kCapturePins;
    PORT[2].peripheral &= ~kCapturePins;
}

void Shered_Config_LLC1(int32_t x) {
    shared_startup(1u, kShared1, x);
}

void Shered_Config_LLC2(int32_t x) {
    shared_startup(2u, kShared2, x);
}

void Shered_Config_SR1() {
    shared_sr(1u, kShared1, EV_RISING);
}

// Stage 2's routing takes the falling edges of its SR trigger signal, where
// stage 1's takes the rising ones: each matches how its signal is wired.
void Shered_Config_SR2() {
    shared_sr(2u, kShared2, EV_FALLING);
}
