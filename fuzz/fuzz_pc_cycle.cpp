// Fuzz target: the service tool's polling cycle and reply tests under random
// replies, user actions and link failures.
//
// Each tick takes a few input bytes: what the user did before the tick (set
// request bits, connect or disconnect, ask for the identity or dead times
// again) and how the line answers the tick's transaction (a well-formed reply
// of the expected type with random words, one of the wrong type, raw bytes,
// a short reply, silence, a failing port). The replies go through the same
// reply tests as the serial transactions. After every tick the record must be
// within its ranges; a broken invariant aborts.
#include "Korvel_GUI_poll.h"
#include "Korvel_protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

class FuzzLink : public Transactions {
  public:
    FuzzLink(TGuiState& s, Input& in) : s_(s), in_(in) {}

    bool ReadValues(uint8_t code, int values[3]) override {
        uint8_t reply[8] = {};
        fill(Sc_ReplyTypeFor(code), reply);
        return ReplyValues(code, reply, values);
    }
    bool SendCommand(uint8_t type, int w1, int w2, int w3) override {
        uint8_t req[8];
        CommandRequest(type, w1, w2, w3, req);
        if (type < SC_CODE || type > SC_DEADTIME || (type == SC_CODE && req[1] != req[2])) {
            std::abort(); // the cycle prepared something no converter understands
        }
        uint8_t reply[8] = {};
        fill(SC_ACK, reply);
        return ReplyAccepted(reply);
    }

  private:
    void fill(uint8_t type, uint8_t reply[8]) {
        const uint8_t kind = in_.byte() % 6;
        switch (kind) {
        case 0: { // well formed, random words (an acknowledge: accepted or refused)
            ScFrame f = type == SC_ACK ? Sc_MakeAck((in_.byte() & 1) != 0)
                                       : Sc_Make(type, in_.word(), in_.word(), in_.word());
            std::memcpy(reply, f.b, 8);
            break;
        }
        case 1: { // well formed, wrong type
            const ScFrame f = Sc_Make(static_cast<uint8_t>(type + 1 + in_.byte() % 8), in_.word(),
                                      in_.word(), in_.word());
            std::memcpy(reply, f.b, 8);
            break;
        }
        case 2: // raw bytes
            for (int i = 0; i < 8; ++i) {
                reply[i] = in_.byte();
            }
            break;
        case 3: { // cut short
            const int n = in_.byte() % 8;
            for (int i = 0; i < n; ++i) {
                reply[i] = in_.byte();
            }
            break;
        }
        case 4: // silence
            break;
        default: // a port call failed
            s_.connected = 0;
            break;
        }
    }

    TGuiState& s_;
    Input& in_;
};

struct CountingView : DisplayView {
    int online = 0;
    int offline = 0;
    void ShowOnline() override { ++online; }
    void ShowOffline() override { ++offline; }
    void ShowRequired() override {}
    void ShowValues() override {}
};

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

void check_state(const TGuiState& s, const TickResult& r) {
    check(s.connected == 0 || s.connected == 1);
    check(s.poll_step >= 0 && s.poll_step <= POLL_WRAP);
    check(s.fail_count >= 0 && s.fail_count <= FAIL_LIMIT);
    check(s.fail_count_at_wrap >= 0 && s.fail_count_at_wrap <= FAIL_LIMIT);
    check(s.write_pending == 0 || (s.write_type >= SC_CODE && s.write_type <= SC_DEADTIME));
    check(s.ident_read == 0 || s.ident_read == 1);
    check(s.dt_read == 0 || s.dt_read == 1);
    // Words from the line are 16 bits wide, read signed or unsigned.
    for (int v : {s.meas_u1, s.meas_u2, s.meas_i11, s.meas_i21, s.meas_i12, s.meas_i22, s.meas_t1,
                  s.meas_t2, s.offset_actual}) {
        check(v >= -32768 && v <= 32767);
    }
    for (int v : {s.status_reg, s.fault_reg, s.u2_actual, s.u2max_actual, s.cap_actual,
                  s.i1fuse_actual, s.i2fuse_actual, s.sw_version, s.co_actual, s.lm_actual}) {
        check(v >= 0 && v <= 65535);
    }
    for (char c : s.serial_text) {
        check((c >= '0' && c <= '9') || c == 'x' || (c >= 'a' && c <= 'h'));
    }
    if (r.offline) {
        check(s.requests == 0 && s.write_pending == 0 && s.status_reg == 0 && s.poll_step == 6);
    }
    check(!r.transaction || !r.offline);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    TGuiState s;
    FuzzLink link(s, in);
    CountingView view;
    int ticks = 0;
    while (!in.empty() && ticks < 4000) {
        const uint8_t action = in.byte();
        switch (action >> 5) {
        case 0:
            s.requests = static_cast<uint16_t>(s.requests | in.word());
            break;
        case 1:
            s.connected = s.connected == 0 ? 1 : 0;
            break;
        case 2:
            s.ident_read = 0;
            break;
        case 3:
            s.dt_read = 0;
            s.dt_shown = 0;
            break;
        default:
            break; // most ticks: the user does nothing
        }
        const TickResult r = PollingCycle_Tick(s, link, view);
        check_state(s, r);
        ++ticks;
    }
    check(view.online + view.offline == ticks);
    return 0;
}
