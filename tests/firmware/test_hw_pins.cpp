// Pin operations against interrupts. The main loop's LED and fault-output
// writes share port 2 with the tick pin and port 1 with the SR pins, which
// the tick drives. The host lets an interrupt in at every point of a pin
// operation (its start and right before its store to the port); wherever it
// comes, the operation changes only its own pin, and what the interrupt did
// to the other pins of the word stays.
#include "fw_fixture.h"
#include "hw/Korvel_mcu_regs.h"

#include <cstdint>

namespace {

// A main-loop pin operation and the pin it drives.
struct PinOp {
    const char* what;
    void (*call)();
    int port;
    uint32_t pin;
    int32_t level;
};

const PinOp kOps[] = {
    {"LED on", [] { Hw_SetLed(1); }, MCU_PORT_MISC, PIN_LED, 1},
    {"LED off", [] { Hw_SetLed(0); }, MCU_PORT_MISC, PIN_LED, 0},
    {"fault output on", [] { Hw_SetFaultOutput(1); }, MCU_PORT_SR, PIN_FAULT, 1},
    {"fault output off", [] { Hw_SetFaultOutput(0); }, MCU_PORT_SR, PIN_FAULT, 0},
};

// Levels of the 16 pins of a port before the operation: its own pin the
// opposite of what the operation writes, the others a mix.
constexpr uint32_t kOthersBefore = 0xA5A5u;

struct Plan {
    int at;   // the point to interrupt at (1 = first); 0 counts only
    int seen; // points passed so far
    void (*interrupt)(const PinOp&);
    const PinOp* op;
    bool done;
};

void pins_hook(uint16_t, void* context) {
    auto* p = static_cast<Plan*>(context);
    ++p->seen;
    if (p->seen == p->at) {
        p->interrupt(*p->op);
        p->done = true;
    }
}

// The tick of a stopped converter: it holds the SR pins low (port 1) and
// drives the tick pin low (port 2).
void tick(const PinOp&) {
    Host_Tick();
}
// Another context sets every other pin of the port that is low and clears
// every one that is high, through the port's set/reset register.
void flip_others(const PinOp& op) {
    const uint32_t others = 0xFFFFu & ~op.pin;
    const uint32_t high = Mcu.port[op.port].out & others;
    Reg_Write(PORT[op.port].set_reset, (others & ~high) | (high << 16));
}

struct Interrupt {
    const char* what;
    void (*run)(const PinOp&);
};
const Interrupt kInterrupts[] = {{"tick", tick}, {"flip of the other pins", flip_others}};

class PinTest : public FirmwareTest {
  protected:
    // Ports as the operation finds them; returns the levels of the other
    // pins of the operation's port that the interrupt must leave behind.
    static uint32_t prepare(const PinOp& op, const Interrupt& irq) {
        Host_ResetQuiet();
        Hw_StartTick();
        const uint32_t own_before = op.level != 0 ? 0u : op.pin;
        for (McuPort& p : Mcu.port) {
            p.out = (kOthersBefore & ~op.pin) | own_before;
        }
        // The tick pin and both SR pairs are high, so that the tick has
        // something to change in both ports.
        Mcu.port[MCU_PORT_MISC].out |= PIN_TICK;
        Mcu.port[MCU_PORT_SR].out |= PIN_SR1 | PIN_SR2;
        const uint32_t others = 0xFFFFu & ~op.pin;
        const uint32_t before = Mcu.port[op.port].out & others;
        if (irq.run == tick) {
            const uint32_t cleared = op.port == MCU_PORT_MISC ? PIN_TICK : (PIN_SR1 | PIN_SR2);
            return before & ~cleared;
        }
        return others & ~before;
    }
};

TEST_F(PinTest, InterruptAtEveryPointOfAPinOperationLosesNothing) {
    for (const PinOp& op : kOps) {
        for (const Interrupt& irq : kInterrupts) {
            SCOPED_TRACE(::testing::Message() << op.what << ", " << irq.what);
            prepare(op, irq);
            Plan count{0, 0, irq.run, &op, false};
            Host_SetPreemptHook(pins_hook, &count);
            op.call();
            Host_SetPreemptHook(nullptr, nullptr);
            // The operation's start and its store to the port at least.
            ASSERT_GE(count.seen, 2);

            for (int at = 1; at <= count.seen; ++at) {
                const uint32_t others_after = prepare(op, irq);
                const uint32_t rt_before = RT_base;
                Plan plan{at, 0, irq.run, &op, false};
                Host_SetPreemptHook(pins_hook, &plan);
                op.call();
                Host_SetPreemptHook(nullptr, nullptr);
                ASSERT_TRUE(plan.done) << "point " << at;
                if (irq.run == tick) {
                    ASSERT_EQ(RT_base, rt_before + 1u) << "the tick ran, point " << at;
                }
                const uint32_t out = Mcu.port[op.port].out;
                EXPECT_EQ(Mcu_PinLevel(op.port, op.pin), op.level) << "point " << at;
                EXPECT_EQ(out & 0xFFFFu & ~op.pin, others_after) << "point " << at;
                EXPECT_EQ(out & 0xFFFF0000u, 0u) << "point " << at;
            }
        }
    }
}

// The same store also serves the tick's own pins: a static gate mode sets
// gate A and clears gate B in one store, and the SR and tick pins leave the
// fault output and the LED as they were.
TEST_F(PinTest, TickPinOperationsChangeOnlyTheirPins) {
    struct Case {
        const char* what;
        void (*call)();
        int port;
        uint32_t set, cleared;
    };
    const Case cases[] = {
        {"gate A on", [] { Hw_SetGateOutputs(1, GATE_A_ON); }, MCU_PORT_GATES, PIN_GATE1A,
         PIN_GATE1B},
        {"stage 2 gates off", [] { Hw_SetGateOutputs(2, GATE_OFF); }, MCU_PORT_GATES, 0u,
         PIN_GATE2A | PIN_GATE2B},
        {"SR1 off", [] { Hw_SetSrOutputs(1, 0); }, MCU_PORT_SR, 0u, PIN_SR1},
        {"tick pin low", [] { Hw_ClearTickPin(); }, MCU_PORT_MISC, 0u, PIN_TICK},
    };
    for (const Case& c : cases) {
        for (const uint32_t before : {0x0000u, 0xFFFFu, kOthersBefore, 0x5A5Au}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", before 0x" << std::hex << before);
            Mcu_Reset();
            for (McuPort& p : Mcu.port) {
                p.out = before;
            }
            int stores = 0;
            Host_SetPreemptHook(
                [](uint16_t point, void* n) {
                    if (point == OP_PortWrite) {
                        ++*static_cast<int*>(n);
                    }
                },
                &stores);
            c.call();
            Host_SetPreemptHook(nullptr, nullptr);
            EXPECT_EQ(stores, 1) << "the levels change in one store";
            EXPECT_EQ(Mcu.port[c.port].out, (before | c.set) & ~c.cleared);
            for (int p = 0; p < 3; ++p) {
                if (p != c.port) {
                    EXPECT_EQ(Mcu.port[p].out, before) << "port " << p;
                }
            }
        }
    }
}

} // namespace
