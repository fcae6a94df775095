/*
 * Checks the hardware access functions against a simulated microcontroller, by calling them and
 * then reading the model's registers, pins, flash page and interrupt flags. Timer values are
 * followed along one path: a set call fills shadow values, a commit requests the transfer, and a
 * period end makes them active. The other tests cover captures, ADC results, port pins, parameter
 * flash with its backing file, the serial transmitter and interrupt masking. The tests share the
 * global Mcu and McuFlashMemory and expect to find them freshly reset, so cases that loop over
 * several set-ups call Mcu_Reset themselves.
 */
#include "fw_fixture.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

using HwLayerTest = FirmwareTest;

// Sets the active period directly, so that the slice has period ends before anything is committed;
// a slice with no period end would keep its old values for the wrong reason.
TEST_F(HwLayerTest, TimerValuesTakeEffectOnlyAfterCommitAndPeriodEnd) {
    McuTimerSlice& main1 = Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN];
    main1.running = 1;
    main1.period = 480;

    Hw_SetStageTiming(1, 600, 300, 300);
    Hw_SetStageDeadTime(1, 50, 50);
    // 2400 ticks hold at least four period ends (4 x 481 = 1924), so unchanged values show that a
    // period end without a commit transfers nothing.
    Mcu_AdvanceTimers(2400);
    EXPECT_EQ(main1.period, 480u) << "written without commit";
    EXPECT_EQ(Mcu.dead_time[0].rising, 0u);

    Hw_SetStageTiming(1, 700, 350, 350); // the latest values win
    Hw_SetStageDeadTime(1, 60, 61);
    Hw_CommitStage(1);
    // The distance is taken from the current count, because the 2400 ticks above do not stop on a
    // period boundary. This call and the next one pin the transfer to a single tick.
    Mcu_AdvanceTimers(481 - main1.count - 1); // a period lasts 481 ticks: one short of its end
    EXPECT_EQ(main1.period, 480u);
    Mcu_AdvanceTimers(1);
    EXPECT_EQ(main1.period, 700u);
    EXPECT_EQ(main1.compare1, 350u);
    EXPECT_EQ(main1.compare2, 350u);
    EXPECT_EQ(Mcu.dead_time[0].rising, 60u) << "dead times go with the stage's main timer";
    EXPECT_EQ(Mcu.dead_time[0].falling, 61u);
    EXPECT_EQ(Mcu.dead_time[1].rising, 0u);
    // The count covers committed transfers only: the earlier period ends, which had no commit, did
    // not add to it.
    EXPECT_EQ(main1.transfers, 1u);

    // A stopped timer has no period end: the commit waits.
    McuTimerSlice& shared2 = Mcu.pwm_a[MCU_PWMA_STAGE2_SHARED];
    Hw_SetSharedTiming(2, 120, 60, 60);
    Hw_CommitShared(2);
    Mcu_AdvanceTimers(10000);
    EXPECT_EQ(shared2.period, 0u);
    // The commit made while the slice stood still is not lost. The active period is still 0, so
    // the first period end comes well within the 121 ticks and loads 120.
    Hw_RunShared(2);
    Mcu_AdvanceTimers(121);
    EXPECT_EQ(shared2.period, 120u);
    Hw_StopShared(2);
    EXPECT_EQ(shared2.running, 0u);
    EXPECT_EQ(shared2.count, 0u);
}

// The test helper's period end does what a running slice's period end does:
// a stage's dead times go with its main slice, and only with it.
TEST_F(HwLayerTest, PeriodEndMovesTheDeadTimesWithTheMainSlice) {
    struct Case {
        const char* what;
        int32_t stage;
        bool commit_main, commit_shared;
        uint32_t rising, falling; // in effect afterwards
    };
    // The last row is the one that separates the two slices: the shared slice gets its transfer,
    // yet the dead times keep the old 30 and 31 because the main slice was not committed.
    const Case cases[] = {
        {"stage 1 committed", 1, true, false, 70, 71},
        {"stage 2 committed", 2, true, false, 70, 71},
        {"not committed", 1, false, false, 30, 31},
        {"only the shared slice committed", 2, false, true, 30, 31},
    };
    for (const Case& c : cases) {
        for (const bool helper : {true, false}) {
            SCOPED_TRACE(::testing::Message() << c.what << (helper ? ", helper" : ", running"));
            // Every combination needs a clean model: a commit or shadow value left from the
            // previous pass would be transferred here, and the checks for 0 below rely on
            // untouched registers.
            Mcu_Reset();
            const int idx = c.stage - 1;
            McuTimerSlice& main =
                Mcu.pwm_a[c.stage == 1 ? MCU_PWMA_STAGE1_MAIN : MCU_PWMA_STAGE2_MAIN];
            McuTimerSlice& shared =
                Mcu.pwm_a[c.stage == 1 ? MCU_PWMA_STAGE1_SHARED : MCU_PWMA_STAGE2_SHARED];
            Mcu.dead_time[idx].rising = 30;
            Mcu.dead_time[idx].falling = 31;
            Hw_SetStageTiming(c.stage, 600, 300, 300);
            Hw_SetStageDeadTime(c.stage, 70, 71);
            Hw_SetSharedTiming(c.stage, 600, 300, HW_UNCHANGED);
            if (c.commit_main) {
                Hw_CommitStage(c.stage);
            }
            if (c.commit_shared) {
                Hw_CommitShared(c.stage);
            }
            if (helper) {
                // The helper works on slices that are neither running nor given an active period,
                // so no ticks have to pass.
                Mcu_PeriodEnd(main);
                Mcu_PeriodEnd(shared);
            } else {
                main.running = 1;
                main.period = 480;
                shared.running = 1;
                shared.period = 480;
                Mcu_AdvanceTimers(481); // one period end of both
            }
            // Without a commit the old active period stays, and it differs by path: 0 after the
            // reset for the helper, 480 as set above for the running slice.
            EXPECT_EQ(main.period, c.commit_main ? 600u : (helper ? 0u : 480u));
            EXPECT_EQ(Mcu.dead_time[idx].rising, c.rising);
            EXPECT_EQ(Mcu.dead_time[idx].falling, c.falling);
            EXPECT_EQ(Mcu.dead_time[1 - idx].rising, 0u) << "the other stage's channel";
        }
    }
}

TEST_F(HwLayerTest, SharedTimingCanKeepCompareTwo) {
    Hw_SetSharedTiming(1, 120, 60, 60);
    // Only one commit follows both writes, so the 60 expected in compare2 must survive in the
    // shadow value; the active compare2 has not been loaded at this point.
    Hw_SetSharedTiming(1, 800, 400, HW_UNCHANGED);
    Hw_CommitShared(1);
    McuTimerSlice& s = Mcu.pwm_a[MCU_PWMA_STAGE1_SHARED];
    Mcu_PeriodEnd(s);
    EXPECT_EQ(s.period, 800u);
    EXPECT_EQ(s.compare1, 400u);
    EXPECT_EQ(s.compare2, 60u);
}

TEST_F(HwLayerTest, CaptureFlagIsClearedByTheRead) {
    Mcu.capture[CAP_MARGIN2] = McuCaptureSlot{1234, 1};
    const HwCapture first = Hw_ReadCapture(CAP_MARGIN2);
    const HwCapture second = Hw_ReadCapture(CAP_MARGIN2);
    EXPECT_EQ(first.fresh, 1u);
    EXPECT_EQ(first.value, 1234u);
    EXPECT_EQ(second.fresh, 0u);
    EXPECT_EQ(second.value, 1234u) << "the last captured value stays readable";
    // Each capture slot has its own flag: setting and reading the other slot leaves this one not
    // fresh.
    EXPECT_EQ(Hw_ReadCapture(CAP_MARGIN1).fresh, 0u);
}

TEST_F(HwLayerTest, AdcReadsTheLatestResultAsSixteenBits) {
    Mcu.adc_result[ADC_I12] = 0x12345;
    // The stored word is cut to its low 16 bits: 0x12345 reads as 0x2345.
    EXPECT_EQ(Hw_ReadAdc(ADC_I12), 0x2345u);
    EXPECT_EQ(Hw_ReadAdc(ADC_U2), 0u);
    Hw_StartAdcSweep();
    EXPECT_EQ(Mcu.adc_sweeps_started, 1u);
}

TEST_F(HwLayerTest, StaticGateModesDriveThePins) {
    struct Case {
        int32_t stage, mode;
        uint32_t a, b;
    };
    const Case cases[] = {{1, GATE_A_ON, PIN_GATE1A, PIN_GATE1B}, {2, GATE_A_ON, PIN_GATE2A, PIN_GATE2B},
                          {1, GATE_OFF, PIN_GATE1A, PIN_GATE1B},  {2, GATE_OFF, PIN_GATE2A, PIN_GATE2B},
                          {1, GATE_PWM, PIN_GATE1A, PIN_GATE1B},  {2, GATE_PWM, PIN_GATE2A, PIN_GATE2B}};
    for (const auto& c : cases) {
        Mcu_Reset();
        // With all levels high, a pin that must be low has to be driven low by the call, and a
        // write that spills over to the other stage shows up as a cleared bit.
        Mcu.port[MCU_PORT_GATES].out = 0xFFFFu; // every level high before, gate B included
        Hw_SetGateOutputs(c.stage, c.mode);
        EXPECT_EQ(Mcu_GateMode(c.stage), c.mode) << c.stage << " " << c.mode;
        if (c.mode == GATE_PWM) {
            EXPECT_EQ(Mcu_PinLevel(MCU_PORT_GATES, c.a), MCU_PIN_PWM);
            EXPECT_EQ(Mcu_PinLevel(MCU_PORT_GATES, c.b), MCU_PIN_PWM);
        } else {
            EXPECT_EQ(Mcu_PinLevel(MCU_PORT_GATES, c.a), c.mode == GATE_A_ON ? 1 : 0);
            EXPECT_EQ(Mcu_PinLevel(MCU_PORT_GATES, c.b), 0) << "gate B low in every static mode";
        }
        // The other stage's pins are untouched.
        const uint32_t other = c.stage == 1 ? (PIN_GATE2A | PIN_GATE2B) : (PIN_GATE1A | PIN_GATE1B);
        EXPECT_EQ(Mcu.port[MCU_PORT_GATES].out & other, other);
    }
    // From PWM back to a static mode.
    Hw_SetGateOutputs(1, GATE_PWM);
    // The loop resets the model before each mode, so this is the only place where a gate pair has
    // to be taken back from the timer.
    Hw_SetGateOutputs(1, GATE_OFF);
    EXPECT_EQ(Mcu_GateMode(1), GATE_OFF);
}

TEST_F(HwLayerTest, PinOperationsLeaveTheRestOfTheirPortAlone) {
    Hw_SetSrOutputs(1, 1);
    Hw_SetFaultOutput(1);
    EXPECT_EQ(Mcu_SrDriven(1), 1);
    EXPECT_EQ(Mcu_SrDriven(2), 0);
    Hw_SetSrOutputs(1, 0);
    EXPECT_EQ(Mcu_SrDriven(1), 0);
    EXPECT_EQ(Mcu_PinLevel(MCU_PORT_SR, PIN_SR1), 0);
    EXPECT_EQ(Mcu_PinLevel(MCU_PORT_SR, PIN_FAULT), 1) << "SR pins share port 1 with the fault output";

    // The tick pin is set beforehand so that a plain write of the LED bit, instead of a
    // read-modify-write, would be caught.
    Mcu.port[MCU_PORT_MISC].out = PIN_TICK;
    Hw_SetLed(1);
    EXPECT_EQ(Mcu.port[MCU_PORT_MISC].out, PIN_TICK | PIN_LED);
    Hw_ClearTickPin();
    EXPECT_EQ(Mcu.port[MCU_PORT_MISC].out, PIN_LED);
    Hw_SetLed(0);
    Hw_SetFaultOutput(0);
    EXPECT_EQ(Mcu.port[MCU_PORT_MISC].out, 0u);
    EXPECT_EQ(Mcu.port[MCU_PORT_SR].out, 0u);
}

TEST_F(HwLayerTest, FansAndSrTimersGoThroughTheirShadows) {
    Hw_SetFan(1, 1);
    Hw_SetFan(2, 0);
    // The compare value of a fan that is switched on reaches the timer only after the commit and a
    // period end, as with the stage timers.
    EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].compare1, 0u);
    Hw_CommitFans();
    Mcu_PeriodEnd(Mcu.pwm_b[MCU_PWMB_FAN1]);
    Mcu_PeriodEnd(Mcu.pwm_b[MCU_PWMB_FAN2]);
    EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].compare1, 6000u);
    EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN2].compare1, 0u);

    Hw_SetSrTiming(SR2B, 47, 231);
    Hw_CommitSr(2);
    // Only SR2B was given new timing, but the commit works per stage and requests the transfer for
    // SR2A too, while stage 1 stays out of it.
    EXPECT_EQ(Mcu.sr[SR2A].transfer_requested, 1u);
    EXPECT_EQ(Mcu.sr[SR1A].transfer_requested, 0u);
    Mcu_PeriodEnd(Mcu.sr[SR2B]);
    EXPECT_EQ(Mcu.sr[SR2B].compare1, 47u);
    EXPECT_EQ(Mcu.sr[SR2B].period, 231u);
}

TEST_F(HwLayerTest, FlashBehavesAsNorFlash) {
    uint32_t a[PARAM_PAGE_WORDS];
    uint32_t b[PARAM_PAGE_WORDS];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        a[i] = 0xF0F0F0F0u ^ static_cast<uint32_t>(i);
        b[i] = 0x3C3C3C3Cu + static_cast<uint32_t>(i);
    }
    EXPECT_EQ(Hw_ParamPage()[0], 0xFFFFFFFFu) << "new flash reads erased";
    Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, a);
    // There is no erase in between on purpose. Word 0 becomes 0xF0F0F0F0 & 0x3C3C3C3C =
    // 0x30303030, which neither pattern would give alone.
    Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, b);
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        ASSERT_EQ(Hw_ParamPage()[i], a[i] & b[i]) << "programming only clears bits, word " << i;
    }
    Quarn_FLASH_EraseSector(PARAM_PAGE_ADDRESS);
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        ASSERT_EQ(Hw_ParamPage()[i], 0xFFFFFFFFu);
    }
    // An address outside the parameter page is refused with -1, counted, and leaves the erased
    // page as it was.
    EXPECT_EQ(Quarn_FLASH_ProgramPage(0x0C000000u, a), -1);
    EXPECT_EQ(Hw_ParamPage()[0], 0xFFFFFFFFu);
    EXPECT_EQ(McuFlashMemory.bad_addresses, 1u);
}

TEST_F(HwLayerTest, FlashOperationsThatTheFlashDoesNotTakeFailAndLeaveTheWords) {
    uint32_t a[PARAM_PAGE_WORDS];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        a[i] = 0x12345678u + static_cast<uint32_t>(i);
    }
    ASSERT_EQ(Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, a), 0);
    Host_FlashFailWrites(true);
    // Zeros would clear every bit if the program went through, so even a partly written page would
    // differ from the old words.
    uint32_t zeros[PARAM_PAGE_WORDS] = {};
    EXPECT_EQ(Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, zeros), -2);
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        ASSERT_EQ(Hw_ParamPage()[i], a[i]) << "a program not taken changes no word, " << i;
    }
    EXPECT_EQ(Quarn_FLASH_EraseSector(PARAM_PAGE_ADDRESS), -2);
    EXPECT_EQ(Hw_ParamPage()[0], 0xFFFFFFFFu)
        << "an erase that fails has still destroyed the page";
    Host_FlashFailWrites(false);
    // The failed erase left all ones, so the page can be programmed again without another erase
    // and reads back exactly the data.
    EXPECT_EQ(Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, a), 0);
    EXPECT_EQ(Hw_ParamPage()[0], a[0]);
}

TEST_F(HwLayerTest, FlashPageKeepsItsFile) {
    // The process id in the name keeps test processes running at the same time from sharing one
    // file.
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("korvel_flash_" + std::to_string(getpid()) + ".bin"))
                                 .string();
    std::filesystem::remove(path);
    char err[256] = {};
    McuFlashMemory.page[0] = 0; // stale content must not survive attaching a new file
    ASSERT_TRUE(Host_FlashAttachFile(path.c_str(), err, sizeof err)) << err;
    EXPECT_EQ(std::filesystem::file_size(path), 256u);
    EXPECT_EQ(Hw_ParamPage()[0], 0xFFFFFFFFu) << "a missing file starts erased";

    uint32_t data[PARAM_PAGE_WORDS];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        data[i] = 0x01020304u * static_cast<uint32_t>(i + 1);
    }
    Quarn_FLASH_EraseSector(PARAM_PAGE_ADDRESS);
    Quarn_FLASH_ProgramPage(PARAM_PAGE_ADDRESS, data);
    Host_FlashDetachFile();
    // The file is detached first, so this erase reaches only the memory copy. The data found after
    // attaching again must therefore have come from the file.
    Mcu_FlashErase();

    ASSERT_TRUE(Host_FlashAttachFile(path.c_str(), err, sizeof err)) << err;
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        ASSERT_EQ(Hw_ParamPage()[i], data[i]) << i;
    }
    std::ifstream raw(path, std::ios::binary);
    unsigned char first[4] = {};
    raw.read(reinterpret_cast<char*>(first), 4);
    // Word 0 is 0x01020304, so its lowest byte 0x04 comes first.
    EXPECT_EQ(first[0], 0x04) << "words are stored little-endian";
    Host_FlashDetachFile();

    // A file of the wrong size is refused with a message.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "short";
    EXPECT_FALSE(Host_FlashAttachFile(path.c_str(), err, sizeof err));
    EXPECT_NE(std::string(err).find("not a flash page"), std::string::npos) << err;
    std::filesystem::remove(path);
}

TEST_F(HwLayerTest, TransmitterTakesOneByteAtATime) {
    EXPECT_EQ(Hw_SerialTxBusy(), 0u);
    Hw_SerialWriteByte(0x1A5); // only the low 8 bits go out
    EXPECT_EQ(Hw_SerialTxBusy(), 1u);
    Hw_SerialWriteByte(0x42); // written while busy: the first byte is lost
    EXPECT_EQ(Mcu.serial_tx_overruns, 1u);
    // Completion reports true while a byte is in flight and false once there is none, so two
    // writes with an overrun give only one completion.
    EXPECT_TRUE(Host_SerialTxComplete());
    EXPECT_FALSE(Host_SerialTxComplete());
    uint8_t out[4] = {};
    ASSERT_EQ(Host_SerialTakeSent(out, 4), 1u);
    EXPECT_EQ(out[0], 0x42);
}

// Interrupts raised inside a critical section wait for its end; nested
// sections keep them masked until the outermost one ends.
TEST_F(HwLayerTest, CriticalSectionDefersInterrupts) {
    // The tick must be started first; otherwise it would stay pending for lack of configuration
    // and the masking would not be what holds it back.
    Hw_StartTick();
    const uint32_t outer = Hw_CriticalEnter();
    const uint32_t inner = Hw_CriticalEnter();
    Host_Tick();
    // Each exit gets the value its own enter returned. The inner one was entered with interrupts
    // already masked, so leaving it must not let the tick through.
    Hw_CriticalExit(inner);
    EXPECT_EQ(RT_base, 0u);
    Hw_CriticalExit(outer);
    // RT_base counts served ticks. The tick raised inside the section is served as the section
    // ends, with no second Host_Tick.
    EXPECT_EQ(RT_base, 1u);
    Host_Tick();
    EXPECT_EQ(RT_base, 2u);
}

TEST_F(HwLayerTest, DisabledInterruptStaysPending) {
    Host_Tick(); // the tick is not configured yet
    EXPECT_EQ(RT_base, 0u);
    EXPECT_EQ(Mcu.irq_pending[IRQ_TICK], 1u);
    Hw_StartTick();
    Hw_IrqEnable(IRQ_TICK);
    // The tick raised before the configuration is kept and served once, not dropped.
    EXPECT_EQ(RT_base, 1u);
}

} // namespace
