// RealTimeUnit: turns the tick count into 50 ms and 30 min steps and keeps
// every deadline in step with its counter.
#include "Korvel_services.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

namespace {

constexpr uint32_t kTicksPerStep = 2500;  // 50 ms of 20 us ticks
constexpr uint32_t kStepsPer30min = 36000; // 30 min of 50 ms steps

// A deadline at or below the amount taken off has passed already: it becomes 0.
inline void rebase(uint32_t& deadline, uint32_t amount) {
    deadline = deadline > amount ? deadline - amount : 0u;
}

} // namespace

void RealTimeUnit() {
    // The tick counts RT_base and sets three of these deadlines from it, and
    // the receive interrupt sets RTbase_ComClr: the interrupts must see the
    // counter and all its deadlines rebased in one step, so the whole rebase
    // runs with them masked (about 30 loads and stores, far inside a tick).
    uint32_t irq = Hw_CriticalEnter();
    if (RT_base > kTicksPerStep) {
        RT_base = RT_base - kTicksPerStep;
        rebase(RTbase_ComClr, kTicksPerStep);
        rebase(RTbase_I12OC, kTicksPerStep);
        rebase(RTbase_I22OC, kTicksPerStep);
        rebase(RTbase_SR1autoOn, kTicksPerStep);
        rebase(RTbase_SR2autoOn, kTicksPerStep);
        rebase(RTbase_Filter, kTicksPerStep);
        rebase(RTbase_MeptCycle, kTicksPerStep);
        rebase(RTbase_MeptLLC2delay, kTicksPerStep);
        rebase(RTbase_BurstOff, kTicksPerStep);
        rebase(RTbase_Uminus, kTicksPerStep);
        rebase(RTbase_OpenFuse, kTicksPerStep);
        RT_s05 = RT_s05 + 1u;
    }
    Hw_CriticalExit(irq);

    // The tick writes RTs05_I12error, RTs05_I22error and RTs05_LowPower from
    // RT_s05, so this rebase is one step for it as well.
    irq = Hw_CriticalEnter();
    if (RT_s05 > kStepsPer30min) {
        RT_s05 = RT_s05 - kStepsPer30min;
        rebase(RTs05_LEDblink, kStepsPer30min);
        rebase(RTs05_AftSt, kStepsPer30min);
        rebase(RTs05_AutoStart, kStepsPer30min);
        rebase(RTs05_SCguard, kStepsPer30min);
        rebase(RTs05_AFW, kStepsPer30min);
        rebase(RTs05_U1error, kStepsPer30min);
        rebase(RTs05_U2error, kStepsPer30min);
        rebase(RTs05_I11error, kStepsPer30min);
        rebase(RTs05_I12error, kStepsPer30min);
        rebase(RTs05_I21error, kStepsPer30min);
        rebase(RTs05_I22error, kStepsPer30min);
        rebase(RTs05_CapError, kStepsPer30min);
        rebase(RTs05_Perror, kStepsPer30min);
        rebase(RTs05_OpenError, kStepsPer30min);
        rebase(RTs05_MemReset, kStepsPer30min);
        rebase(RTs05_LowPower, kStepsPer30min);
        rebase(RTs05_AftStUp1, kStepsPer30min);
        rebase(RTs05_AftStUp2, kStepsPer30min);
        RT_30min = RT_30min + 1u;
    }
    Hw_CriticalExit(irq);
}
