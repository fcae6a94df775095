#include "hw/model/Korvel_mcu_model.h"

McuModel Mcu;
McuFlash McuFlashMemory;
McuCallLog McuLog;

void Mcu_Reset() { Mcu = McuModel{}; }

void Mcu_FlashErase() {
    for (auto& w : McuFlashMemory.page) {
        w = 0xFFFFFFFFu;
    }
}

void Mcu_PeriodEnd(McuTimerSlice& s) {
    if (s.transfer_requested != 0u) {
        s.period = s.shadow_period;
        s.compare1 = s.shadow_compare1;
        s.compare2 = s.shadow_compare2;
        s.transfer_requested = 0;
        ++s.transfers;
    }
}

static void advance_slice(McuTimerSlice& s, uint32_t ticks, McuDeadTimeChannel* dt) {
    if (s.running == 0u) {
        return;
    }
    // A slice counts 0..period, so one period lasts period + 1 ticks.
    uint64_t count = static_cast<uint64_t>(s.count) + ticks;
    const uint64_t length = static_cast<uint64_t>(s.period) + 1u;
    if (count >= length) {
        const bool had_request = s.transfer_requested != 0u;
        Mcu_PeriodEnd(s);
        if (had_request && dt != nullptr) {
            dt->rising = dt->shadow_rising;
            dt->falling = dt->shadow_falling;
        }
        // Any further period ends in this interval find nothing to transfer,
        // since nothing can write a shadow in between.
        count = (count - length) % (static_cast<uint64_t>(s.period) + 1u);
    }
    s.count = static_cast<uint32_t>(count);
}

void Mcu_AdvanceTimers(uint32_t ticks) {
    advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN], ticks, &Mcu.dead_time[0]);
    advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE1_SHARED], ticks, nullptr);
    advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE2_SHARED], ticks, nullptr);
    advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE2_MAIN], ticks, &Mcu.dead_time[1]);
    for (auto& s : Mcu.sr) {
        advance_slice(s, ticks, nullptr);
    }
    for (auto& s : Mcu.pwm_b) {
        advance_slice(s, ticks, nullptr);
    }
}

int32_t Mcu_PinLevel(int port, uint32_t pin) {
    const McuPort& p = Mcu.port[port];
    if ((p.peripheral & pin) != 0u) {
        return MCU_PIN_PWM;
    }
    return (p.out & pin) != 0u ? 1 : 0;
}

int32_t Mcu_GateMode(int32_t stage) {
    const uint32_t a = stage == 1 ? PIN_GATE1A : PIN_GATE2A;
    const uint32_t b = stage == 1 ? PIN_GATE1B : PIN_GATE2B;
    const int32_t la = Mcu_PinLevel(MCU_PORT_GATES, a);
    const int32_t lb = Mcu_PinLevel(MCU_PORT_GATES, b);
    if (la == MCU_PIN_PWM && lb == MCU_PIN_PWM) {
        return GATE_PWM;
    }
    if (la == 0 && lb == 0) {
        return GATE_OFF;
    }
    if (la == 1 && lb == 0) {
        return GATE_A_ON;
    }
    return -1;
}

int32_t Mcu_SrDriven(int32_t stage) {
    const uint32_t pins = stage == 1 ? PIN_SR1 : PIN_SR2;
    return (Mcu.port[MCU_PORT_SR].peripheral & pins) == pins ? 1 : 0;
}

void Mcu_LogClear() { McuLog.count = 0; }

void Mcu_Log(uint16_t op, int32_t a, int32_t b, int32_t c, int32_t d) {
    if (McuLog.enabled == 0u) {
        return;
    }
    if (McuLog.count < MCU_LOG_SIZE) {
        McuLog.calls[McuLog.count] = McuCall{op, a, b, c, d};
    }
    ++McuLog.count;
}
