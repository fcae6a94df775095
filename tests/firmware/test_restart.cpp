/*
 * Checks what start-up and reset leave in the firmware's state, using the state's raw bytes as the
 * yardstick. A snapshot is taken right after power-on, ticks and main-loop passes then disturb the
 * state, and after a reset the bytes must equal the snapshot. The reset comes either from the host
 * between passes or from a hook inside a pass. Other tests check the start values, the start
 * deadlines and the time counters.
 */
#include "Korvel_main.h"
#include "fw_fixture.h"

#include <cstring>
#include <vector>

namespace {

using RestartTest = FirmwareTest;

std::vector<unsigned char> state_bytes() {
    size_t n = 0;
    const unsigned char* p = Host_FirmwareState(&n);
    return std::vector<unsigned char>(p, p + n);
}

// A pass follows every ticks_per_pass-th tick, which must not be 0; leftover ticks at the end get
// no pass.
void run(uint32_t ticks, uint32_t ticks_per_pass) {
    for (uint32_t t = 0; t < ticks; ++t) {
        Host_Tick();
        if ((t + 1) % ticks_per_pass == 0) {
            Host_Pass();
        }
    }
}

// Apart from the values the firmware gives a start value on purpose, every
// variable starts at 0.
TEST_F(RestartTest, EveryVariableStartsAtZeroExceptTheDerivedLimits) {
    EXPECT_EQ(I2_fuseSlow, 3500);
    EXPECT_EQ(I2_limitH, 3500);
    EXPECT_EQ(I2_limitL, 3000);
    EXPECT_EQ(AutoDeadTime_gain, 2077248);
    EXPECT_EQ(SystemCoreClock, 120000000u);
    // The byte scan cannot tell variables apart, so the five with start values are cleared first.
    I2_fuseSlow = I2_limitH = I2_limitL = AutoDeadTime_gain = 0;
    SystemCoreClock = 0;
    size_t n = 0;
    const unsigned char* p = Host_FirmwareState(&n);
    ASSERT_GT(n, 1000u);
    size_t nonzero = 0;
    for (size_t i = 0; i < n; ++i) {
        nonzero += p[i] != 0 ? 1u : 0u;
    }
    EXPECT_EQ(nonzero, 0u);
}

TEST_F(RestartTest, StartUpSetsTheStartDeadlinesAndTheTick) {
    McuLog.enabled = 1;
    Host_PowerOn();
    EXPECT_EQ(RTs05_AftSt, START_DELAY_STEPS);
    EXPECT_EQ(RTs05_AutoStart, AUTOSTART_DELAY_STEPS);
    EXPECT_EQ(Mcu.irq_enabled[IRQ_TICK], 1u);
    EXPECT_EQ(Mcu.tick_reload, 2399u);
    ASSERT_GT(McuLog.count, 0u);
    EXPECT_EQ(McuLog.calls[McuLog.count - 1].op, OP_StartTick) << "the tick starts last";
    // The transmit interrupt is the more urgent serial interrupt.
    EXPECT_LT(Mcu.irq_priority[IRQ_SERIAL_TX], Mcu.irq_priority[IRQ_SERIAL_RX]);
}

TEST_F(RestartTest, MainLoopKeepsTimeWithTheTick) {
    Host_PowerOn();
    run(10000, 10);
    EXPECT_EQ(RT_s05, 3u);
    // One count per four ticks: 10000 / 4 = 2500.
    EXPECT_EQ(RT_base, 2500u);
}

TEST_F(RestartTest, ResetAfterActivityEqualsAFreshStart) {
    Host_PowerOn();
    const std::vector<unsigned char> fresh = state_bytes();

    // 30000 is no multiple of 7, so five ticks follow the last pass.
    run(30000, 7);
    Status_register = STAT_LLC1EN | STAT_COM;
    Fault_register = FAULT_TEMP;
    Params[63] = 42;
    RxBuffer[5] = 0x55;
    U2_req = 5400;
    // This and the clock start nonzero, so a reset that only cleared memory would fail the
    // comparison.
    I2_fuseSlow = 1000;
    SystemCoreClock = 24000000u;
    uint32_t data[PARAM_PAGE_WORDS];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        data[i] = static_cast<uint32_t>(i);
    }
    Quarn_FLASH_EraseSector(PARAM_PAGE_ADDRESS);
    Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, data);
    // Without a difference here, the equality after the reset would prove nothing.
    ASSERT_NE(state_bytes(), fresh);

    Host_Reset();
    EXPECT_EQ(state_bytes(), fresh);
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        ASSERT_EQ(Hw_ParamPage()[i], data[i]) << "the flash page survives the reset";
    }
}

// A reset requested in the middle of a pass does not return: the pass ends
// there and the firmware starts again, even from inside a critical section.
TEST_F(RestartTest, ResetRequestEndsThePassAndRestarts) {
    Host_PowerOn();
    const std::vector<unsigned char> fresh = state_bytes();
    run(5000, 5);
    const uint32_t before = Host_ResetRequests();
    Host_SetPreemptHook(
        [](uint16_t op, void*) {
            if (op == OP_CriticalEnter) {
                Hw_RequestSystemReset();
            }
        },
        nullptr);
    EXPECT_TRUE(Host_Pass());
    // Left installed, the hook would request another reset in the final pass, which must return
    // false.
    Host_SetPreemptHook(nullptr, nullptr);
    EXPECT_EQ(Host_ResetRequests(), before + 1);
    EXPECT_EQ(Mcu.primask, 0u) << "a reset leaves interrupts unmasked";
    EXPECT_EQ(state_bytes(), fresh);
    EXPECT_FALSE(Host_Pass());
}

} // namespace
