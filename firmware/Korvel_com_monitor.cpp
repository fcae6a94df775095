// Serial-bus monitor: one received character is one command for a person at
// a terminal; it steps a stage-1 timing value, toggles an enable bit, starts
// or stops the converter, or asks for values sent back as 7-byte text lines.
#include "Korvel_com.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"

#include <cstdint>

namespace {

constexpr uint32_t kLineBytes = 7;

void toggle_status(int32_t bit) {
    const uint32_t s = Hw_CriticalEnter();
    Status_register = Status_register ^ bit;
    Hw_CriticalExit(s);
}

void start_or_stop() {
    const uint32_t s = Hw_CriticalEnter();
    if ((Status_register & STAT_REQUEST) != 0) {
        Status_register = Status_register & ~STAT_REQUEST;
    } else if ((Status_register & STAT_STB) != 0) {
        Status_register = (Status_register & ~STAT_STB) | STAT_REQUEST;
    }
    Hw_CriticalExit(s);
}

// A value one step up or down, unless it is at or beyond its limit already.
void step_up(int32_t& v, int32_t upper) {
    if (v < upper) {
        v = v + 1;
    }
}
void step_down(int32_t& v, int32_t lower) {
    if (v > lower) {
        v = v - 1;
    }
}

// All lines of one answer, or none: a command typed before the previous
// answer has left could otherwise get only its first lines out.
void send_lines(const int32_t* values, uint32_t n) {
    if (SerialTx_Room() < n * kLineBytes) {
        TxDropCount = TxDropCount + 1u;
        return;
    }
    for (uint32_t i = 0; i < n; ++i) {
        DisplayVallue(values[i]);
    }
}

void send1(int32_t a) {
    send_lines(&a, 1);
}
void send2(int32_t a, int32_t b) {
    const int32_t v[] = {a, b};
    send_lines(v, 2);
}

void command(uint32_t c) {
    switch (c) {
    case '+':
        step_up(LLC1_period_temp, 1500);
        break;
    case '-':
        step_down(LLC1_period_temp, 480);
        break;
    case '1':
        toggle_status(STAT_LLC1EN);
        break;
    case '2':
        toggle_status(STAT_LLC2EN);
        break;
    case '3':
        toggle_status(STAT_SR1EN);
        break;
    case '4':
        toggle_status(STAT_SR2EN);
        break;
    case '6':
        toggle_status(STAT_AUTOSR);
        break;
    case 'c':
        send1(SR1_off_delay);
        break;
    case 'd':
        step_down(SR1_off_delay, -230);
        break;
    case 'e':
        step_up(SR1_off_delay, 240);
        break;
    case 'f':
        step_down(SR1_on_max, 0);
        break;
    case 'i': {
        const int32_t v[] = {I11_filtered, I12_filtered, I21_filtered, I22_filtered};
        send_lines(v, 4);
        break;
    }
    case 'k':
        send1(Mept_BalanceLimit);
        break;
    case 'l':
        send1(LLC1_period_temp);
        break;
    case 'o':
        send2(Status_register, Fault_register);
        break;
    case 'p':
        send2(T1_real, T2_real);
        break;
    case 'q':
        start_or_stop();
        break;
    case 'r':
        step_up(SR1_on_max, 10000);
        break;
    case 's': {
        // The lower limit follows the dead time; formed in 64 bits so that no
        // dead-time value can overflow it.
        const int64_t lower = 10 - static_cast<int64_t>(LLC1_DeadTime);
        if (SR1_on_delay > lower) {
            SR1_on_delay = SR1_on_delay - 1;
        }
        break;
    }
    case 'u':
        send2(U1_filtered, U2_filtered);
        break;
    case 'v':
        send1(SR1_on_max);
        break;
    case 'w':
        step_up(SR1_on_delay, 240);
        break;
    case 'x':
        send1(SR1_on_delay);
        break;
    default: // anything else is consumed without effect
        break;
    }
}

} // namespace

void SerialBus_observer() {
    const uint32_t s = Hw_CriticalEnter();
    uint32_t count = RxCount;
    // More than 32 unread characters: the ring has overwritten the oldest and
    // the count no longer leads to them. Drop the input as the service mode
    // does, rather than replay a mix of old and new keystrokes.
    if (count > RING_SIZE) {
        RxCount = 0;
        count = 0;
    }
    const uint32_t wr = RxWrIndex;
    Hw_CriticalExit(s);
    if (count == 0u) {
        return;
    }
    command(RxBuffer[(wr - count) & RING_MASK] & 0xFFu);
    // The oldest character is consumed; any that came in meanwhile stay.
    SerialRx_Consume(1);
}

void DisplayVallue(int32_t v) {
    // Magnitude in unsigned arithmetic: -2^31 has no positive int32.
    const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    const uint32_t line[kLineBytes] = {
        v < 0 ? uint32_t{'-'} : uint32_t{' '},
        // Above 99999 this is no longer a digit; the ring keeps the low 8 bits.
        (uint32_t{'0'} + m / 10000u) & 0xFFu, uint32_t{'0'} + (m % 10000u) / 1000u,
        uint32_t{'0'} + (m % 1000u) / 100u, uint32_t{'0'} + (m % 100u) / 10u,
        uint32_t{'0'} + m % 10u,
        0x0Du, // carriage return, no line feed
    };
    SerialTx_Queue(line, kLineBytes);
}
