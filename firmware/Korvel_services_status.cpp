// Operating state machine: stand-by, automatic start, run state, end of burst,
// start-up delay, automatic SR enables, SR conduction ramp, after-fault
// waiting, fans, fault output and status LED.
#include "Korvel_critical.h"
#include "Korvel_services.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

#include <cstdint>

namespace {

constexpr int32_t kRunState = STAT_STB | STAT_REQUEST | STAT_RUNNING;
constexpr int32_t kStageEnables = STAT_LLC1EN | STAT_LLC2EN;

// Automatic SR (currents in 10 mA, voltages in 10 mV).
constexpr int32_t kSrOffCurrent = 400;   // below: SR refused
constexpr int32_t kSrOnCurrent = 450;    // above: SR may be enabled
constexpr int32_t kSrMaxJump = 799;      // largest output-current step between passes
constexpr int32_t kSrOnVoltage = 4300;   // above: SR may be enabled
constexpr int32_t kSrOffVoltage = 4199;  // at or below: SR refused
constexpr int32_t kSrPrimaryMargin = 25; // refusal above I1_fuse plus this
constexpr uint32_t kSrRefusalHold = 500; // ticks (10 ms) without SR after a refusal
constexpr int32_t kSrOnMaxLimit = 435;   // the conduction ramp stops here

constexpr uint32_t kAfterFaultSteps = 40; // 2 s

enum class SrDecision { Hold, Enable, Refuse };

// The status word as this call sees it (`s`) and as it was at its last store
// (`stored`). A store writes only the bits the call changed since then into
// the word as it is now: the tick clears the run-state bits and sets fault bits
// at any moment, and writing the whole copy back would undo that.
struct StatusCopy {
    int32_t s;
    int32_t stored;
};

void store(StatusCopy& c) {
    const int32_t set = c.s & ~c.stored;
    const int32_t clear = c.stored & ~c.s;
    if (set == 0 && clear == 0) {
        return;
    }
    int32_t withheld = 0;
    const uint32_t irq = Hw_CriticalEnter();
    // Every run-state bit this function sets was decided on a fault word of 0
    // at entry. A fault present now was set by the tick since then, together
    // with withdrawing the run state; granting it again would restart the
    // stages on a tripped protection, so the tick's withdrawal stands.
    if (Fault_register != 0) {
        withheld = set & kRunState;
    }
    Status_register = (Status_register & ~clear) | (set & ~withheld);
    Hw_CriticalExit(irq);
    c.s &= ~withheld;
    c.stored = c.s;
}

inline bool within_jump(int32_t now, int32_t last) {
    const int64_t step = static_cast<int64_t>(now) - static_cast<int64_t>(last);
    return step >= -kSrMaxJump && step <= kSrMaxJump;
}

SrDecision auto_sr(bool switching, int32_t i2_filtered, int32_t i1_filtered, int32_t i2_real,
                   int32_t i2_last, uint32_t not_before, int32_t u2_filtered) {
    if (!switching || i2_filtered < kSrOffCurrent) {
        return SrDecision::Refuse;
    }
    const bool steady = within_jump(i2_real, i2_last);
    if (i2_filtered > kSrOnCurrent && i1_filtered < I1_fuse && RT_base > not_before && steady &&
        u2_filtered > kSrOnVoltage) {
        return SrDecision::Enable;
    }
    if (i1_filtered > I1_fuse + kSrPrimaryMargin || !steady || u2_filtered <= kSrOffVoltage) {
        return SrDecision::Refuse;
    }
    return SrDecision::Hold;
}

void apply_auto_sr(StatusCopy& c, SrDecision decision, int32_t sr_enable, uint32_t& not_before) {
    if (decision == SrDecision::Enable) {
        c.s |= sr_enable;
        store(c);
    } else if (decision == SrDecision::Refuse) {
        c.s &= ~sr_enable;
        store(c);
        not_before = RT_base + kSrRefusalHold;
    }
}

// One step per pass while the SR is driven; a value above the limit (the
// serial-bus monitor may set one) is left alone.
inline void ramp_sr_on_max(int32_t& on_max, bool driven) {
    if (!driven) {
        on_max = 0;
    } else if (on_max < kSrOnMaxLimit) {
        on_max = on_max + 1;
    }
}

} // namespace

void Status_observer() {
    const int32_t f = Fault_register;
    StatusCopy c{Status_register, 0};
    c.stored = c.s;
    // Steps 6 and 7 must compare and remember the same sample.
    const int32_t i12 = I12_real;
    const int32_t i22 = I22_real;

    // 1. Stand-by decision.
    if (f != 0) {
        c.s &= ~kRunState;
        store(c);
    } else if ((c.s & STAT_AFTST) != 0 && (c.s & STAT_REQUEST) == 0 && (c.s & kStageEnables) != 0 &&
               (c.s & STAT_LOADED) != 0 && EEPROMSavingCount == 0) {
        c.s |= STAT_STB;
        store(c);
    }
    if ((c.s & kStageEnables) == 0) {
        c.s &= ~(STAT_STB | STAT_REQUEST);
    }

    // 2. Run state follows the request.
    if ((c.s & STAT_REQUEST) != 0) {
        c.s |= STAT_RUNNING;
    } else {
        c.s &= ~STAT_RUNNING;
    }
    store(c);

    // 3. Automatic start, only while no PC has talked and the table was good.
    if ((c.s & (STAT_MEMFAULT | STAT_COM)) == 0 && RT_s05 > RTs05_AutoStart &&
        (c.s & STAT_STB) != 0) {
        c.s &= ~STAT_STB;
        c.s |= STAT_REQUEST;
        store(c);
    }

    // 4. End of a burst pause.
    const int32_t u2 = U2_real;
    int32_t d = 0;
    if (u2 < U2_req || u2 < U2_reqCom) {
        d = Reg_Update(Drive_register, DRV_BURST, 0);
    } else {
        d = Drive_register;
    }

    // 5. End of the start-up delay: protections armed.
    if (RT_s05 > RTs05_AftSt) {
        c.s |= STAT_AFTST;
        store(c);
    }

    // 6. Automatic SR enables.
    if ((c.s & STAT_AUTOSR) != 0) {
        apply_auto_sr(c,
                      auto_sr((d & DRV_LLC1) != 0, I12_filtered, I11_filtered, i12, SR_I12_last,
                              RTbase_SR1autoOn, U2_filtered),
                      STAT_SR1EN, RTbase_SR1autoOn);
        apply_auto_sr(c,
                      auto_sr((d & DRV_LLC2) != 0, I22_filtered, I21_filtered, i22, SR_I22_last,
                              RTbase_SR2autoOn, U2_filtered),
                      STAT_SR2EN, RTbase_SR2autoOn);
    }

    // 7. The jump test of the next pass compares with this pass's currents.
    SR_I12_last = i12;
    SR_I22_last = i22;

    // 8. SR conduction-time ramp.
    ramp_sr_on_max(SR1_on_max, (d & DRV_SR1) != 0);
    ramp_sr_on_max(SR2_on_max, (d & DRV_SR2) != 0);

    // 9. After-fault waiting. The tick only ever adds fault bits, so they are
    // set into the present word rather than written back from the entry copy.
    if ((f & ~FAULT_AFW) != 0) {
        Reg_Update(Fault_register, 0, FAULT_AFW);
        RTs05_AFW = RT_s05 + kAfterFaultSteps;
    } else if (f == FAULT_AFW && RT_s05 > RTs05_AFW) {
        const uint32_t irq = Hw_CriticalEnter();
        // A fault that arrived meanwhile keeps the waiting on; the next call
        // restarts its 2 s.
        if (Fault_register == FAULT_AFW) {
            Fault_register = 0;
        }
        Hw_CriticalExit(irq);
    }

    // 10. Fans.
    const bool fans = (c.s & STAT_FANON) != 0;
    Hw_SetFan(1, fans && (c.s & STAT_LLC1EN) != 0 ? 1 : 0);
    Hw_SetFan(2, fans && (c.s & STAT_LLC2EN) != 0 ? 1 : 0);
    Hw_CommitFans();

    // 11. LED pattern and fault output.
    const int32_t faults_now = Fault_register;
    if (faults_now != 0) {
        LEDblink_cmp1 = 1;
        LEDblink_cmp2 = 5;
    } else if ((c.s & STAT_RUNNING) != 0) {
        LEDblink_cmp1 = 10;
        LEDblink_cmp2 = 0;
    } else if ((c.s & STAT_STB) != 0) {
        LEDblink_cmp1 = 10;
        LEDblink_cmp2 = 20;
    } else {
        LEDblink_cmp1 = 0;
        LEDblink_cmp2 = 10;
    }
    Hw_SetFaultOutput(faults_now != 0 ? 1 : 0);

    // 12. LED step every 100 ms.
    if (RT_s05 > RTs05_LEDblink) {
        if (LEDblink_cnt < LEDblink_cmp1) {
            Hw_SetLed(1);
            LEDblink_cnt = LEDblink_cnt + 1;
        } else if (LEDblink_cnt < LEDblink_cmp2) {
            Hw_SetLed(0);
            LEDblink_cnt = LEDblink_cnt + 1;
        } else {
            LEDblink_cnt = 0;
        }
        RTs05_LEDblink = RT_s05 + 1u;
    }
}
