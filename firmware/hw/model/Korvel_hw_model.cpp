// The layer operations over the microcontroller model: measurements, timers,
// gate and SR pins, housekeeping outputs and the flash page.
#include "hw/Korvel_hw.h"
#include "hw/model/Korvel_mcu_internal.h"
#include "hw/model/Korvel_mcu_model.h"

namespace {

inline int stage_index(int32_t stage) { return stage == 2 ? 1 : 0; }

inline McuTimerSlice& main_timer(int32_t stage) {
    return Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_MAIN : MCU_PWMA_STAGE1_MAIN];
}

inline McuTimerSlice& shared_timer(int32_t stage) {
    return Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_SHARED : MCU_PWMA_STAGE1_SHARED];
}

inline uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// Pin levels change only through the port's set/reset register: one store
// that names the pins to set and the pins to clear, so that the rest of the
// output word stays as it is whatever interrupt comes before or after it.
// The main loop (LED, fault output) and the tick (tick pin, SR pins) share
// ports 1 and 2, and a read-modify-write of the word would put back a level
// the tick had changed in between. The host may let an interrupt in right
// before the store, as the core may; no pin operation reads the word.
inline void port_levels(int port, uint32_t set, uint32_t clear) {
    McuPlatform_Point(OP_PortWrite);
    McuModel_PortSetReset(Mcu.port[port], (set & 0xFFFFu) | (clear << 16));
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

} // namespace

uint32_t Hw_ReadAdc(int32_t slot) {
    McuPlatform_Point(OP_ReadAdc);
    Mcu_Log(OP_ReadAdc, slot);
    if (slot < 0 || slot >= ADC_SLOT_COUNT) {
        return 0;
    }
    return Mcu.adc_result[slot] & 0xFFFFu;
}

void Hw_StartAdcSweep() {
    McuPlatform_Point(OP_StartAdcSweep);
    Mcu_Log(OP_StartAdcSweep);
    ++Mcu.adc_sweeps_started;
    // The sweep takes a few microseconds; its results are there before the next tick.
    McuModel_AdcSweep();
}

HwCapture Hw_ReadCapture(int32_t slot) {
    McuPlatform_Point(OP_ReadCapture);
    Mcu_Log(OP_ReadCapture, slot);
    if (slot < 0 || slot >= CAP_SLOT_COUNT) {
        return HwCapture{0, 0};
    }
    McuCaptureSlot& c = Mcu.capture[slot];
    const HwCapture r{c.fresh, c.value & 0xFFFFu};
    c.fresh = 0;
    return r;
}

void Hw_SetGateOutputs(int32_t stage, int32_t mode) {
    McuPlatform_Point(OP_SetGateOutputs);
    Mcu_Log(OP_SetGateOutputs, stage, mode);
    const uint32_t a = stage == 2 ? PIN_GATE2A : PIN_GATE1A;
    const uint32_t b = stage == 2 ? PIN_GATE2B : PIN_GATE1B;
    if (mode == GATE_PWM) {
        port_peripheral(MCU_PORT_GATES, a | b);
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

void Hw_SetSrOutputs(int32_t stage, int32_t on) {
    McuPlatform_Point(OP_SetSrOutputs);
    Mcu_Log(OP_SetSrOutputs, stage, on);
    const uint32_t pins = stage == 2 ? PIN_SR2 : PIN_SR1;
    if (on != 0) {
        port_peripheral(MCU_PORT_SR, pins);
    } else {
        port_clear(MCU_PORT_SR, pins);
        port_static(MCU_PORT_SR, pins);
    }
}

void Hw_SetStageTiming(int32_t stage, int32_t period, int32_t compare1, int32_t compare2) {
    McuPlatform_Point(OP_SetStageTiming);
    Mcu_Log(OP_SetStageTiming, stage, period, compare1, compare2);
    McuTimerSlice& t = main_timer(stage);
    t.shadow_period = u(period);
    t.shadow_compare1 = u(compare1);
    t.shadow_compare2 = u(compare2);
}

void Hw_SetStageDeadTime(int32_t stage, int32_t rising, int32_t falling) {
    McuPlatform_Point(OP_SetStageDeadTime);
    Mcu_Log(OP_SetStageDeadTime, stage, rising, falling);
    McuDeadTimeChannel& d = Mcu.dead_time[stage_index(stage)];
    d.shadow_rising = u(rising);
    d.shadow_falling = u(falling);
}

void Hw_CommitStage(int32_t stage) {
    McuPlatform_Point(OP_CommitStage);
    Mcu_Log(OP_CommitStage, stage);
    McuTimerSlice& t = main_timer(stage);
    t.transfer_requested = 1;
    ++t.commits;
}

void Hw_SelectTimeBase(int32_t stage, int32_t time_base) {
    McuPlatform_Point(OP_SelectTimeBase);
    Mcu_Log(OP_SelectTimeBase, stage, time_base);
    Mcu.dead_time[stage_index(stage)].time_base = u(time_base);
}

void Hw_SetStageSync(int32_t stage, int32_t on) {
    McuPlatform_Point(OP_SetStageSync);
    Mcu_Log(OP_SetStageSync, stage, on);
    Mcu.stage_sync[stage_index(stage)] = on != 0 ? 1u : 0u;
}

void Hw_SetSharedTiming(int32_t stage, int32_t period, int32_t compare1, int32_t compare2) {
    McuPlatform_Point(OP_SetSharedTiming);
    Mcu_Log(OP_SetSharedTiming, stage, period, compare1, compare2);
    McuTimerSlice& t = shared_timer(stage);
    t.shadow_period = u(period);
    t.shadow_compare1 = u(compare1);
    if (compare2 != HW_UNCHANGED) {
        t.shadow_compare2 = u(compare2);
    }
}

void Hw_CommitShared(int32_t stage) {
    McuPlatform_Point(OP_CommitShared);
    Mcu_Log(OP_CommitShared, stage);
    McuTimerSlice& t = shared_timer(stage);
    t.transfer_requested = 1;
    ++t.commits;
}

void Hw_StopShared(int32_t stage) {
    McuPlatform_Point(OP_StopShared);
    Mcu_Log(OP_StopShared, stage);
    McuTimerSlice& t = shared_timer(stage);
    t.running = 0;
    t.count = 0;
}

void Hw_RunShared(int32_t stage) {
    McuPlatform_Point(OP_RunShared);
    Mcu_Log(OP_RunShared, stage);
    // Values committed while it stood still take effect as it starts; a running
    // timer is left as it is.
    McuTimerSlice& t = shared_timer(stage);
    if (t.running == 0u) {
        McuModel_Start(t);
    }
}

void Hw_SetSharedTrigger(int32_t stage, int32_t on) {
    McuPlatform_Point(OP_SetSharedTrigger);
    Mcu_Log(OP_SetSharedTrigger, stage, on);
    Mcu.shared_trigger[stage_index(stage)] = on != 0 ? 1u : 0u;
}

void Hw_SetSrTiming(int32_t timer, int32_t start, int32_t stop) {
    McuPlatform_Point(OP_SetSrTiming);
    Mcu_Log(OP_SetSrTiming, timer, start, stop);
    if (timer < SR1A || timer > SR2B) {
        return;
    }
    // The pulse starts at the compare value and ends at the period.
    McuTimerSlice& t = Mcu.sr[timer];
    t.shadow_compare1 = u(start);
    t.shadow_period = u(stop);
}

void Hw_CommitSr(int32_t stage) {
    McuPlatform_Point(OP_CommitSr);
    Mcu_Log(OP_CommitSr, stage);
    const int first = stage == 2 ? SR2A : SR1A;
    for (int i = first; i < first + 2; ++i) {
        Mcu.sr[i].transfer_requested = 1;
        ++Mcu.sr[i].commits;
    }
}

void Hw_SetFan(int32_t fan, int32_t on) {
    McuPlatform_Point(OP_SetFan);
    Mcu_Log(OP_SetFan, fan, on);
    // Fan timer period 6000: compare 6000 runs the fan, 0 stops it.
    McuTimerSlice& t = Mcu.pwm_b[fan == 2 ? MCU_PWMB_FAN2 : MCU_PWMB_FAN1];
    t.shadow_compare1 = on != 0 ? 6000u : 0u;
}

void Hw_CommitFans() {
    McuPlatform_Point(OP_CommitFans);
    Mcu_Log(OP_CommitFans);
    Mcu.pwm_b[MCU_PWMB_FAN1].transfer_requested = 1;
    ++Mcu.pwm_b[MCU_PWMB_FAN1].commits;
    Mcu.pwm_b[MCU_PWMB_FAN2].transfer_requested = 1;
    ++Mcu.pwm_b[MCU_PWMB_FAN2].commits;
}

void Hw_SetLed(int32_t on) {
    McuPlatform_Point(OP_SetLed);
    Mcu_Log(OP_SetLed, on);
    if (on != 0) {
        port_set(MCU_PORT_MISC, PIN_LED);
    } else {
        port_clear(MCU_PORT_MISC, PIN_LED);
    }
}

void Hw_SetFaultOutput(int32_t on) {
    McuPlatform_Point(OP_SetFaultOutput);
    Mcu_Log(OP_SetFaultOutput, on);
    if (on != 0) {
        port_set(MCU_PORT_SR, PIN_FAULT);
    } else {
        port_clear(MCU_PORT_SR, PIN_FAULT);
    }
}

void Hw_ClearTickPin() {
    McuPlatform_Point(OP_ClearTickPin);
    Mcu_Log(OP_ClearTickPin);
    port_clear(MCU_PORT_MISC, PIN_TICK);
}

const uint32_t* Hw_ParamPage() { return McuFlashMemory.page; }

// Behaves as NOR flash: erase sets every bit, programming can only clear bits.
int32_t Quarn_FLASH_EraseSector(uint32_t address) {
    McuPlatform_Point(OP_FlashErase);
    Mcu_Log(OP_FlashErase, static_cast<int32_t>(address));
    if (address != PARAM_PAGE_ADDRESS) {
        ++McuFlashMemory.bad_addresses;
        return -1;
    }
    Mcu_FlashErase();
    ++McuFlashMemory.erases;
    McuPlatform_FlashWritten();
    return 0;
}

int32_t Quarn_FLASH_ProgramPage(uint32_t address, const uint32_t* data) {
    McuPlatform_Point(OP_FlashProgram);
    Mcu_Log(OP_FlashProgram, static_cast<int32_t>(address));
    if (address != PARAM_PAGE_ADDRESS || data == nullptr) {
        ++McuFlashMemory.bad_addresses;
        return -1;
    }
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        McuFlashMemory.page[i] &= data[i];
    }
    ++McuFlashMemory.programs;
    McuPlatform_FlashWritten();
    return 0;
}
