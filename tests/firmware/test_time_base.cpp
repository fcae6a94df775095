#include "Korvel_isr.h"
#include "Korvel_services.h"
#include "fw_fixture.h"

#include <vector>

namespace {

using TimeBaseTest = FirmwareTest;

std::vector<uint32_t*> tick_deadlines() {
    return {&RTbase_ComClr,    &RTbase_I12OC,         &RTbase_I22OC,    &RTbase_SR1autoOn,
            &RTbase_SR2autoOn, &RTbase_Filter,        &RTbase_MeptCycle, &RTbase_MeptLLC2delay,
            &RTbase_BurstOff,  &RTbase_Uminus,        &RTbase_OpenFuse};
}

std::vector<uint32_t*> step_deadlines() {
    return {&RTs05_LEDblink, &RTs05_AftSt,     &RTs05_AutoStart, &RTs05_SCguard, &RTs05_AFW,
            &RTs05_U1error,  &RTs05_U2error,   &RTs05_I11error,  &RTs05_I12error,
            &RTs05_I21error, &RTs05_I22error,  &RTs05_CapError,  &RTs05_Perror,
            &RTs05_OpenError, &RTs05_MemReset, &RTs05_LowPower,  &RTs05_AftStUp1,
            &RTs05_AftStUp2};
}

struct RebaseCase {
    uint32_t rt_base, deadline;
    uint32_t rt_base_after, deadline_after, steps_after;
};

TEST_F(TimeBaseTest, TickCounterRebasesAboveOneStep) {
    const RebaseCase cases[] = {
        {2500, 2600, 2500, 2600, 0}, // equal to 2500: not rebased
        {2501, 2600, 1, 100, 1},     // one more: rebased, one step counted
        {2501, 2500, 1, 0, 1},       // deadline equal to the amount: passed, 0
        {2501, 2501, 1, 1, 1},
        {2501, 0, 1, 0, 1},
        {6000, 7000, 3500, 4500, 1}, // at most one step per call
    };
    for (const auto& c : cases) {
        for (uint32_t* d : tick_deadlines()) {
            Host_RestoreFirmwareState();
            RT_base = c.rt_base;
            *d = c.deadline;
            RealTimeUnit();
            EXPECT_EQ(RT_base, c.rt_base_after) << "RT_base " << c.rt_base;
            EXPECT_EQ(*d, c.deadline_after) << "RT_base " << c.rt_base << " deadline " << c.deadline;
            EXPECT_EQ(RT_s05, c.steps_after);
        }
    }
}

TEST_F(TimeBaseTest, EveryDeadlineMovesWithItsCounter) {
    RT_base = 2501;
    for (uint32_t* d : tick_deadlines()) {
        *d = 3000;
    }
    RT_s05 = 36000; // becomes 36001 in this call, rebased in the same call
    for (uint32_t* d : step_deadlines()) {
        *d = 36040;
    }
    RealTimeUnit();
    for (uint32_t* d : tick_deadlines()) {
        EXPECT_EQ(*d, 500u);
    }
    for (uint32_t* d : step_deadlines()) {
        EXPECT_EQ(*d, 40u);
    }
    EXPECT_EQ(RT_s05, 1u);
    EXPECT_EQ(RT_30min, 1u);
}

TEST_F(TimeBaseTest, StepCounterWrapsAfterThirtyMinutes) {
    RTs05_U1error = 36000; // at most 36000: passed, 0
    RTs05_AFW = 0;
    RTs05_MemReset = 36001;
    for (uint32_t i = 0; i < 36001; ++i) {
        RT_base = 2501;
        RealTimeUnit();
    }
    EXPECT_EQ(RT_s05, 1u);
    EXPECT_EQ(RT_30min, 1u);
    EXPECT_EQ(RTs05_U1error, 0u);
    EXPECT_EQ(RTs05_AFW, 0u);
    EXPECT_EQ(RTs05_MemReset, 1u);
}

TEST_F(TimeBaseTest, HeldUpLoopCatchesUpOneStepPerCall) {
    RT_base = 6000; // 120 ms without a call
    RealTimeUnit();
    EXPECT_EQ(RT_base, 3500u);
    for (int i = 0; i < 7; ++i) {
        SysTick_Handler();
    }
    RealTimeUnit();
    EXPECT_EQ(RT_base, 1007u);
    EXPECT_EQ(RT_s05, 2u);
    RealTimeUnit();
    EXPECT_EQ(RT_base, 1007u);
    EXPECT_EQ(RT_s05, 2u);
}

// A tick that arrives while the counter is being rebased is counted after the
// rebase, never lost by it.
TEST_F(TimeBaseTest, TickDuringRebaseIsNotLost) {
    Hw_StartTick();
    RT_base = 2600;
    int ticks_raised = 0;
    auto hook = [](uint16_t op, void* ctx) {
        if (op == OP_CriticalEnter) {
            ++*static_cast<int*>(ctx);
            Host_Tick(); // pends: the section masks it
            EXPECT_EQ(Mcu.irq_pending[IRQ_TICK], 1u);
        }
    };
    Host_SetPreemptHook(hook, &ticks_raised);
    RealTimeUnit();
    Host_SetPreemptHook(nullptr, nullptr);
    EXPECT_EQ(ticks_raised, 2); // one tick in each of the two sections
    EXPECT_EQ(RT_base, 2600u - 2500u + 2u);
    EXPECT_EQ(RT_s05, 1u);
}

} // namespace
