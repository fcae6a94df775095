// Stage drive sequencing: start-up timing value, reconfiguration of each
// stage's shared timer, SR drive bits and the hardware limits of the dead times
// and SR delays.
#include "Korvel_init.h"
#include "Korvel_services.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

#include <cstdint>

namespace {

constexpr int32_t kStupDelayBase = 500;  // ns
constexpr uint32_t kSrAfterStartUp = 20; // steps (1 s) before the SR may be driven
constexpr int32_t kDeadTimeMax = 120;    // ticks
constexpr int32_t kDeadTimeMin = 24;     // ticks
constexpr int32_t kSrDelayMax = 240;     // ticks
constexpr int32_t kSrOffDelayMin = -230; // ticks

struct StageDrive {
    int32_t stup;
    int32_t cfg;
    int32_t llc;
    int32_t sr;
    int32_t sr_enable;
    uint32_t& sr_not_before;
    void (*config_startup)(int32_t);
    void (*config_sr)();
};

void sequence_stage(const StageDrive& st, int32_t status) {
    int32_t d = Drive_register;
    const int32_t startup = d & st.stup;
    bool configured = false;
    bool sr_wanted = false;
    if (startup != 0) {
        if ((d & st.cfg) == 0) {
            st.config_startup(Stup_Delay);
            d = Drive_register | st.cfg;
            configured = true;
        }
        st.sr_not_before = RT_s05 + kSrAfterStartUp;
    } else {
        if ((d & st.cfg) == 0) {
            st.config_sr();
            d = Drive_register | st.cfg;
            configured = true;
        }
        sr_wanted = RT_s05 > st.sr_not_before && (d & st.llc) != 0 && (status & st.sr_enable) != 0;
    }

    // The tick changes the start-up, configuration, switch and burst bits at
    // any moment, so only this stage's configuration and SR bits are written,
    // into the word as it is now. The tick moves the stage into or out of its
    // start-up only by changing DRV_STUPk (and clearing DRV_CFGk with it): if
    // that happened during the reconfiguration above, the slice is set up for
    // the mode that has just ended, so DRV_CFGk stays clear and the next call
    // reconfigures it; and the SR is never driven once the stage has left
    // normal switching.
    const uint32_t irq = Hw_CriticalEnter();
    int32_t live = Drive_register;
    if (configured && (live & st.stup) == startup) {
        live |= st.cfg;
    }
    if (sr_wanted && (live & st.llc) != 0 && (live & st.stup) == 0) {
        live |= st.sr;
    } else {
        live &= ~st.sr;
    }
    Drive_register = live;
    Hw_CriticalExit(irq);
}

inline void clamp(int32_t& v, int32_t lo, int32_t hi) {
    if (v > hi) {
        v = hi;
    } else if (v < lo) {
        v = lo;
    }
}

} // namespace

void Drive_observer() {
    // 1. Start-up timing value in ns.
    const int32_t u2 = U2_filtered;
    Stup_Delay = u2 > 0 ? kStupDelayBase + u2 / 10 : kStupDelayBase;

    // 2., 3. Stage 1, then stage 2 on the word stage 1 left.
    const int32_t status = Status_register;
    sequence_stage(StageDrive{DRV_STUP1, DRV_CFG1, DRV_LLC1, DRV_SR1, STAT_SR1EN, RTs05_AftStUp1,
                              Shered_Config_LLC1, Shered_Config_SR1},
                   status);
    sequence_stage(StageDrive{DRV_STUP2, DRV_CFG2, DRV_LLC2, DRV_SR2, STAT_SR2EN, RTs05_AftStUp2,
                              Shered_Config_LLC2, Shered_Config_SR2},
                   status);

    // 4. Clamps. The tick rewrites the dead times every tick; clamping them
    // with the tick held off keeps a clamp from overwriting a value the tick
    // has just written.
    const uint32_t irq = Hw_CriticalEnter();
    clamp(LLC1_DeadTime, kDeadTimeMin, kDeadTimeMax);
    clamp(LLC2_DeadTime, kDeadTimeMin, kDeadTimeMax);
    const int32_t dead1 = LLC1_DeadTime;
    const int32_t dead2 = LLC2_DeadTime;
    Hw_CriticalExit(irq);
    // SR conduction starts at dead time plus turn-on delay into the half
    // period; the lower limit keeps that at or after the half period's start.
    clamp(SR1_on_delay, -dead1, kSrDelayMax);
    clamp(SR2_on_delay, -dead2, kSrDelayMax);
    clamp(SR1_off_delay, kSrOffDelayMin, kSrDelayMax);
    clamp(SR2_off_delay, kSrOffDelayMin, kSrDelayMax);
    if (SR1_on_max < 0) {
        SR1_on_max = 0;
    }
    if (SR2_on_max < 0) {
        SR2_on_max = 0;
    }
}
