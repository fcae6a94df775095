// Fuzz target: arbitrary byte streams into the receive interrupt and the
// service handler, split at arbitrary points and mixed with main-loop passes,
// transmitter progress, time and changes of the converter's run state.
//
// The input is a list of steps. A step is an op byte (low 3 bits: the kind,
// upper 5 bits: its argument a) followed by the data it takes:
//   0, 1  a+1 bytes arrive, taken from the input
//   2     a frame arrives: 7 bytes from the input and their correct sum
//   3     one call of the service handler, checked in detail
//   4     one pass of the main loop
//   5     (a+1) x 100 ticks pass (the tick's count only)
//   6     the transmitter sends a+1 bytes
//   7     a & 3 = 0: stand-by / run request / running from bits of a >> 2
//         a & 3 = 1: a filtered measurement (a >> 2) gets the next 4 bytes
//         a & 3 = 2: the controller restarts
//         a & 3 = 3: passes until the parameters are loaded
// After every step: the rings are consistent, nothing queued is lost or
// changed, no byte is written over one being sent, unassigned register bits
// are 0 and every stored parameter is within its range. After the input the
// transmitter must get everything out.
#include "fuzz_support.h"

#include "Korvel_com.h"
#include "Korvel_critical.h"
#include "Korvel_protocol.h"
#include "Korvel_services.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"

namespace {

// What the handler must refuse, by the protocol's rules alone.
bool must_refuse(const ScFrame& f) {
    if (!Sc_SumOk(f)) {
        return true;
    }
    switch (f.type()) {
    case SC_CODE:
        return f.b[1] != f.b[2] || f.b[1] < SC_CODE_FIRST || f.b[1] > SC_CODE_LAST ||
               f.b[1] == SC_ACCEPTED || f.b[1] == SC_REFUSED;
    case SC_SETPOINTS:
    case SC_LIMITS:
    case SC_SERIAL:
    case SC_DEADTIME:
        return false;
    default:
        return true;
    }
}

ScFrame waiting_frame() {
    ScFrame f{};
    for (uint32_t i = 0; i < 8; ++i) {
        f.b[i] = static_cast<uint8_t>(RxBuffer[(RxWrIndex - 8u + i) & RING_MASK]);
    }
    return f;
}

// Words the handler may change however a frame is judged.
const std::pair<const void*, size_t> kTransportWords[] = {{&RxCount, sizeof RxCount},
                                                          {TxBuffer, sizeof TxBuffer},
                                                          {&TxWrIndex, sizeof TxWrIndex},
                                                          {&TxRdIndex, sizeof TxRdIndex},
                                                          {&TxCount, sizeof TxCount},
                                                          {&TxDropCount, sizeof TxDropCount},
                                                          {&Fault_register, sizeof Fault_register}};

// The state before a handler call, kept from call to call.
std::vector<unsigned char> g_before;

void service_call(TxLedger& tx) {
    const bool frame = RxCount == 8u;
    const ScFrame f = frame ? waiting_frame() : ScFrame{};
    const bool idle = (Status_register & (STAT_REQUEST | STAT_RUNNING)) == 0;
    const bool restart = frame && !must_refuse(f) && f.b[0] == SC_CODE && f.b[1] == SC_RESTART;
    Fuzz_StateInto(g_before);
    const int32_t fault_before = Fault_register;
    const uint32_t drops = TxDropCount;
    const uint32_t resets = Host_ResetRequests();

    Service_Communication();

    FUZZ_CHECK(RxCount <= RING_SIZE);
    if (Host_ResetRequests() != resets) {
        FUZZ_CHECK(restart && idle); // only an idle restart command resets
        Fuzz_Restart();
        tx.restart();
        return;
    }
    tx.check();
    const std::vector<uint8_t>& out = tx.appended();
    const bool dropped = TxDropCount == drops + 1u;
    FUZZ_CHECK(TxDropCount == drops || dropped);

    if (!frame || must_refuse(f)) {
        // Nothing but the transport and the link guard may move.
        FUZZ_CHECK(Fuzz_StateSameExcept(g_before, kTransportWords));
        FUZZ_CHECK(((Fault_register ^ fault_before) & ~FAULT_COM) == 0);
        if (!frame) {
            FUZZ_CHECK(out.empty() && !dropped);
            return;
        }
        const ScFrame refusal = Sc_MakeAck(false);
        FUZZ_CHECK(dropped ? out.empty()
                           : out == std::vector<uint8_t>(refusal.b, refusal.b + SC_FRAME_LEN));
        return;
    }
    if (restart) {
        FUZZ_CHECK(out.empty() && !dropped); // never answered
        return;
    }
    FUZZ_CHECK((Status_register & STAT_COM) != 0);
    if (dropped) {
        FUZZ_CHECK(out.empty());
        return;
    }
    FUZZ_CHECK(out.size() == static_cast<size_t>(SC_FRAME_LEN));
    ScFrame answer{};
    for (int i = 0; i < SC_FRAME_LEN; ++i) {
        answer.b[i] = out[static_cast<size_t>(i)];
    }
    const uint8_t reply = f.b[0] == SC_CODE ? Sc_ReplyTypeFor(f.b[1]) : 0;
    FUZZ_CHECK(reply != 0 ? Sc_IsValidReply(answer, f.b[1]) : Sc_IsAcceptance(answer));
}

void pass(TxLedger& tx) {
    if (Host_Pass()) {
        tx.restart();
    }
}

void ticks(uint32_t n) {
    const uint32_t s = Hw_CriticalEnter();
    RT_base = RT_base + n;
    Hw_CriticalExit(s);
    while (RT_base > 2500u) {
        RealTimeUnit();
    }
}

void environment(uint8_t a, FuzzInput& in, TxLedger& tx) {
    const uint8_t sel = static_cast<uint8_t>(a >> 2);
    switch (a & 3) {
    case 0: {
        int32_t run = 0;
        run |= (sel & 1) != 0 ? STAT_STB : 0;
        run |= (sel & 2) != 0 ? STAT_REQUEST : 0;
        run |= (sel & 4) != 0 ? STAT_RUNNING : 0;
        Reg_Update(Status_register, STAT_STB | STAT_REQUEST | STAT_RUNNING, run);
        break;
    }
    case 1: {
        int32_t* const filtered[] = {&U1_filtered,  &U2_filtered,  &I11_filtered,
                                     &I12_filtered, &I21_filtered, &I22_filtered};
        *filtered[sel % 6] = in.word();
        break;
    }
    case 2:
        Fuzz_Restart();
        tx.restart();
        break;
    default:
        for (int i = 0; i < 4 && (Status_register & STAT_LOADED) == 0; ++i) {
            pass(tx);
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Fuzz_PowerOn(false);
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
        case 2: {
            uint8_t b[8];
            for (int i = 0; i < 7; ++i) {
                b[i] = in.byte();
            }
            b[7] = Sc_Checksum(b);
            for (const uint8_t x : b) {
                Host_SerialReceive(x);
            }
            break;
        }
        case 3:
            service_call(tx);
            break;
        case 4:
            pass(tx);
            break;
        case 5:
            ticks((a + 1u) * 100u);
            break;
        case 6:
            tx.transmit(a + 1u);
            break;
        default:
            environment(a, in, tx);
            break;
        }
        tx.check();
        Fuzz_CheckRings();
        Fuzz_CheckRegisters();
        Fuzz_CheckParameterRanges();
    }
    tx.drain_all();
    Fuzz_CheckRings();
    return 0;
}
