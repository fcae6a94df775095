#include "fuzz_support.h"

#include "Korvel_com.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

void Fuzz_Fail(const char* what) {
    std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
    std::abort();
}

// The harness's own bulk copies and compares carry no coverage feedback;
// instrumenting them only slows the fuzzer down.
#if defined(__clang__)
#define FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define FUZZ_NO_COVERAGE
#endif

namespace {

void take_line(std::vector<uint8_t>& line) {
    uint8_t buf[256];
    for (;;) {
        const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
        if (n == 0u) {
            return;
        }
        line.insert(line.end(), buf, buf + n);
    }
}

// The state section may hold padding that the address sanitizer guards; it is
// read byte by byte without instrumentation, as the host's reset does.
// Every firmware variable is an aligned 32-bit word, so the section is copied
// a word at a time where it can be.
FUZZ_NO_COVERAGE __attribute__((no_sanitize_address)) void
copy_state(unsigned char* dst, const unsigned char* src, size_t n) {
    const bool words = n % 4 == 0 && reinterpret_cast<uintptr_t>(dst) % 4 == 0 &&
                       reinterpret_cast<uintptr_t>(src) % 4 == 0;
    if (words) {
        const volatile uint32_t* s = reinterpret_cast<const volatile uint32_t*>(src);
        auto* d = reinterpret_cast<uint32_t*>(dst);
        for (size_t i = 0; i < n / 4; ++i) {
            d[i] = s[i];
        }
        return;
    }
    const volatile unsigned char* s = src;
    for (size_t i = 0; i < n; ++i) {
        dst[i] = s[i];
    }
}

} // namespace

namespace {

// What the controller's start leaves: the firmware's variables, the
// peripheral model and the (erased) flash. Nothing else of the host keeps
// state between inputs: the interrupt nesting is back to 0 after every
// handler, and the line is drained below.
struct Started {
    bool taken = false;
    bool monitor = false;
    std::vector<unsigned char> state;
    McuModel mcu{};
    McuFlash flash{};
};
Started g_started;

FUZZ_NO_COVERAGE __attribute__((no_sanitize_address)) bool
same_bytes(const unsigned char* a, const unsigned char* b, size_t n) {
    const volatile unsigned char* va = a;
    for (size_t i = 0; i < n; ++i) {
        if (va[i] != b[i]) {
            return false;
        }
    }
    return true;
}

void restore_started() {
    size_t n = 0;
    unsigned char* state = Host_FirmwareState(&n);
    copy_state(state, g_started.state.data(), n);
    Mcu = g_started.mcu;
}

} // namespace

void Fuzz_PowerOn(bool monitor) {
    if (!g_started.taken || g_started.monitor != monitor) {
        Host_SetPreemptHook(nullptr, nullptr);
        Host_FlashDetachFile();
        Host_SetMonitorMode(monitor);
        Host_PowerOn();
        g_started.state = Fuzz_State();
        g_started.mcu = Mcu;
        g_started.flash = McuFlashMemory;
        g_started.monitor = monitor;
        g_started.taken = true;
        // The start must not depend on anything the copy leaves out: a
        // second real start has to give the same bytes.
        Host_Reset();
        const std::vector<unsigned char> again = Fuzz_State();
        FUZZ_CHECK(again.size() == g_started.state.size() &&
                   same_bytes(again.data(), g_started.state.data(), again.size()));
        FUZZ_CHECK(same_bytes(reinterpret_cast<const unsigned char*>(&Mcu),
                              reinterpret_cast<const unsigned char*>(&g_started.mcu), sizeof Mcu));
    } else {
        restore_started();
        McuFlashMemory = g_started.flash;
    }
    std::vector<uint8_t> sink;
    take_line(sink);
}

void Fuzz_Restart() {
    restore_started();
}

void TxLedger::clear() {
    std::vector<uint8_t> sink;
    take_line(sink);
    line_.clear();
    line_before_ = 0;
    waiting_.clear();
    appended_.clear();
}

FUZZ_NO_COVERAGE void TxLedger::pending(std::vector<uint8_t>& into) const {
    into.clear();
    if (Mcu.serial_tx_busy != 0u) {
        into.push_back(static_cast<uint8_t>(Mcu.serial_tx_shift));
    }
    for (uint32_t i = 0; i < TxCount && i < RING_SIZE; ++i) {
        into.push_back(static_cast<uint8_t>(TxBuffer[(TxRdIndex + i) & RING_MASK]));
    }
}

FUZZ_NO_COVERAGE void TxLedger::check() {
    take_line(line_);
    pending(waiting_now_);
    // The sequence now is line_ + waiting_now_; the one before was
    // line_[0, line_before_) + waiting_, whose first part cannot change.
    const auto at = [&](size_t i) {
        return i < line_.size() ? line_[i] : waiting_now_[i - line_.size()];
    };
    const size_t length = line_.size() + waiting_now_.size();
    const size_t before = line_before_ + waiting_.size();
    FUZZ_CHECK(length >= before);
    for (size_t i = 0; i < waiting_.size(); ++i) {
        FUZZ_CHECK(at(line_before_ + i) == waiting_[i]); // a queued byte changed or went missing
    }
    appended_.clear();
    for (size_t i = before; i < length; ++i) {
        appended_.push_back(at(i));
    }
    line_before_ = line_.size();
    waiting_.swap(waiting_now_);
}

void TxLedger::restart() {
    take_line(line_);
    line_before_ = line_.size();
    pending(waiting_);
    appended_.clear();
}

void TxLedger::transmit(uint32_t n) {
    for (uint32_t i = 0; i < n && Host_SerialTxComplete(); ++i) {
    }
}

void TxLedger::drain_all() {
    Host_SerialDrain();
    check();
    FUZZ_CHECK(TxCount == 0u);
    FUZZ_CHECK(Mcu.serial_tx_busy == 0u);
}

void Fuzz_CheckRings() {
    FUZZ_CHECK(TxCount <= RING_SIZE);
    FUZZ_CHECK(TxRdIndex <= RING_MASK);
    FUZZ_CHECK(TxWrIndex <= RING_MASK);
    FUZZ_CHECK(RxWrIndex <= RING_MASK);
    FUZZ_CHECK(((TxRdIndex + TxCount) & RING_MASK) == TxWrIndex);
    for (int i = 0; i < RING_SIZE; ++i) {
        FUZZ_CHECK(TxBuffer[i] <= 0xFFu);
        FUZZ_CHECK(RxBuffer[i] <= 0xFFu);
    }
    FUZZ_CHECK(Mcu.serial_tx_overruns == 0u); // a byte written over one being sent
    // Queued bytes always have a transmission that will take them.
    FUZZ_CHECK(TxCount == 0u || Mcu.serial_tx_busy != 0u || Mcu.irq_pending[IRQ_SERIAL_TX] != 0u);
}

void Fuzz_CheckRegisters() {
    FUZZ_CHECK((Status_register & ~0xCFFF) == 0); // bits 12, 13 and above 15
    FUZZ_CHECK((Fault_register & ~0x87FF) == 0);  // bits 11 to 14 and above 15
}

void Fuzz_CheckParameterRanges() {
    FUZZ_CHECK(EEPROMSavingCount >= 0 && EEPROMSavingCount <= 3);
    FUZZ_CHECK(EEPROMLoadingCount == 0 || EEPROMLoadingCount == 1 || EEPROMLoadingCount == 2 ||
               EEPROMLoadingCount == 5);
    if ((Status_register & STAT_LOADED) == 0) {
        return; // still the start values
    }
    const auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    FUZZ_CHECK(in(SerialNumber, 0, 99999999));
    FUZZ_CHECK(in(Offset_U1, -150, 150));
    FUZZ_CHECK(in(Offset_U2, -400, 400));
    FUZZ_CHECK(in(Offset_I11, -200, 200));
    FUZZ_CHECK(in(Offset_I12, -400, 400));
    FUZZ_CHECK(in(Offset_I21, -200, 200));
    FUZZ_CHECK(in(Offset_I22, -400, 400));
    FUZZ_CHECK(in(U2_reqCom, 4400, 5800));
    FUZZ_CHECK(in(U2_maximal, 4400, 6200));
    FUZZ_CHECK(in(I1_fuse, 225, 900));
    FUZZ_CHECK(in(I2_fuseFast, 2500, 5000));
    FUZZ_CHECK(in(I2_fuseSlow, 1000, 3500));
    FUZZ_CHECK(in(I2_limitH, 1000, 3500));
    FUZZ_CHECK(in(I2_limitL, 500, 3000));
    FUZZ_CHECK(in(Output_cap, 0, 2));
    FUZZ_CHECK(in(AutoDeadTime_Co, 0, 65535));
    FUZZ_CHECK(in(AutoDeadTime_Lm, 0, 65535));
    FUZZ_CHECK(in(AutoDeadTime_offset, -32768, 32767));
    FUZZ_CHECK(AutoDeadTime_gain >= 0);
}

std::vector<unsigned char> Fuzz_State() {
    std::vector<unsigned char> s;
    Fuzz_StateInto(s);
    return s;
}

void Fuzz_StateInto(std::vector<unsigned char>& into) {
    size_t n = 0;
    const unsigned char* p = Host_FirmwareState(&n);
    into.resize(n);
    copy_state(into.data(), p, n);
}

FUZZ_NO_COVERAGE __attribute__((no_sanitize_address)) bool
Fuzz_StateSameExcept(const std::vector<unsigned char>& before,
                     std::span<const std::pair<const void*, size_t>> allowed) {
    size_t n = 0;
    const unsigned char* base = Host_FirmwareState(&n);
    if (before.size() != n) {
        return false;
    }
    // The allowed spans as offsets in address order; the bytes between them
    // are compared.
    struct Span {
        size_t at, end;
    };
    Span spans[16];
    size_t count = 0;
    FUZZ_CHECK(allowed.size() <= 16);
    for (const auto& [addr, size] : allowed) {
        const auto* p = static_cast<const unsigned char*>(addr);
        FUZZ_CHECK(p >= base && p + size <= base + n);
        Span sp{static_cast<size_t>(p - base), static_cast<size_t>(p - base) + size};
        size_t k = count++;
        while (k > 0 && spans[k - 1].at > sp.at) {
            spans[k] = spans[k - 1];
            --k;
        }
        spans[k] = sp;
    }
    const volatile unsigned char* now = base;
    const unsigned char* was = before.data();
    size_t i = 0;
    for (size_t k = 0; k <= count; ++k) {
        const size_t stop = k < count ? spans[k].at : n;
        // Whole words while they fit (the variables and spans are words).
        for (; i + 4 <= stop && (reinterpret_cast<uintptr_t>(base + i) % 4) == 0; i += 4) {
            const uint32_t a = *reinterpret_cast<const volatile uint32_t*>(base + i);
            uint32_t b = 0;
            std::memcpy(&b, was + i, 4);
            if (a != b) {
                return false;
            }
        }
        for (; i < stop; ++i) {
            if (now[i] != was[i]) {
                return false;
            }
        }
        if (k < count && spans[k].end > i) {
            i = spans[k].end;
        }
    }
    return true;
}
