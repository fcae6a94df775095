// Serial transport: the receive ring, the queueing step and the transmit
// interrupt, also with an interrupt at every point the host lets one run.
#include "Korvel_com.h"
#include "Korvel_init.h"
#include "Korvel_isr.h"
#include "Korvel_protocol.h"
#include "fw_fixture.h"

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

class TransportTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        Init_SCI(); // enables both serial interrupts
    }
};

// A reset firmware with the serial interrupts enabled and nothing on the line.
void fresh() {
    Host_ResetQuiet();
    Init_SCI();
}

Bytes line() {
    uint8_t buf[512];
    const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
    return Bytes(buf, buf + n);
}

Bytes drained() {
    Host_SerialDrain();
    return line();
}

Bytes pattern(uint8_t first, uint32_t n) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i) {
        b[i] = static_cast<uint8_t>(first + i);
    }
    return b;
}

void queue(const Bytes& b) {
    std::vector<uint32_t> w(b.begin(), b.end());
    SerialTx_Queue(w.data(), static_cast<uint32_t>(w.size()));
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs `action` at the k-th point (1-based) where the host lets an interrupt
// in; with k = 0 it only counts the points.
struct HookPlan {
    int k;
    int seen;
    void (*action)();
};

void hook(uint16_t, void* context) {
    auto* plan = static_cast<HookPlan*>(context);
    ++plan->seen;
    if (plan->seen == plan->k) {
        plan->action();
    }
}

int count_points(void (*arrange)(), void (*call)()) {
    arrange();
    HookPlan plan{0, 0, nullptr};
    Host_SetPreemptHook(hook, &plan);
    call();
    Host_SetPreemptHook(nullptr, nullptr);
    return plan.seen;
}

TEST_F(TransportTest, ReceivedBytesLandBeforeTheWriteIndexAlsoAcrossTheWrap) {
    for (const uint32_t start : {0u, 5u, 24u, 28u, 31u}) {
        fresh();
        RxWrIndex = start;
        RT_base = 1000;
        const Bytes frame = pattern(0xA0, 8);
        for (const uint8_t b : frame) {
            Host_SerialReceive(b);
        }
        EXPECT_EQ(RxCount, 8u) << "start " << start;
        EXPECT_EQ(RxWrIndex, (start + 8u) & 31u);
        EXPECT_EQ(RTbase_ComClr, 1000u + 2500u);
        for (uint32_t i = 0; i < 8; ++i) {
            EXPECT_EQ(RxBuffer[(RxWrIndex - 8u + i) & 31u], frame[i]) << "start " << start;
        }
    }
}

TEST_F(TransportTest, QueueingStartsAnIdleTransmitterAndAppendsToABusyOne) {
    const Bytes first = pattern(1, 8);
    const Bytes second = pattern(0x40, 8);
    queue(first);
    EXPECT_EQ(Mcu.serial_tx_busy, 1u);
    EXPECT_EQ(Mcu.serial_tx_shift, first[0]) << "the first byte goes out at once";
    EXPECT_EQ(TxCount, 7u);
    queue(second);
    EXPECT_EQ(TxCount, 15u);
    EXPECT_EQ(drained(), cat(first, second));
    EXPECT_EQ(TxCount, 0u);
    EXPECT_EQ(Mcu.serial_tx_overruns, 0u);
}

TEST_F(TransportTest, TransmitInterruptWithNothingQueuedChangesNothing) {
    size_t n = 0;
    const unsigned char* p = Host_FirmwareState(&n);
    const std::vector<unsigned char> before(p, p + n);
    SerialTx_IRQHandler();
    EXPECT_EQ(std::memcmp(before.data(), Host_FirmwareState(&n), n), 0);
    EXPECT_EQ(Mcu.serial_tx_busy, 0u);
    EXPECT_EQ(Host_SerialPendingSent(), 0u);
}

// With the byte written last still shifting out, a count of 0 must not start
// the transmitter again: that would overwrite the byte in the shifter.
TEST_F(TransportTest, ABusyTransmitterWithAnEmptyRingIsNotWrittenTo) {
    const Bytes first = pattern(1, 8);
    const Bytes second = pattern(0x40, 8);
    queue(first);
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(Host_SerialTxComplete());
    }
    ASSERT_EQ(TxCount, 0u);
    ASSERT_EQ(Mcu.serial_tx_busy, 1u);
    queue(second);
    EXPECT_EQ(Mcu.serial_tx_shift, first[7]);
    EXPECT_EQ(drained(), cat(first, second));
    EXPECT_EQ(Mcu.serial_tx_overruns, 0u);
}

// The transmitter finishes its byte at every point where the host lets the
// transmit interrupt in during one queueing step, from each starting state;
// every byte must leave once and in order.
TEST_F(TransportTest, TransmitInterruptAtEveryPointOfTheQueueingStepLosesNoByte) {
    struct Case {
        const char* what;
        void (*arrange)();
        Bytes earlier;
    };
    static const Bytes earlier = pattern(1, 8);
    static const Bytes next = pattern(0x80, 8);
    const Case cases[] = {
        {"idle", [] { fresh(); }, {}},
        {"idle after an answer",
         [] {
             fresh();
             queue(earlier);
             Host_SerialDrain();
         },
         earlier},
        {"last byte of an answer still shifting out",
         [] {
             fresh();
             queue(earlier);
             for (int i = 0; i < 7; ++i) {
                 Host_SerialTxComplete();
             }
         },
         earlier},
        {"answer half sent",
         [] {
             fresh();
             queue(earlier);
             Host_SerialTxComplete();
             Host_SerialTxComplete();
         },
         earlier},
        {"indices wrap",
         [] {
             fresh();
             TxRdIndex = TxWrIndex = 28;
         },
         {}},
    };
    for (const Case& c : cases) {
        const int points = count_points(c.arrange, [] { queue(next); });
        ASSERT_GE(points, 2) << c.what;
        for (int k = 1; k <= points; ++k) {
            c.arrange();
            HookPlan plan{k, 0, [] { Host_SerialTxComplete(); }};
            Host_SetPreemptHook(hook, &plan);
            queue(next);
            Host_SetPreemptHook(nullptr, nullptr);
            // Bytes that went out while arranging were taken by fresh() only
            // up to the reset; everything after belongs to this run.
            const Bytes out = drained();
            EXPECT_EQ(out, cat(c.earlier, next)) << c.what << ", point " << k;
            EXPECT_EQ(Mcu.serial_tx_overruns, 0u) << c.what << ", point " << k;
            EXPECT_EQ(TxCount, 0u);
            EXPECT_EQ(Mcu.serial_tx_busy, 0u);
        }
    }
}

TEST_F(TransportTest, OutputThatDoesNotFitIsDroppedWholeAndCounted) {
    struct Case {
        uint32_t queued_before; // bytes queued, none of them sent yet
        uint32_t size;
        bool fits;
    };
    // The first byte queued goes into the transmitter at once; the ring holds
    // the rest, at most 32 bytes.
    const Case cases[] = {
        {32, 1, true},  // 31 in the ring: room for one
        {32, 2, false}, // one too many
        {33, 1, false}, // full ring
        {25, 8, true},  // fills the ring exactly
        {26, 8, false}, {1, 32, true},
        {1, 33, false}, {0, 32, true}, // 31 in the ring after the start
        {0, 33, false},
    };
    for (const Case& c : cases) {
        fresh();
        const Bytes before = pattern(0, c.queued_before);
        if (!before.empty()) {
            queue(Bytes(before.begin(), before.begin() + 1));
            if (before.size() > 1) {
                queue(Bytes(before.begin() + 1, before.end()));
            }
        }
        ASSERT_EQ(TxDropCount, 0u);
        const Bytes extra = pattern(0xC0, c.size);
        queue(extra);
        EXPECT_LE(TxCount, 32u);
        EXPECT_EQ(TxDropCount, c.fits ? 0u : 1u) << c.queued_before << " + " << c.size;
        EXPECT_EQ(drained(), c.fits ? cat(before, extra) : before)
            << c.queued_before << " + " << c.size;
    }
    // Drops are remembered across answers until a restart.
    fresh();
    queue(pattern(0, 30));
    queue(pattern(0, 8));
    queue(pattern(0, 8));
    EXPECT_EQ(TxDropCount, 2u);
    Host_SerialDrain();
    queue(pattern(0, 8));
    EXPECT_EQ(TxDropCount, 2u) << "room again once the ring has drained";
}

// The main loop lowers RxCount with the interrupts masked: a byte that
// arrives at any point while a frame is handled is kept for the next input.
TEST_F(TransportTest, AByteArrivingWhileAFrameIsHandledIsKept) {
    static void (*const arrange)() = [] {
        fresh();
        const ScFrame f = Sc_MakeCode(SC_GET_STATUS);
        for (const uint8_t b : f.b) {
            Host_SerialReceive(b);
        }
    };
    const int points = count_points(arrange, Service_Communication);
    ASSERT_GE(points, 4);
    for (int k = 1; k <= points; ++k) {
        arrange();
        HookPlan plan{k, 0, [] { Host_SerialReceive(0x5A); }};
        Host_SetPreemptHook(hook, &plan);
        Service_Communication();
        Host_SetPreemptHook(nullptr, nullptr);
        EXPECT_EQ(RxCount, 1u) << "point " << k;
        EXPECT_EQ(RxBuffer[(RxWrIndex - 1u) & 31u], 0x5Au) << "point " << k;
        const Bytes out = drained();
        ASSERT_EQ(out.size(), 8u) << "point " << k;
        EXPECT_EQ(out[0], SC_R_STATUS) << "the frame was handled, point " << k;
    }
}

// The same for a partial input that the silence time drops: a byte that
// arrives meanwhile is never cleared together with it.
TEST_F(TransportTest, AByteArrivingWhileTheHousekeepingDropsAnInputIsKept) {
    static void (*const arrange)() = [] {
        fresh();
        Host_SerialReceive(1);
        Host_SerialReceive(2);
        RT_base = RTbase_ComClr + 1u; // silence passed
    };
    const int points = count_points(arrange, Service_Communication);
    ASSERT_GE(points, 2);
    for (int k = 1; k <= points; ++k) {
        arrange();
        HookPlan plan{k, 0, [] { Host_SerialReceive(0x5A); }};
        Host_SetPreemptHook(hook, &plan);
        Service_Communication();
        Host_SetPreemptHook(nullptr, nullptr);
        EXPECT_GE(RxCount, 1u) << "point " << k;
        EXPECT_EQ(RxBuffer[(RxWrIndex - 1u) & 31u], 0x5Au) << "point " << k;
    }
}

} // namespace
