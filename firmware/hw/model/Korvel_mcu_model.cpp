#include "hw/model/Korvel_mcu_model.h"
#include "hw/Korvel_hw_state.h"

#include "hw/model/Korvel_mcu_internal.h"

McuModel Mcu;
// The page keeps its contents across resets; on the emulated board it lives
// in RAM that the reset handler leaves alone.
KORVEL_FLASH_STORAGE McuFlash McuFlashMemory;
McuCallLog McuLog;

void Mcu_Reset() {
    Mcu = McuModel{};
}

void Mcu_FlashErase() {
    for (auto& w : McuFlashMemory.page) {
        w = 0xFFFFFFFFu;
    }
}

// The same transfer as a running slice's period end: for a stage's main
// slice its channel's dead times go with it.
void Mcu_PeriodEnd(McuTimerSlice& s) {
    McuModel_Transfer(s);
}

McuDeadTimeChannel* McuModel_DeadTimeOf(const McuTimerSlice& s) {
    if (&s == &Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN]) {
        return &Mcu.dead_time[0];
    }
    if (&s == &Mcu.pwm_a[MCU_PWMA_STAGE2_MAIN]) {
        return &Mcu.dead_time[1];
    }
    return nullptr;
}

void McuModel_Transfer(McuTimerSlice& s) {
    if (s.transfer_requested == 0u) {
        return;
    }
    s.period = s.shadow_period;
    s.compare1 = s.shadow_compare1;
    s.compare2 = s.shadow_compare2;
    s.transfer_requested = 0;
    ++s.transfers;
    McuDeadTimeChannel* dt = McuModel_DeadTimeOf(s);
    if (dt != nullptr) {
        dt->rising = dt->shadow_rising;
        dt->falling = dt->shadow_falling;
    }
}

void McuModel_Start(McuTimerSlice& s) {
    if (s.running != 0u) {
        if (s.start_clears != 0u) {
            s.count = 0;
        }
        return;
    }
    McuModel_Transfer(s);
    s.count = 0;
    s.running = 1;
}

namespace {

// floor(v / d) for d > 0.
int64_t floor_div(int64_t v, int64_t d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}
int32_t floor_div(int32_t v, int32_t d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Where every value fits 30 bits (a 16-bit timer's counts, a tick's worth of
// timer ticks) the same arithmetic in 32 bits: no 64-bit division, which the
// Cortex-M4 does in a library call. The result is the same to the bit.
constexpr uint32_t kSmall = 1u << 30;

void advance_slice_wide(McuTimerSlice& s, uint32_t ticks, uint32_t adc_trigger) {
    // A slice counts 0..period, so one period lasts period + 1 ticks.
    const uint64_t start = s.count;
    uint64_t count = start + ticks;
    const uint64_t length = static_cast<uint64_t>(s.period) + 1u;
    if (adc_trigger != ADC_TRIG_NONE && s.cmp2_up_event != 0u && s.compare2 <= s.period) {
        // Matches at the counts k in (start, start + ticks] with k = compare2
        // modulo the length, counted with the values in effect at the start
        // of the interval.
        const auto l = static_cast<int64_t>(length);
        const auto c = static_cast<int64_t>(s.compare2);
        const int64_t n = floor_div(static_cast<int64_t>(count) - c, l) -
                          floor_div(static_cast<int64_t>(start) - c, l);
        if (n > 0) {
            McuModel_AdcTrigger(adc_trigger, static_cast<uint32_t>(n));
        }
    }
    if (count >= length) {
        McuModel_Transfer(s);
        if (s.one_shot != 0u) {
            // Stops at its period end and holds the count it reached there.
            s.running = 0;
            s.count = static_cast<uint32_t>(length - 1u);
            return;
        }
        // Any further period ends in this interval find nothing to transfer,
        // since nothing can write a shadow in between.
        count = (count - length) % (static_cast<uint64_t>(s.period) + 1u);
    }
    s.count = static_cast<uint32_t>(count);
}

void advance_slice(McuTimerSlice& s, uint32_t ticks, uint32_t adc_trigger) {
    if (s.running == 0u) {
        return;
    }
    if (s.count >= kSmall || ticks >= kSmall || s.period >= kSmall) {
        advance_slice_wide(s, ticks, adc_trigger);
        return;
    }
    const uint32_t start = s.count;
    uint32_t count = start + ticks;
    const uint32_t length = s.period + 1u;
    if (adc_trigger != ADC_TRIG_NONE && s.cmp2_up_event != 0u && s.compare2 <= s.period) {
        const auto l = static_cast<int32_t>(length);
        const auto c = static_cast<int32_t>(s.compare2);
        const int32_t n = floor_div(static_cast<int32_t>(count) - c, l) -
                          floor_div(static_cast<int32_t>(start) - c, l);
        if (n > 0) {
            McuModel_AdcTrigger(adc_trigger, static_cast<uint32_t>(n));
        }
    }
    if (count >= length) {
        McuModel_Transfer(s);
        if (s.one_shot != 0u) {
            s.running = 0;
            s.count = length - 1u;
            return;
        }
        count -= length;
        if (s.period >= kSmall) {
            // The transfer brought a period too long for the short form.
            s.count = static_cast<uint32_t>(count % (static_cast<uint64_t>(s.period) + 1u));
            return;
        }
        const uint32_t next = s.period + 1u;
        if (count >= next) {
            count %= next;
        }
    }
    s.count = count;
}

} // namespace

void Mcu_AdvanceStageTimers(int32_t stage, uint32_t ticks) {
    if (stage == 2) {
        advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE2_SHARED], ticks, ADC_TRIG_NONE);
        advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE2_MAIN], ticks, ADC_TRIG_STAGE2_CMP2);
        advance_slice(Mcu.sr[SR2A], ticks, ADC_TRIG_NONE);
        advance_slice(Mcu.sr[SR2B], ticks, ADC_TRIG_NONE);
        advance_slice(Mcu.cap_timer[CAP_PERIOD2], ticks, ADC_TRIG_NONE);
        advance_slice(Mcu.cap_timer[CAP_MARGIN2], ticks, ADC_TRIG_NONE);
        return;
    }
    advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN], ticks, ADC_TRIG_STAGE1_CMP2);
    advance_slice(Mcu.pwm_a[MCU_PWMA_STAGE1_SHARED], ticks, ADC_TRIG_NONE);
    advance_slice(Mcu.sr[SR1A], ticks, ADC_TRIG_NONE);
    advance_slice(Mcu.sr[SR1B], ticks, ADC_TRIG_NONE);
    advance_slice(Mcu.cap_timer[CAP_MARGIN1], ticks, ADC_TRIG_NONE);
    advance_slice(Mcu.cap_timer[CAP_PERIOD1], ticks, ADC_TRIG_NONE);
}

void Mcu_AdvanceOtherTimers(uint32_t ticks) {
    for (auto& s : Mcu.pwm_b) {
        advance_slice(s, ticks, ADC_TRIG_NONE);
    }
}

void Mcu_AdvanceTimers(uint32_t ticks) {
    Mcu_AdvanceStageTimers(1, ticks);
    Mcu_AdvanceStageTimers(2, ticks);
    Mcu_AdvanceOtherTimers(ticks);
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

void Mcu_LogClear() {
    McuLog.count = 0;
}

void Mcu_Log(uint16_t op, int32_t a, int32_t b, int32_t c, int32_t d) {
    if (McuLog.enabled == 0u) {
        return;
    }
    if (McuLog.count < MCU_LOG_SIZE) {
        McuLog.calls[McuLog.count] = McuCall{op, a, b, c, d};
    }
    ++McuLog.count;
}
