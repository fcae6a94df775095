// Port, converter and serial-channel set-up, seen through what the pins, the
// conversions and the serial line then do.
#include "Korvel_init.h"
#include "fw_fixture.h"
#include "hw/Korvel_mcu_regs.h"
#include "system_mcu.h"

#include <csetjmp>

namespace {

class InitIoTest : public FirmwareTest {
  protected:
    // The guard goes first: once init_adc_returns has returned, g_unwind points into a dead frame,
    // and a jump through it from a later test would be undefined.
    void TearDown() override {
        Mcu_SetStuckGuard(nullptr);
        FirmwareTest::TearDown();
    }
};

// Gives each converter input its own level, so that a result in the wrong slot shows. Group 0
// channel 5 reads 0x105 and group 1 channel 6 reads 0x116; with channels 0 to 7 no two inputs
// agree, and none gives 0, the value of a slot without a result.
uint32_t pin_value(int g, uint32_t ch) {
    return 0x100u + 0x10u * static_cast<uint32_t>(g) + ch;
}

// Has to come before Init_ADC, whose first sweep is already complete when it returns and would
// otherwise have converted other levels.
void drive_adc_pins() {
    Mcu.adc_pins_driven = 1;
    for (int g = 0; g < 2; ++g) {
        for (uint32_t ch = 0; ch < 8u; ++ch) {
            Mcu.adc_pin[g][ch] = pin_value(g, ch);
        }
    }
}

TEST_F(InitIoTest, PortOutputsAreDrivenLow) {
    struct Pin {
        int port;
        uint32_t pin;
    };
    const Pin outputs[] = {{MCU_PORT_MISC, PIN_SPARE},
                           {MCU_PORT_MISC, PIN_TICK},
                           {MCU_PORT_SR, PIN_FAULT},
                           {MCU_PORT_MISC, PIN_LED}};
    for (const Pin& p : outputs) {
        // The output latch is set high beforehand, so the 0 expected after Init_Ports can only
        // come from the set-up clearing it, not from a level left by the reset.
        Mcu.port[p.port].out |= p.pin;
        EXPECT_EQ(Mcu_PinOutput(p.port, p.pin), -1) << "an input before the set-up";
    }
    // All ones here for the same reason: the zero checked below then has to be written by
    // Init_Ports.
    for (McuPort& port : Mcu.port) {
        port.hw_select = 0xFFFFu;
    }
    Init_Ports();
    for (const Pin& p : outputs) {
        EXPECT_EQ(Mcu_PinOutput(p.port, p.pin), 0) << "port " << p.port << " pins " << p.pin;
    }
    for (const McuPort& port : Mcu.port) {
        EXPECT_EQ(port.hw_select, 0u);
    }
    EXPECT_EQ(Mcu_PinOutput(MCU_PORT_MISC, PIN_FANS), -1) << "not set up here";
    Hw_SetLed(1);
    Hw_SetFaultOutput(1);
    EXPECT_EQ(Mcu_PinOutput(MCU_PORT_MISC, PIN_LED), 1);
    EXPECT_EQ(Mcu_PinOutput(MCU_PORT_SR, PIN_FAULT), 1);
}

// Each swept signal comes from its group and channel through the result slot
// the layer reads; the first sweep is done when the set-up ends.
TEST_F(InitIoTest, SweepConvertsEachSignalIntoItsSlot) {
    drive_adc_pins();
    Init_ADC();
    struct Signal {
        int32_t slot;
        int group;
        uint32_t channel;
    };
    const Signal swept[] = {{ADC_U2, 0, 0}, {ADC_I12, 0, 3}, {ADC_I22, 0, 4},
                            {ADC_U1, 0, 5}, {ADC_T1, 1, 0},  {ADC_T2, 1, 1}};
    EXPECT_EQ(Mcu.adc_sweeps_done, 1u);
    for (const Signal& s : swept) {
        EXPECT_EQ(Hw_ReadAdc(s.slot), pin_value(s.group, s.channel)) << "slot " << s.slot;
    }
    EXPECT_EQ(Hw_ReadAdc(ADC_I11), 0u) << "the queues are not part of the sweep";
    EXPECT_EQ(Hw_ReadAdc(ADC_I21), 0u);
    EXPECT_EQ(Mcu.adc.group[0].filter_slots, 0x3Fu);
    EXPECT_EQ(Mcu.adc.group[1].filter_slots, 0x3u) << "I11 keeps plain results";

    // Only the pin changes, from 0x100 to 0x7FF, so the slot can show the new level only if the
    // restarted sweep converts again and replaces the first result.
    Mcu.adc_pin[0][0] = 0x7FF;
    Hw_StartAdcSweep();
    EXPECT_EQ(Hw_ReadAdc(ADC_U2), 0x7FFu);
}

// The primary currents are converted on the compare-2-up match of their own
// stage's main timer, once the timers run.
TEST_F(InitIoTest, QueuesConvertOnTheirStagesCompareTwo) {
    drive_adc_pins();
    Init_PWM();
    Init_ADC();
    // No sync edge has come yet, so the main timers stand still and no compare match can trigger a
    // queue, however many ticks pass.
    Mcu_AdvanceTimers(1000);
    EXPECT_EQ(Mcu.adc_queue_conversions[0] + Mcu.adc_queue_conversions[1], 0u);

    // The falling edge starts stage 1's main timer from 0. Its compare 2 is at 240, so 239 ticks
    // stop just short of the match and the next one triggers the conversion.
    Mcu_SyncEdge(1, EV_FALLING);
    Mcu_AdvanceTimers(239);
    EXPECT_EQ(Mcu.adc_queue_conversions[1], 0u);
    Mcu_AdvanceTimers(1);
    EXPECT_EQ(Mcu.adc_queue_conversions[1], 1u);
    EXPECT_EQ(Hw_ReadAdc(ADC_I11), pin_value(1, 6));
    EXPECT_EQ(Hw_ReadAdc(ADC_I21), 0u) << "stage 2's main timer does not run yet";

    Mcu_SyncEdge(2, EV_FALLING);
    // A period of 480 takes 481 ticks, counting 0 to 480, so this is three whole periods. Stage 1
    // goes from count 240 round to 240 and adds three conversions to its one; stage 2 starts at 0
    // and gets three.
    Mcu_AdvanceTimers(481 * 3);
    EXPECT_EQ(Mcu.adc_queue_conversions[1], 4u) << "once per period, refilled";
    EXPECT_EQ(Mcu.adc_queue_conversions[0], 3u);
    EXPECT_EQ(Hw_ReadAdc(ADC_I21), pin_value(0, 7));
}

// The waits for the converter have no limit; a converter that never gets
// there stops the start-up, which the stuck guard turns into a failure.
std::jmp_buf g_unwind;
// Name of the wait that got stuck. Only the pointer is kept, so the text must outlive the jump;
// the test clears it before each case so that an earlier name cannot satisfy the comparison.
const char* g_stuck = nullptr;

// Called from inside the endless wait. It must not return there, so it records the name and jumps
// back to the setjmp in init_adc_returns, dropping the frames of Init_ADC in between.
void unwind(const char* what) {
    g_stuck = what;
    std::longjmp(g_unwind, 1);
}

// The direct call of setjmp gives 0 and lets Init_ADC run; a jump from unwind makes it return a
// second time with 1, which becomes false. The jump target is valid only while this function is
// active, so Init_ADC has to be called from here.
bool init_adc_returns() {
    if (setjmp(g_unwind) != 0) {
        return false;
    }
    Init_ADC();
    return true;
}

TEST_F(InitIoTest, ConverterThatNeverGetsReadyStopsTheStartUp) {
    struct Case {
        uint32_t McuFaults::*fault;
        const char* stuck_at;
    };
    const Case cases[] = {{&McuFaults::adc_never_ready, "converter enable"},
                          {&McuFaults::adc_never_calibrated, "group 0 calibration"}};
    // Set once, ahead of the loop, so the guard has to survive the Host_ResetQuiet at the start of
    // each case.
    Mcu_SetStuckGuard(unwind);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stuck_at);
        Host_ResetQuiet();
        // The member pointer selects the one fault to raise; the reset before the next case takes
        // it away again.
        Mcu.fault.*c.fault = 1;
        g_stuck = nullptr;
        EXPECT_FALSE(init_adc_returns());
        EXPECT_STREQ(g_stuck, c.stuck_at);
        EXPECT_EQ(Mcu.adc_sweeps_started, 0u);
    }
    // Counter-check with the guard still in place: without a fault the same call returns and
    // starts exactly one sweep.
    Host_ResetQuiet();
    EXPECT_TRUE(init_adc_returns());
    EXPECT_EQ(Mcu.adc_sweeps_started, 1u);
}

// The bit rate follows from the divider, the bit timing and the clock the
// clock set-up reached.
TEST_F(InitIoTest, SerialBitRateFollowsTheClock) {
    EXPECT_EQ(Mcu_SerialBaud(), 0u) << "no bit rate before the set-up";
    Init_SCI();
    // Divided step by step with truncation, this gives 1922. The same chain from 120 MHz gives the
    // 9613 below, although Init_SCI is not called again: the rate is derived from the clock in
    // effect when it is asked for.
    EXPECT_EQ(Mcu_SerialBaud(), 24000000ull * 21 / 1024 / 16 / 16) << "on the backup clock";
    SystemInit();
    EXPECT_EQ(Mcu_SerialBaud(), 9613u);
}

TEST_F(InitIoTest, SerialChannelReceivesOnlyOnceSetUp) {
    SystemInit();
    // Before Init_SCI the byte is counted as lost and never reaches the data register. The count
    // stays at 1 after the second byte below, which shows that one was taken.
    Host_SerialReceive(0x41);
    EXPECT_EQ(Mcu.serial_rx_lost, 1u);
    EXPECT_EQ(Mcu.serial_rx_data, 0u);

    Init_SCI();
    EXPECT_EQ(Mcu.irq_priority[IRQ_SERIAL_RX], 0x78u);
    EXPECT_EQ(Mcu.irq_priority[IRQ_SERIAL_TX], 0x74u);
    EXPECT_LT(Mcu.irq_priority[IRQ_SERIAL_TX], Mcu.irq_priority[IRQ_SERIAL_RX])
        << "the transmit interrupt is the more urgent";
    EXPECT_EQ(Mcu.irq_enabled[IRQ_SERIAL_RX], 1u);
    EXPECT_EQ(Mcu.irq_enabled[IRQ_SERIAL_TX], 1u);
    EXPECT_EQ(Mcu_SerialRxIrq(), IRQ_SERIAL_RX);
    EXPECT_EQ(Mcu_PinLevel(MCU_PORT_SR, PIN(15)), MCU_PIN_PWM) << "transmit pin to the channel";
    EXPECT_EQ(Mcu_PinOutput(MCU_PORT_GATES, PIN(5)), -1) << "receive pin is an input";

    Host_SerialReceive(0x42);
    EXPECT_EQ(Mcu.serial_rx_lost, 1u);
    EXPECT_EQ(Mcu.serial_rx_data, 0x42u);
    EXPECT_EQ(Mcu.irq_pending[IRQ_SERIAL_RX], 0u) << "the receive interrupt ran";
}

} // namespace
