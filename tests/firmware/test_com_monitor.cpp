// Serial-bus monitor: character commands, their limits, the value lines, and
// the choice between monitor and service handler.
#include "Korvel_com.h"
#include "Korvel_init.h"
#include "Korvel_protocol.h"
#include "fw_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class MonitorTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        monitor_ = Hw_SerialMonitorMode();
        Init_SCI();
    }
    void TearDown() override {
        Host_SetMonitorMode(monitor_ != 0u);
        FirmwareTest::TearDown();
    }
    uint32_t monitor_ = 0;
};

std::string sent() {
    Host_SerialDrain();
    uint8_t buf[256];
    const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
    return std::string(buf, buf + n);
}

// One character, one call.
std::string type(char c) {
    Host_SerialReceive(static_cast<uint8_t>(c));
    SerialBus_observer();
    return sent();
}

// The line a terminal shows for v, for magnitudes up to 99999.
std::string line(int32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%05d\r", v < 0 ? '-' : ' ', std::abs(v));
    return buf;
}

TEST_F(MonitorTest, StepCommandsStopAtTheirLimits) {
    const struct {
        char c;
        int32_t* var;
        int32_t before, after;
    } cases[] = {
        {'+', &LLC1_period_temp, 1500, 1500},
        {'+', &LLC1_period_temp, 1499, 1500},
        {'+', &LLC1_period_temp, 480, 481},
        {'-', &LLC1_period_temp, 480, 480},
        {'-', &LLC1_period_temp, 481, 480},
        {'-', &LLC1_period_temp, 1500, 1499},
        {'d', &SR1_off_delay, -230, -230},
        {'d', &SR1_off_delay, -229, -230},
        {'e', &SR1_off_delay, 240, 240},
        {'e', &SR1_off_delay, 239, 240},
        {'f', &SR1_on_max, 0, 0},
        {'f', &SR1_on_max, 1, 0},
        {'r', &SR1_on_max, 10000, 10000},
        {'r', &SR1_on_max, 9999, 10000},
        {'w', &SR1_on_delay, 240, 240},
        {'w', &SR1_on_delay, 239, 240},
        // A value beyond its limit is not stepped further out.
        {'+', &LLC1_period_temp, 2000, 2000},
        {'d', &SR1_off_delay, -300, -300},
    };
    for (const auto& c : cases) {
        *c.var = c.before;
        EXPECT_EQ(type(c.c), "") << c.c;
        EXPECT_EQ(*c.var, c.after) << c.c << " from " << c.before;
        EXPECT_EQ(RxCount, 0u);
    }
}

TEST_F(MonitorTest, OnDelayStepsDownToTenTicksLessThanTheDeadTime) {
    const struct {
        int32_t dead_time, before, after;
    } cases[] = {
        {30, -20, -20},    {30, -19, -20},    {30, 100, 99},
        {120, -110, -110}, {INT32_MIN, 0, 0}, // no overflow of the limit
    };
    for (const auto& c : cases) {
        LLC1_DeadTime = c.dead_time;
        SR1_on_delay = c.before;
        type('s');
        EXPECT_EQ(SR1_on_delay, c.after) << c.dead_time << " / " << c.before;
    }
}

TEST_F(MonitorTest, DigitsToggleTheEnablesAndQStartsOrStops) {
    const struct {
        char c;
        int32_t bit;
    } toggles[] = {{'1', STAT_LLC1EN},
                   {'2', STAT_LLC2EN},
                   {'3', STAT_SR1EN},
                   {'4', STAT_SR2EN},
                   {'6', STAT_AUTOSR}};
    const int32_t others = STAT_AFTST | STAT_RUNNING | STAT_REQUEST | STAT_COM | STAT_LOADED;
    for (const auto& t : toggles) {
        Status_register = others;
        type(t.c);
        EXPECT_EQ(Status_register, others | t.bit) << t.c << " even while running";
        type(t.c);
        EXPECT_EQ(Status_register, others) << t.c;
    }

    const struct {
        int32_t before, after;
    } q[] = {
        {STAT_AFTST | STAT_REQUEST | STAT_RUNNING, STAT_AFTST | STAT_RUNNING},
        {STAT_AFTST | STAT_STB, STAT_AFTST | STAT_REQUEST},
        {STAT_AFTST | STAT_REQUEST | STAT_STB, STAT_AFTST | STAT_STB},
        {STAT_AFTST, STAT_AFTST},
    };
    for (const auto& c : q) {
        Status_register = c.before;
        type('q');
        EXPECT_EQ(Status_register, c.after) << c.before;
    }
}

TEST_F(MonitorTest, OtherCharactersAreConsumedWithoutEffect) {
    Status_register = STAT_AFTST | STAT_STB | STAT_LLC1EN;
    LLC1_period_temp = 700;
    SR1_on_delay = 5;
    size_t n = 0;
    const unsigned char* p = Host_FirmwareState(&n);
    const std::vector<unsigned char> before(p, p + n);
    for (const char c : std::string("A5Q0789abgz*,/y~") + '\0' + '\xFF' + '\x2A') {
        Host_SerialReceive(static_cast<uint8_t>(c));
    }
    const uint32_t typed = RxCount;
    for (uint32_t i = 0; i < typed; ++i) {
        SerialBus_observer();
        EXPECT_EQ(RxCount, typed - i - 1) << "one character per call";
    }
    EXPECT_EQ(sent(), "");
    // Only the receive ring and the silence deadline may differ.
    RxCount = 0;
    RxWrIndex = 0;
    RTbase_ComClr = 0;
    for (auto& b : RxBuffer) {
        b = 0;
    }
    p = Host_FirmwareState(&n);
    EXPECT_EQ(std::vector<unsigned char>(p, p + n), before);
}

TEST_F(MonitorTest, ValueCommandsSendTheirLinesInOrder) {
    Status_register = 0x4010;
    Fault_register = 0;
    SR1_off_delay = -37;
    I11_filtered = 812;
    I12_filtered = 2210;
    I21_filtered = 799;
    I22_filtered = -4;
    Mept_BalanceLimit = 1500;
    LLC1_period_temp = 480;
    T1_real = 44;
    T2_real = 273;
    U1_filtered = 3800;
    U2_filtered = 5400;
    SR1_on_max = 435;
    SR1_on_delay = -5;
    const struct {
        char c;
        std::vector<int32_t> values;
    } cases[] = {
        {'c', {-37}},        {'i', {812, 2210, 799, -4}},
        {'k', {1500}},       {'l', {480}},
        {'o', {0x4010, 0}},  {'p', {44, 273}},
        {'u', {3800, 5400}}, {'v', {435}},
        {'x', {-5}},
    };
    for (const auto& c : cases) {
        std::string expected;
        for (const int32_t v : c.values) {
            expected += line(v);
        }
        EXPECT_EQ(type(c.c), expected) << c.c;
    }
    // A register pair, byte for byte.
    EXPECT_EQ(type('o'), std::string(" 16400\r 00000\r"));
}

TEST_F(MonitorTest, ValueLinesHaveSignFiveDigitsAndCarriageReturn) {
    const struct {
        int32_t v;
        std::string text;
    } cases[] = {
        {-5, "-00005\r"},
        {42, " 00042\r"},
        {0, " 00000\r"},
        {99999, " 99999\r"},
        {-99999, "-99999\r"},
        // Beyond five digits the first one runs past '9'.
        {123456, std::string(" ") + static_cast<char>('0' + 12) + "3456\r"},
        {INT32_MIN, std::string("-") + static_cast<char>(('0' + 214748) & 0xFF) + "3648\r"},
        {INT32_MAX, std::string(" ") + static_cast<char>(('0' + 214748) & 0xFF) + "3647\r"},
    };
    for (const auto& c : cases) {
        DisplayVallue(c.v);
        EXPECT_EQ(sent(), c.text) << c.v;
    }
}

// An answer that does not fit behind the bytes still waiting is dropped
// whole and counted; what is already queued leaves untouched.
TEST_F(MonitorTest, AnswerThatDoesNotFitIsDroppedWhole) {
    I11_filtered = 1;
    I12_filtered = 2;
    I21_filtered = 3;
    I22_filtered = 4;
    Host_SerialReceive('i');
    SerialBus_observer(); // 28 bytes: one in the transmitter, 27 in the ring
    Host_SerialReceive('i');
    SerialBus_observer();
    EXPECT_EQ(TxDropCount, 1u);
    Host_SerialReceive('o'); // 14 bytes: does not fit either
    SerialBus_observer();
    EXPECT_EQ(TxDropCount, 2u);
    Host_SerialReceive('k'); // 7 bytes: 27 waiting leave room for 5
    SerialBus_observer();
    EXPECT_EQ(TxDropCount, 3u);
    Host_SerialReceive('1'); // no output: carried out
    SerialBus_observer();
    EXPECT_NE(Status_register & STAT_LLC1EN, 0);
    EXPECT_EQ(sent(), line(1) + line(2) + line(3) + line(4));
    EXPECT_EQ(type('i'), line(1) + line(2) + line(3) + line(4)) << "room again";
}

// Characters typed faster than handled wait in the ring; more than the ring
// holds cannot be told apart from new ones any more and are dropped.
TEST_F(MonitorTest, CharactersWaitInTheRingUpToItsSize) {
    LLC1_period_temp = 1000;
    for (int i = 0; i < 32; ++i) {
        Host_SerialReceive('+');
    }
    for (int i = 0; i < 40; ++i) {
        SerialBus_observer();
    }
    EXPECT_EQ(LLC1_period_temp, 1032);
    for (int i = 0; i < 33; ++i) {
        Host_SerialReceive('+');
    }
    SerialBus_observer();
    EXPECT_EQ(RxCount, 0u);
    EXPECT_EQ(LLC1_period_temp, 1032);
}

// A character arriving at any point of a call is not lost.
TEST_F(MonitorTest, ACharacterArrivingDuringACallIsKept) {
    struct Plan {
        int k, seen;
    };
    for (int k = 1;; ++k) {
        Host_ResetQuiet();
        Init_SCI();
        Status_register = STAT_STB;
        Host_SerialReceive('o');
        Plan plan{k, 0};
        Host_SetPreemptHook(
            [](uint16_t, void* context) {
                auto* p = static_cast<Plan*>(context);
                if (++p->seen == p->k) {
                    Host_SerialReceive('q');
                }
            },
            &plan);
        SerialBus_observer();
        Host_SetPreemptHook(nullptr, nullptr);
        if (plan.seen < k) {
            break;
        }
        EXPECT_EQ(RxCount, 1u) << "point " << k;
        SerialBus_observer();
        EXPECT_EQ(Status_register, STAT_REQUEST) << "the 'q' was carried out, point " << k;
    }
}

// The main loop runs the monitor or the service handler, as the converter is
// configured; both take their bytes from the same ring.
TEST_F(MonitorTest, MainLoopRunsTheChosenConsumer) {
    const ScFrame request = Sc_MakeCode(SC_GET_STATUS);
    for (const bool monitor : {true, false}) {
        Host_SetMonitorMode(monitor);
        Host_PowerOn();
        Host_Pass();
        Host_Pass();
        sent();
        for (const uint8_t b : request.b) {
            Host_SerialReceive(b);
        }
        // The monitor takes one character per pass and ignores all of these.
        for (int i = 0; i < 8; ++i) {
            Host_Pass();
        }
        const std::string out = sent();
        if (monitor) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(RxCount, 0u);
            EXPECT_EQ(Status_register & STAT_COM, 0) << "no service answers in monitor mode";
            Host_SerialReceive('l');
            Host_Pass();
            EXPECT_EQ(sent(), line(LLC1_period_temp));
        } else {
            ASSERT_EQ(out.size(), 8u);
            EXPECT_EQ(static_cast<uint8_t>(out[0]), SC_R_STATUS);
            EXPECT_NE(Status_register & STAT_COM, 0);
        }
    }
}

} // namespace
