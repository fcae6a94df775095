// Timer and capture set-up, and the shared timers' two configurations, seen
// through what the timers then do.
#include "Korvel_init.h"
#include "fw_fixture.h"
#include "hw/Korvel_mcu_regs.h"

namespace {

using InitPwmTest = FirmwareTest;

// Any stage other than 2 selects stage 1. The result refers to the live model, so a reference
// taken once keeps following the timer as it advances.
McuTimerSlice& shared(int32_t stage) {
    return Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_SHARED : MCU_PWMA_STAGE1_SHARED];
}

McuTimerSlice& main_timer(int32_t stage) {
    return Mcu.pwm_a[stage == 2 ? MCU_PWMA_STAGE2_MAIN : MCU_PWMA_STAGE1_MAIN];
}

// Lets the tests loop over the stages although each has its own function; x is the start-up delay
// in ns.
void config_llc(int32_t stage, int32_t x) {
    if (stage == 2) {
        Shered_Config_LLC2(x);
    } else {
        Shered_Config_LLC1(x);
    }
}

void config_sr(int32_t stage) {
    if (stage == 2) {
        Shered_Config_SR2();
    } else {
        Shered_Config_SR1();
    }
}

// The start-up delay in ns becomes a pulse of twice that length whose
// compares sit at its middle, in 120 MHz ticks, truncated.
TEST_F(InitPwmTest, StartupConfigurationTimesThePulseFromTheDelay) {
    struct Case {
        int32_t x;
        uint32_t period, compare;
    };
    // 500 ns gives a 1000 ns pulse, 120 ticks with its middle at 60. 980 ns gives 235.2 and 117.6
    // ticks, cut to 235 and 117. 1999 ns gives 479.76, where rounding instead of truncating would
    // show as 480.
    const Case cases[] = {{500, 120, 60}, {980, 235, 117}, {2000, 480, 240}, {1999, 479, 239}};
    for (int32_t stage = 1; stage <= 2; ++stage) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "stage " << stage << " x " << c.x);
            Host_ResetQuiet();
            Init_PWM();
            config_llc(stage, c.x);
            const McuTimerSlice& s = shared(stage);
            EXPECT_EQ(s.running, 1u) << "started at once";
            EXPECT_EQ(s.period, c.period) << "in effect from the first pulse";
            EXPECT_EQ(s.compare1, c.compare);
            EXPECT_EQ(s.compare2, c.compare);
            // The count runs from 0 to the period inclusive, so the pulse is still on after period
            // ticks and ends with one more.
            Mcu_AdvanceTimers(c.period);
            EXPECT_EQ(s.running, 1u);
            Mcu_AdvanceTimers(1);
            EXPECT_EQ(s.running, 0u) << "one pulse, then it waits";
            EXPECT_EQ(shared(3 - stage).running, 0u) << "the other stage's slice stays idle";
        }
    }
}

TEST_F(InitPwmTest, StartupPulseFollowsSyncEdgesAndEndsOnTheStopInput) {
    Init_PWM();
    Shered_Config_LLC1(500);
    McuTimerSlice& s = shared(1);
    // The configuration starts a pulse by itself. Its 121 ticks have to run out first, or the
    // edges below could not be told from that first start.
    Mcu_AdvanceTimers(121);
    ASSERT_EQ(s.running, 0u);

    Mcu_SyncEdge(1, EV_RISING);
    EXPECT_EQ(s.running, 0u) << "no external start while the trigger is off";
    Hw_SetSharedTrigger(1, 1);
    Mcu_SyncEdge(1, EV_RISING);
    EXPECT_EQ(s.running, 1u);
    Mcu_AdvanceTimers(121);
    Mcu_SyncEdge(1, EV_FALLING);
    EXPECT_EQ(s.running, 1u) << "both sync edges start a pulse";

    // The stop has to fall inside the pulse: 30 ticks in, the timer would go on to 120 by itself,
    // so both the halt and the cleared count come from the routed edge.
    Mcu_AdvanceTimers(30);
    Mcu_RoutedEdge(1, EV_FALLING);
    EXPECT_EQ(s.running, 1u) << "stage 1's routing passes rising edges only";
    Mcu_RoutedEdge(1, EV_RISING);
    EXPECT_EQ(s.running, 0u) << "the stop input ends the pulse";
    EXPECT_EQ(s.count, 0u);
}

// The SR configuration is started by routed SR trigger edges only: rising for
// stage 1, falling for stage 2, where the start-up configuration routes rising
// edges for both.
TEST_F(InitPwmTest, SrConfigurationStartsOnTheStagesRoutedEdge) {
    struct Case {
        int32_t stage;
        uint32_t starts_on, ignored;
    };
    const Case cases[] = {{1, EV_RISING, EV_FALLING}, {2, EV_FALLING, EV_RISING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "stage " << c.stage);
        Host_ResetQuiet();
        Init_PWM();
        // Leaves a start-up pulse running and the routing on rising edges, so that the change to
        // the SR configuration has both to undo.
        config_llc(c.stage, 500);
        EXPECT_EQ(Mcu.routing.edge[c.stage], EV_RISING);
        config_sr(c.stage);
        McuTimerSlice& s = shared(c.stage);
        EXPECT_EQ(s.running, 0u) << "a running pulse is stopped, and software does not start it";
        EXPECT_EQ(Mcu.routing.edge[c.stage], c.starts_on);

        // With the trigger on, sync edges would start a pulse in the start-up configuration; that
        // they do nothing here shows the SR configuration no longer listens to them.
        Hw_SetSharedTrigger(c.stage, 1);
        Mcu_SyncEdge(c.stage, EV_FALLING);
        Mcu_SyncEdge(c.stage, EV_RISING);
        Mcu_RoutedEdge(c.stage, c.ignored);
        EXPECT_EQ(s.running, 0u) << "neither sync edges nor the other routed edge start it";

        Mcu_RoutedEdge(c.stage, c.starts_on);
        EXPECT_EQ(s.running, 1u);
        EXPECT_EQ(s.period, 480u);
        EXPECT_EQ(s.compare1, 240u);
        EXPECT_EQ(s.compare2, 0u);
        // 200 ticks is well inside the period of 480, so a count of 0 after the edge can only be a
        // restart, not the end of a period.
        Mcu_AdvanceTimers(200);
        Mcu_RoutedEdge(c.stage, c.starts_on);
        EXPECT_EQ(s.count, 0u) << "each trigger restarts the reference";

        // The way back matters most for stage 2: its SR configuration left the routing on falling
        // edges, and the start-up configuration has to return it to rising.
        config_llc(c.stage, 500);
        EXPECT_EQ(Mcu.routing.edge[c.stage], EV_RISING);
    }
}

TEST_F(InitPwmTest, MainTimersWaitForTheirFirstFallingSyncEdge) {
    // An edge that comes before Init_PWM must be neither acted on nor remembered: the timer is
    // still stopped after the set-up, until a new falling edge.
    Mcu_SyncEdge(1, EV_FALLING);
    EXPECT_EQ(main_timer(1).running, 0u) << "not before the set-up";
    EXPECT_EQ(Mcu_PwmChannelReady(1), 0);

    Init_PWM();
    for (int32_t stage = 1; stage <= 2; ++stage) {
        SCOPED_TRACE(::testing::Message() << "stage " << stage);
        McuTimerSlice& m = main_timer(stage);
        EXPECT_EQ(m.running, 0u);
        Mcu_SyncEdge(stage, EV_RISING);
        EXPECT_EQ(m.running, 0u);
        Mcu_SyncEdge(stage, EV_FALLING);
        EXPECT_EQ(m.running, 1u);
        EXPECT_EQ(m.period, 480u);
        EXPECT_EQ(m.compare1, 240u);
        EXPECT_EQ(m.compare2, 240u);
        // The dead-time channels count from 0 and the stages from 1.
        const McuDeadTimeChannel& dt = Mcu.dead_time[stage - 1];
        EXPECT_EQ(dt.rising, 48u) << "dead times go with the main timer's transfer";
        EXPECT_EQ(dt.falling, 48u);
        EXPECT_EQ(dt.time_base, static_cast<uint32_t>(TB_MAIN));
        EXPECT_EQ(Mcu_PwmChannelReady(stage), 1);
    }

    // Once running, a sync edge restarts it only while the stage's sync is on.
    McuTimerSlice& m = main_timer(1);
    // No ticks passed in the loop above, so both main timers still stand at 0 and reach 100
    // together. Stage 2's count then serves as the control: stage 1's restart must leave it alone.
    Mcu_AdvanceTimers(100);
    Mcu_SyncEdge(1, EV_FALLING);
    EXPECT_EQ(m.count, 100u);
    Hw_SetStageSync(1, 1);
    Mcu_SyncEdge(1, EV_FALLING);
    EXPECT_EQ(m.count, 0u);
    EXPECT_EQ(main_timer(2).count, 100u);
}

TEST_F(InitPwmTest, FansRunOnlyOnceTheGlobalStartCame) {
    // This request comes before the timers exist. 12000 ticks would cover more than one fan period
    // if they ran, yet nothing takes effect, and Init_PWM then discards the request instead of
    // applying it late.
    Hw_SetFan(1, 1);
    Hw_CommitFans();
    Mcu_AdvanceTimers(12000);
    EXPECT_EQ(Mcu_FanOn(1), 0) << "timers not started: nothing transfers";

    Init_PWM();
    EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].running, 1u);
    EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN2].running, 1u);
    EXPECT_EQ(Mcu.pwm_b[MCU_PWMB_FAN1].period, 6000u);
    EXPECT_EQ(Mcu_FanOn(1), 0) << "the set-up starts the fans off";
    EXPECT_EQ(Mcu_FanOn(2), 0);
    EXPECT_EQ(Mcu_PinLevel(MCU_PORT_MISC, PIN_FANS), MCU_PIN_PWM);

    Hw_SetFan(2, 1);
    Hw_CommitFans();
    // One whole fan period, 0 to 6000, after which the committed setting has been transferred. Fan
    // 1 staying off shows that its request from before the set-up is gone.
    Mcu_AdvanceTimers(6001);
    EXPECT_EQ(Mcu_FanOn(1), 0);
    EXPECT_EQ(Mcu_FanOn(2), 1);
}

TEST_F(InitPwmTest, SrTimersGiveOnePulsePerRisingTrigger) {
    Init_PWM();
    // Relies on SR1A to SR2B being consecutive, as they also index the model's slices.
    for (int32_t t = SR1A; t <= SR2B; ++t) {
        SCOPED_TRACE(::testing::Message() << "SR timer " << t);
        McuTimerSlice& s = Mcu.sr[t];
        Mcu_SrTriggerEdge(t, EV_FALLING);
        EXPECT_EQ(s.running, 0u);
        Mcu_SrTriggerEdge(t, EV_RISING);
        EXPECT_EQ(s.running, 1u);
        EXPECT_EQ(s.compare1, 48u);
        EXPECT_EQ(s.period, 288u);
        // The period of 288 takes 289 ticks; the timer then stops and needs a new rising edge, so
        // a missing trigger leaves no second pulse.
        Mcu_AdvanceTimers(289);
        EXPECT_EQ(s.running, 0u);
    }
}

TEST_F(InitPwmTest, ComparatorsRunOnTheirReferences) {
    Init_PWM();
    EXPECT_EQ(Mcu.dt_unit.comparator[0].reference, 28u);
    EXPECT_EQ(Mcu.dt_unit.comparator[1].reference, 55u);
    EXPECT_EQ(Mcu.dt_unit.running, 3u);
    // The two comparators differ in their references only; blanking time and the absence of
    // service requests are the same for both.
    for (const ComparatorRegs& c : Mcu.dt_unit.comparator) {
        EXPECT_EQ(c.blanking, 100u);
        EXPECT_EQ(c.service_requests, 0u);
    }
}

// Each capture slice starts and captures on its own edges; a start clears it,
// and without one it stops at 65535.
TEST_F(InitPwmTest, CaptureSlicesTakeTheirEdges) {
    struct Case {
        int32_t slot;
        uint32_t start_input, capture_edge, other_edge;
    };
    // A margin slice starts on one input and captures on another, while a period slice uses the
    // same input for both, so each capture also starts its next measurement. Only margin 2
    // captures on the falling edge.
    const Case cases[] = {{CAP_MARGIN1, EVIN_CAP_START, EV_RISING, EV_FALLING},
                          {CAP_PERIOD1, EVIN_CAP_INPUT, EV_RISING, EV_FALLING},
                          {CAP_PERIOD2, EVIN_CAP_INPUT, EV_RISING, EV_FALLING},
                          {CAP_MARGIN2, EVIN_CAP_START, EV_FALLING, EV_RISING}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "slot " << c.slot);
        Host_ResetQuiet();
        // Each case sends its start and capture edges once before Init_Cap, to show that an
        // unconfigured slice yields no fresh value.
        Mcu_CaptureInputEdge(c.slot, c.start_input, EV_RISING);
        Mcu_CaptureInputEdge(c.slot, EVIN_CAP_INPUT, c.capture_edge);
        EXPECT_EQ(Hw_ReadCapture(c.slot).fresh, 0u) << "nothing before the set-up";

        Mcu.port[MCU_PORT_MISC].output = 0x3Cu; // capture inputs driven by mistake
        Init_Cap();
        EXPECT_EQ(Mcu_PinOutput(MCU_PORT_MISC, 0x3Cu), -1) << "capture pins are inputs";

        Mcu_CaptureInputEdge(c.slot, c.start_input, EV_RISING);
        // Reading takes the fresh mark away. Without this discarded read, the capture made by a
        // period slice's own start edge would fail the check after the other edge.
        Hw_ReadCapture(c.slot); // a period slice's start is also a capture
        Mcu_AdvanceTimers(1000);
        Mcu_CaptureInputEdge(c.slot, EVIN_CAP_INPUT, c.other_edge);
        EXPECT_EQ(Hw_ReadCapture(c.slot).fresh, 0u) << "the other edge does not capture";
        // 1000 and 234 ticks add up to the 1234 expected, so the other edge in between has neither
        // captured nor restarted the slice.
        Mcu_AdvanceTimers(234);
        Mcu_CaptureInputEdge(c.slot, EVIN_CAP_INPUT, c.capture_edge);
        const HwCapture first = Hw_ReadCapture(c.slot);
        EXPECT_EQ(first.fresh, 1u);
        EXPECT_EQ(first.value, 1234u);

        if (c.start_input == EVIN_CAP_INPUT) {
            // The same edge restarted the slice: the next capture is one period.
            Mcu_AdvanceTimers(500);
            Mcu_CaptureInputEdge(c.slot, EVIN_CAP_INPUT, c.capture_edge);
            EXPECT_EQ(Hw_ReadCapture(c.slot).value, 500u);
        } else {
            Mcu_CaptureInputEdge(c.slot, c.start_input, EV_FALLING);
            // A margin slice is not restarted by its capture and counts on from 1234 to 1300; had
            // the falling start edge cleared it, the value would be 66.
            Mcu_AdvanceTimers(66);
            Mcu_CaptureInputEdge(c.slot, EVIN_CAP_INPUT, c.capture_edge);
            EXPECT_EQ(Hw_ReadCapture(c.slot).value, 1300u) << "a falling start edge is ignored";
        }
        // Far enough to pass 65535 in both kinds of slice. A counter that wrapped would read 4464
        // for a period slice, restarted at its last capture, and 5764 for a margin slice, which
        // goes on from 1300.
        Mcu_AdvanceTimers(70000);
        Mcu_CaptureInputEdge(c.slot, EVIN_CAP_INPUT, c.capture_edge);
        EXPECT_EQ(Hw_ReadCapture(c.slot).value, 65535u);
    }
}

} // namespace
