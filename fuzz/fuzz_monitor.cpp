// Fuzz target: arbitrary characters into the serial-bus monitor, mixed with
// transmitter progress and arbitrary values in the variables it steps and
// shows.
//
// The input is a list of steps. A step is an op byte (low 3 bits: the kind,
// upper 5 bits: its argument a) followed by the data it takes:
//   0, 1  a+1 bytes arrive, taken from the input
//   2     a+1 command characters arrive (each input byte picks one)
//   3     a+1 calls of the monitor, each checked
//   4     the transmitter sends a+1 bytes
//   5     variable a gets the next 4 bytes
//   6     one value line of the next 4 bytes
//   7     the controller restarts
// Checks of every monitor call: one character consumed; a stepped value moves
// by one at most and never across its limit; only the command's own status
// bits change; an answer is whole value lines with the values shown, or is
// dropped whole and counted. After every step the rings are consistent and
// nothing queued is lost or changed.
#include "fuzz_support.h"

#include "Korvel_com.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"

namespace {

constexpr char kCommands[] = "+-123456cdefiklopqrsuvwxA";

struct Stepped {
    int32_t* var;
    char down, up;  // commands that step it (0: none)
    int64_t lo, hi; // limits a step never crosses
};

// The values each display command shows, in the order of its lines.
std::vector<int32_t> shown(uint32_t c) {
    switch (c) {
    case 'c':
        return {SR1_off_delay};
    case 'i':
        return {I11_filtered, I12_filtered, I21_filtered, I22_filtered};
    case 'k':
        return {Mept_BalanceLimit};
    case 'l':
        return {LLC1_period_temp};
    case 'o':
        return {Status_register, Fault_register};
    case 'p':
        return {T1_real, T2_real};
    case 'u':
        return {U1_filtered, U2_filtered};
    case 'v':
        return {SR1_on_max};
    case 'x':
        return {SR1_on_delay};
    default:
        return {};
    }
}

int32_t status_bits_of(uint32_t c) {
    switch (c) {
    case '1':
        return STAT_LLC1EN;
    case '2':
        return STAT_LLC2EN;
    case '3':
        return STAT_SR1EN;
    case '4':
        return STAT_SR2EN;
    case '6':
        return STAT_AUTOSR;
    case 'q':
        return STAT_STB | STAT_REQUEST;
    default:
        return 0;
    }
}

void check_line(const uint8_t* l, int32_t v) {
    FUZZ_CHECK(l[0] == (v < 0 ? '-' : ' '));
    for (int i = 2; i <= 5; ++i) {
        FUZZ_CHECK(l[i] >= '0' && l[i] <= '9');
    }
    FUZZ_CHECK(l[6] == 0x0D);
    const int64_t m = v < 0 ? -static_cast<int64_t>(v) : v;
    FUZZ_CHECK(l[1] == static_cast<uint8_t>('0' + m / 10000));
    const int64_t low = (l[2] - '0') * 1000 + (l[3] - '0') * 100 + (l[4] - '0') * 10 + (l[5] - '0');
    FUZZ_CHECK(low == m % 10000);
}

void observe(TxLedger& tx) {
    const Stepped stepped[] = {
        {&LLC1_period_temp, '-', '+', 480, 1500},
        {&SR1_off_delay, 'd', 'e', -230, 240},
        {&SR1_on_max, 'f', 'r', 0, 10000},
        {&SR1_on_delay, 's', 'w', 10 - static_cast<int64_t>(LLC1_DeadTime), 240},
    };
    int32_t before[4];
    for (int i = 0; i < 4; ++i) {
        before[i] = *stepped[i].var;
    }
    const int32_t status = Status_register;
    const uint32_t count = RxCount;
    const uint32_t c =
        count >= 1u && count <= RING_SIZE ? RxBuffer[(RxWrIndex - count) & RING_MASK] : 0u;
    const std::vector<int32_t> values = shown(c);
    const uint32_t drops = TxDropCount;

    SerialBus_observer();

    tx.check();
    const std::vector<uint8_t>& out = tx.appended();
    if (count == 0u || count > RING_SIZE) {
        // Nothing to do, or a flood that is dropped.
        FUZZ_CHECK(RxCount == 0u && out.empty() && Status_register == status);
        for (int i = 0; i < 4; ++i) {
            FUZZ_CHECK(*stepped[i].var == before[i]);
        }
        return;
    }
    FUZZ_CHECK(RxCount == count - 1u);
    for (int i = 0; i < 4; ++i) {
        const Stepped& s = stepped[i];
        const int64_t now = *s.var;
        if (now == before[i]) {
            continue;
        }
        FUZZ_CHECK((c == static_cast<uint8_t>(s.up) && now == before[i] + 1 && now <= s.hi) ||
                   (c == static_cast<uint8_t>(s.down) && now == before[i] - 1 && now >= s.lo));
    }
    FUZZ_CHECK(((Status_register ^ status) & ~status_bits_of(c)) == 0);
    if (values.empty()) {
        FUZZ_CHECK(out.empty() && TxDropCount == drops);
        return;
    }
    if (out.empty()) {
        FUZZ_CHECK(TxDropCount == drops + 1u); // dropped whole
        return;
    }
    FUZZ_CHECK(TxDropCount == drops);
    FUZZ_CHECK(out.size() == 7u * values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        check_line(&out[7 * i], values[i]);
    }
}

void set_variable(uint8_t a, int32_t v) {
    int32_t* const vars[] = {&LLC1_period_temp, &SR1_off_delay,    &SR1_on_max,   &SR1_on_delay,
                             &LLC1_DeadTime,    &I11_filtered,     &I12_filtered, &I21_filtered,
                             &I22_filtered,     &U1_filtered,      &U2_filtered,  &T1_real,
                             &T2_real,          &Mept_BalanceLimit};
    constexpr uint8_t kVars = sizeof vars / sizeof vars[0];
    if (a < kVars) {
        *vars[a] = v;
    } else if (a == kVars) {
        // The register words keep their unassigned bits clear.
        Status_register = v & 0xCFFF;
    } else if (a == kVars + 1) {
        Fault_register = v & 0x87FF;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_PowerOn(true);
    static TxLedger tx;
    tx.clear();
    FuzzInput in(data, size);
    while (!in.empty()) {
        const uint8_t op = in.byte();
        const uint8_t a = static_cast<uint8_t>(op >> 3);
        switch (op & 7) {
        case 0:
        case 1:
            for (int i = 0; i <= a; ++i) {
                Host_SerialReceive(in.byte());
            }
            break;
        case 2:
            for (int i = 0; i <= a; ++i) {
                Host_SerialReceive(
                    static_cast<uint8_t>(kCommands[in.byte() % (sizeof kCommands - 1)]));
            }
            break;
        case 3:
            for (int i = 0; i <= a; ++i) {
                observe(tx);
            }
            break;
        case 4:
            tx.transmit(a + 1u);
            break;
        case 5:
            set_variable(a, in.word());
            break;
        case 6: {
            const int32_t v = in.word();
            const uint32_t drops = TxDropCount;
            DisplayVallue(v);
            tx.check();
            if (tx.appended().empty()) {
                FUZZ_CHECK(TxDropCount == drops + 1u);
            } else {
                FUZZ_CHECK(tx.appended().size() == 7u);
                check_line(tx.appended().data(), v);
            }
            break;
        }
        default:
            Fuzz_Restart();
            tx.restart();
            break;
        }
        tx.check();
        Fuzz_CheckRings();
        Fuzz_CheckRegisters();
    }
    tx.drain_all();
    Fuzz_CheckRings();
    return 0;
}
