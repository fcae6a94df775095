// The start-up order of the main module, seen from the peripheral model: which
// unit the set-up reaches when, and what is ready at a point inside it.
#include "Korvel_main.h"
#include "fw_fixture.h"
#include "hw/Korvel_mcu_regs.h"

#include <cstddef>
#include <string>
#include <vector>

namespace {

class StartOrderTest : public FirmwareTest {
  protected:
    // Switches register logging off again even when an ASSERT ends the order test early, so that
    // later tests do not log register writes.
    void TearDown() override {
        McuLog.registers = 0;
        FirmwareTest::TearDown();
    }
};

// The enumerators stand in start-up order and also index kPhaseNames, so a new phase needs its
// name at the same position there.
enum Phase { CLOCK_SETUP, PORTS, PWM, CAPTURE, ADC, SERIAL, TICK, NO_PHASE };
const char* const kPhaseNames[] = {"SystemInit", "Init_Ports", "Init_PWM", "Init_Cap",
                                   "Init_ADC",   "Init_SCI",   "tick",     "-"};

// Turns a register's byte offset into the 32-bit word index that the log stores; offset 8 becomes
// word 2.
constexpr int32_t word(size_t offset) {
    return static_cast<int32_t>(offset / sizeof(uint32_t));
}

// The set-up function a logged call belongs to, told by the unit it reaches.
Phase phase_of(const McuCall& c) {
    // Some layer calls identify their phase by themselves. Only a register write goes on to the
    // second switch, where c.a is the block, c.b the word index in it and c.c the value written.
    switch (c.op) {
    case OP_StartAdcSweep:
        return ADC;
    case OP_IrqSetPriority:
    case OP_IrqEnable:
        return SERIAL;
    case OP_StartTick:
        return TICK;
    case OP_RegWrite:
        break;
    default:
        return NO_PHASE;
    }
    switch (c.a) {
    case MCU_BLK_CLOCK:
    case MCU_BLK_SYSTIMER:
        return CLOCK_SETUP;
    case MCU_BLK_PORT0:
    case MCU_BLK_PORT1:
    case MCU_BLK_PORT2:
        return PORTS;
    case MCU_BLK_PWM_A:
    case MCU_BLK_PWM_B:
    case MCU_BLK_SR:
    case MCU_BLK_DEAD_TIME:
        return PWM;
    case MCU_BLK_CAPTURE:
        return CAPTURE;
    case MCU_BLK_SERIAL:
        return SERIAL;
    // Several set-up functions write to this block, so the block alone does not tell the phase;
    // the register and the value decide below.
    case MCU_BLK_SYSCTL:
        break;
    default:
        return NO_PHASE;
    }
    if (c.b == word(offsetof(SysCtlRegs, watchdog_disable))) {
        return CLOCK_SETUP;
    }
    if (c.b == word(offsetof(SysCtlRegs, global_start))) {
        return PWM;
    }
    // What remains is read as a mask of units. The first match wins, so a value naming both a PWM
    // unit and the capture unit counts as PWM.
    const auto units = static_cast<uint32_t>(c.c);
    if ((units & (UNIT_PWM_A | UNIT_PWM_B | UNIT_SR | UNIT_ROUTING | UNIT_DEAD_TIME)) != 0u) {
        return PWM;
    }
    if ((units & UNIT_CAPTURE) != 0u) {
        return CAPTURE;
    }
    if ((units & UNIT_ADC) != 0u) {
        return ADC;
    }
    return (units & UNIT_SERIAL) != 0u ? SERIAL : NO_PHASE;
}

// What is done when Init_ADC starts its first sweep.
struct Snapshot {
    bool taken;
    uint32_t fan_running, adc_calibrated, serial_baud, tick_enabled;
    int32_t ntc_first, after_start_deadline;
};

// The hook is called at many points; only the first sweep start is recorded, and the taken flag
// keeps a later sweep from overwriting it with a more advanced state.
void take_snapshot(uint16_t op, void* context) {
    auto* s = static_cast<Snapshot*>(context);
    if (op != OP_StartAdcSweep || s->taken) {
        return;
    }
    s->taken = true;
    s->fan_running = Mcu.pwm_b[MCU_PWMB_FAN1].running;
    s->adc_calibrated = Mcu.adc.group[1].status & ADC_CALIBRATED;
    s->serial_baud = Mcu_SerialBaud();
    s->tick_enabled = Mcu.irq_enabled[IRQ_TICK];
    // One entry stands for the whole table: it is 0 until the table is filled and nonzero after
    // the start-up.
    s->ntc_first = Adc_NTCtable[1];
    s->after_start_deadline = static_cast<int32_t>(RTs05_AftSt);
}

TEST_F(StartOrderTest, SetUpRunsInOrderBeforeTheTableTheDeadlinesAndTheTick) {
    // Both switches and the hook have to be set before Host_PowerOn, since the whole start-up runs
    // inside that call.
    McuLog.enabled = 1;
    McuLog.registers = 1;
    Snapshot at_sweep{};
    Host_SetPreemptHook(take_snapshot, &at_sweep);
    Host_PowerOn();
    Host_SetPreemptHook(nullptr, nullptr);
    // A count beyond the log's size would make the loop below read past the stored calls, so the
    // test stops here.
    ASSERT_LE(McuLog.count, MCU_LOG_SIZE);

    // Each function's accesses form one block, in this order.
    std::vector<Phase> order;
    for (uint32_t i = 0; i < McuLog.count; ++i) {
        const Phase p = phase_of(McuLog.calls[i]);
        // Runs of one phase shrink to a single entry and calls without a phase are skipped. A
        // phase that comes back is added again: PWM, CAPTURE, PWM gives three entries and fails
        // the comparison, so interleaved set-ups are caught too.
        if (p != NO_PHASE && (order.empty() || order.back() != p)) {
            order.push_back(p);
        }
    }
    const std::vector<Phase> expected = {CLOCK_SETUP, PORTS, PWM, CAPTURE, ADC, SERIAL, TICK};
    // The enum values would print as bare numbers, so the names are joined for the failure
    // message.
    std::string seen;
    for (const Phase p : order) {
        seen += std::string(kPhaseNames[p]) + " ";
    }
    EXPECT_EQ(order, expected) << seen;

    ASSERT_TRUE(at_sweep.taken);
    EXPECT_EQ(at_sweep.fan_running, 1u) << "Init_PWM has run";
    EXPECT_NE(at_sweep.adc_calibrated, 0u);
    EXPECT_EQ(at_sweep.serial_baud, 0u) << "Init_SCI has not";
    EXPECT_EQ(at_sweep.ntc_first, 0) << "nor Table_setting";
    EXPECT_EQ(at_sweep.after_start_deadline, 0) << "nor the deadlines";
    EXPECT_EQ(at_sweep.tick_enabled, 0u);

    EXPECT_NE(Adc_NTCtable[1], 0);
    EXPECT_EQ(RTs05_AftSt, START_DELAY_STEPS);
    EXPECT_EQ(Mcu.irq_enabled[IRQ_TICK], 1u);
    EXPECT_EQ(SystemCoreClock, 120000000u);
    EXPECT_EQ(Mcu_CoreClockHz(), 120000000u);
    EXPECT_EQ(Mcu_SerialBaud(), 9613u);
}

// A byte that arrives between the start-up and the first pass waits in the
// receive ring.
TEST_F(StartOrderTest, ByteBeforeTheFirstPassWaitsInTheRing) {
    Host_PowerOn();
    // No main-loop pass has run since the power-on, so the byte can only have been stored by the
    // receive interrupt, and it stays in the ring's first place.
    Host_SerialReceive(0x31);
    EXPECT_EQ(Mcu.serial_rx_lost, 0u);
    EXPECT_EQ(RxCount, 1u);
    EXPECT_EQ(RxBuffer[0], 0x31u);
}

} // namespace
