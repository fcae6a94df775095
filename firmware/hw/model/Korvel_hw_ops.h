// The layer operations over the microcontroller model, written once for two
// builds of the model:
//
//   - instrumented (the firmware tests): every operation is a function that
//     first offers the host a pre-emption point and records itself in the call
//     log, so that a test can check the order of calls and run an interrupt at
//     any of them. Korvel_hw_model.cpp defines the functions from this file.
//   - direct (KORVEL_HW_DIRECT: the simulator and the Cortex-M4 images): an
//     operation is what it is on the converter, the register access itself,
//     compiled into its caller. Korvel_hw.h includes this file, so the tick's
//     layer calls become the loads and stores into the model's register blocks
//     that the peripheral's registers would take; only the peripheral's own
//     work behind a store (the ADC converting, a timer starting) stays a call
//     into the model.
//
// Both builds change the model's state in exactly the same way; the direct one
// merely has no pre-emption point and no log. Nothing here may allocate, wait
// or fail.
#pragma once

#include "hw/Korvel_hw.h"
#include "hw/Korvel_hw_state.h"
#include "hw/model/Korvel_mcu_model.h"
#include "hw/model/Korvel_mcu_port.h"

#include <cstdint>

// The peripheral's own work behind a register store (Korvel_mcu_internal.h).
KORVEL_FAR_CALL void McuModel_Start(McuTimerSlice& s);
KORVEL_FAR_CALL void McuModel_AdcSweep();

#if defined(KORVEL_HW_DIRECT)
#define KORVEL_HW_OP inline __attribute__((always_inline))
#define KORVEL_HW_ENTER(op, ...) static_cast<void>(0)
#define KORVEL_HW_POINT(op) static_cast<void>(0)
#else
#define KORVEL_HW_OP
#define KORVEL_HW_ENTER(op, ...) (McuPlatform_Point(op), Mcu_Log(op __VA_OPT__(, ) __VA_ARGS__))
#define KORVEL_HW_POINT(op) McuPlatform_Point(op)
#endif

namespace mcu_ops {

inline int stage_index(int32_t stage) {
    return stage == 2 ? 1 : 0;
}

inline McuTimerSlice& main_timer(int32_t stage) {
    return Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_MAIN : MCU_PWMA_STAGE1_MAIN];
}

inline McuTimerSlice& shared_timer(int32_t stage) {
    return Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_SHARED : MCU_PWMA_STAGE1_SHARED];
}

inline uint32_t u(int32_t v) {
    return static_cast<uint32_t>(v);
}

// Pin levels change only through the port's set/reset register: one store
// that names the pins to set and the pins to clear, so that the rest of the
// output word stays as it is whatever interrupt comes before or after it.
// The main loop (LED, fault output) and the tick (tick pin, SR pins) share
// ports 1 and 2, and a read-modify-write of the word would put back a level
// the tick had changed in between. The host may let an interrupt in right
// before the store, as the core may; no pin operation reads the word.
//
// The gate port is the exception in the direct build: its pins have one
// writer, the tick (the set-up writes them before the tick starts), and
// nothing runs inside the tick, so the store's effect is the plain change of
// the word. The indivisible change is the model's stand-in for a single store
// and costs a loop on the emulated core; the gate port does without it, as
// its drive words (port_static, port_peripheral) already do.
inline void port_levels(int port, uint32_t set, uint32_t clear) {
    KORVEL_HW_POINT(OP_PortWrite);
#if defined(KORVEL_HW_DIRECT)
    if (port == MCU_PORT_GATES) {
        uint32_t& out = Mcu.port[port].out;
        out = (out | (set & 0xFFFFu)) & ~(clear & 0xFFFFu);
        return;
    }
#endif
    McuModel_PortSetReset(Mcu.port[port].out, (set & 0xFFFFu) | (clear << 16));
}
inline void port_set(int port, uint32_t pins) {
    port_levels(port, pins, 0u);
}
inline void port_clear(int port, uint32_t pins) {
    port_levels(port, 0u, pins);
}
// Static or peripheral drive: either way the pins' output drivers are on.
// These words have no set/reset access, but at run time only the tick writes
// them (gate and SR pins); the set-up writes them before the tick starts.
inline void port_static(int port, uint32_t pins) {
    Mcu.port[port].peripheral &= ~pins;
    Mcu.port[port].output |= pins;
}
inline void port_peripheral(int port, uint32_t pins) {
    Mcu.port[port].peripheral |= pins;
    Mcu.port[port].output |= pins;
}

// A commit is one store of the transfer request. The count of commits is a
// record for the firmware tests; the direct build does not keep it.
inline void request_transfer(McuTimerSlice& t) {
    t.transfer_requested = 1;
#if !defined(KORVEL_HW_DIRECT)
    ++t.commits;
#endif
}

// In the direct build a pin operation that would leave its pins as they are
// (the usual case on a tick, so the code is laid out for it) is not done at
// all: a set/reset store of the levels the pins already show,
// or a drive they already have, changes nothing (only the context that owns a
// pin writes it, so the pins cannot change between the look and the store).
// The instrumented build makes every store, so that the tests see each point
// at which an interrupt may come.
inline bool pins_already(int port, uint32_t pins, uint32_t peripheral, uint32_t levels) {
#if defined(KORVEL_HW_DIRECT)
    // All words compared at once, with one branch on the answer: a chain of
    // conditions costs a branch per word on the tick's usual path.
    const McuPort& p = Mcu.port[port];
    const uint32_t level_pins = peripheral == 0u ? pins : 0u;
    const uint32_t differs = ((p.output & pins) ^ pins) | ((p.peripheral & pins) ^ peripheral) |
                             ((p.out ^ levels) & level_pins);
    return differs == 0u;
#else
    static_cast<void>(port);
    static_cast<void>(pins);
    static_cast<void>(peripheral);
    static_cast<void>(levels);
    return false;
#endif
}

} // namespace mcu_ops

KORVEL_HW_OP uint32_t Hw_ReadAdc(int32_t slot) {
    KORVEL_HW_ENTER(OP_ReadAdc, slot);
    if (slot < 0 || slot >= ADC_SLOT_COUNT) {
        return 0;
    }
    return Mcu.adc_result[slot] & 0xFFFFu;
}

KORVEL_HW_OP void Hw_StartAdcSweep() {
    KORVEL_HW_ENTER(OP_StartAdcSweep);
    ++Mcu.adc_sweeps_started;
    // The sweep takes a few microseconds; its results are there before the next tick.
    McuModel_AdcSweep();
}

KORVEL_HW_OP HwCapture Hw_ReadCapture(int32_t slot) {
    KORVEL_HW_ENTER(OP_ReadCapture, slot);
    if (slot < 0 || slot >= CAP_SLOT_COUNT) {
        return HwCapture{0, 0};
    }
    McuCaptureSlot& c = Mcu.capture[slot];
    const HwCapture r{c.fresh, c.value & 0xFFFFu};
    if (r.fresh != 0u) {
        c.fresh = 0; // a clear flag needs no clearing
    }
    return r;
}

KORVEL_HW_OP void Hw_SetGateOutputs(int32_t stage, int32_t mode) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetGateOutputs, stage, mode);
    const uint32_t a = stage == 2 ? PIN_GATE2A : PIN_GATE1A;
    const uint32_t b = stage == 2 ? PIN_GATE2B : PIN_GATE1B;
    if (mode == GATE_PWM) {
        if (!pins_already(MCU_PORT_GATES, a | b, a | b, 0u)) [[unlikely]] {
            port_peripheral(MCU_PORT_GATES, a | b);
        }
        return;
    }
    if (pins_already(MCU_PORT_GATES, a | b, 0u, mode == GATE_A_ON ? a : 0u)) [[likely]] {
        return;
    }
    // Levels first, both in one store, then static drive, so that no pin
    // shows a stale level.
    if (mode == GATE_A_ON) {
        port_levels(MCU_PORT_GATES, a, b);
    } else {
        port_clear(MCU_PORT_GATES, a | b);
    }
    port_static(MCU_PORT_GATES, a | b);
}

KORVEL_HW_OP void Hw_SetSrOutputs(int32_t stage, int32_t on) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetSrOutputs, stage, on);
    const uint32_t pins = stage == 2 ? PIN_SR2 : PIN_SR1;
    if (pins_already(MCU_PORT_SR, pins, on != 0 ? pins : 0u, 0u)) [[likely]] {
        return;
    }
    if (on != 0) {
        port_peripheral(MCU_PORT_SR, pins);
    } else {
        port_clear(MCU_PORT_SR, pins);
        port_static(MCU_PORT_SR, pins);
    }
}

KORVEL_HW_OP void Hw_SetStageTiming(int32_t stage, int32_t period, int32_t compare1,
                                    int32_t compare2) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetStageTiming, stage, period, compare1, compare2);
    McuTimerSlice& t = main_timer(stage);
    t.shadow_period = u(period);
    t.shadow_compare1 = u(compare1);
    t.shadow_compare2 = u(compare2);
}

KORVEL_HW_OP void Hw_SetStageDeadTime(int32_t stage, int32_t rising, int32_t falling) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetStageDeadTime, stage, rising, falling);
    McuDeadTimeChannel& d = Mcu.dead_time[stage_index(stage)];
    d.shadow_rising = u(rising);
    d.shadow_falling = u(falling);
}

KORVEL_HW_OP void Hw_CommitStage(int32_t stage) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_CommitStage, stage);
    request_transfer(main_timer(stage));
}

KORVEL_HW_OP void Hw_SelectTimeBase(int32_t stage, int32_t time_base) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SelectTimeBase, stage, time_base);
    Mcu.dead_time[stage_index(stage)].time_base = u(time_base);
}

KORVEL_HW_OP void Hw_SetStageSync(int32_t stage, int32_t on) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetStageSync, stage, on);
    Mcu.stage_sync[stage_index(stage)] = on != 0 ? 1u : 0u;
}

KORVEL_HW_OP void Hw_SetSharedTiming(int32_t stage, int32_t period, int32_t compare1,
                                     int32_t compare2) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetSharedTiming, stage, period, compare1, compare2);
    McuTimerSlice& t = shared_timer(stage);
    t.shadow_period = u(period);
    t.shadow_compare1 = u(compare1);
    if (compare2 != HW_UNCHANGED) {
        t.shadow_compare2 = u(compare2);
    }
}

KORVEL_HW_OP void Hw_CommitShared(int32_t stage) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_CommitShared, stage);
    request_transfer(shared_timer(stage));
}

KORVEL_HW_OP void Hw_StopShared(int32_t stage) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_StopShared, stage);
    McuTimerSlice& t = shared_timer(stage);
    t.running = 0;
    t.count = 0;
}

KORVEL_HW_OP void Hw_RunShared(int32_t stage) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_RunShared, stage);
    // Values committed while it stood still take effect as it starts; a running
    // timer is left as it is.
    McuTimerSlice& t = shared_timer(stage);
    if (t.running == 0u) {
        McuModel_Start(t);
    }
}

KORVEL_HW_OP void Hw_SetSharedTrigger(int32_t stage, int32_t on) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetSharedTrigger, stage, on);
    Mcu.shared_trigger[stage_index(stage)] = on != 0 ? 1u : 0u;
}

KORVEL_HW_OP void Hw_SetSrTiming(int32_t timer, int32_t start, int32_t stop) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetSrTiming, timer, start, stop);
    if (timer < SR1A || timer > SR2B) {
        return;
    }
    // The pulse starts at the compare value and ends at the period.
    McuTimerSlice& t = Mcu.sr[timer];
    t.shadow_compare1 = u(start);
    t.shadow_period = u(stop);
}

KORVEL_HW_OP void Hw_CommitSr(int32_t stage) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_CommitSr, stage);
    const int first = stage == 2 ? SR2A : SR1A;
    request_transfer(Mcu.sr[first]);
    request_transfer(Mcu.sr[first + 1]);
}

KORVEL_HW_OP void Hw_SetFan(int32_t fan, int32_t on) {
    KORVEL_HW_ENTER(OP_SetFan, fan, on);
    // Fan timer period 6000: compare 6000 runs the fan, 0 stops it.
    McuTimerSlice& t = Mcu.pwm_b[fan == 2 ? MCU_PWMB_FAN2 : MCU_PWMB_FAN1];
    t.shadow_compare1 = on != 0 ? 6000u : 0u;
}

KORVEL_HW_OP void Hw_CommitFans() {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_CommitFans);
    request_transfer(Mcu.pwm_b[MCU_PWMB_FAN1]);
    request_transfer(Mcu.pwm_b[MCU_PWMB_FAN2]);
}

KORVEL_HW_OP void Hw_SetLed(int32_t on) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetLed, on);
    if (on != 0) {
        port_set(MCU_PORT_MISC, PIN_LED);
    } else {
        port_clear(MCU_PORT_MISC, PIN_LED);
    }
}

KORVEL_HW_OP void Hw_SetFaultOutput(int32_t on) {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_SetFaultOutput, on);
    if (on != 0) {
        port_set(MCU_PORT_SR, PIN_FAULT);
    } else {
        port_clear(MCU_PORT_SR, PIN_FAULT);
    }
}

KORVEL_HW_OP void Hw_ClearTickPin() {
    using namespace mcu_ops;
    KORVEL_HW_ENTER(OP_ClearTickPin);
    if (!pins_already(MCU_PORT_MISC, PIN_TICK, 0u, 0u)) [[unlikely]] {
        port_clear(MCU_PORT_MISC, PIN_TICK);
    }
}
