#include "fuzz_support.h"

#include "Korvel_com.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"

#include <cstdio>
#include <cstdlib>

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
FUZZ_NO_COVERAGE __attribute__((no_sanitize_address)) void
copy_state(unsigned char* dst, const unsigned char* src, size_t n) {
    const volatile unsigned char* s = src;
    for (size_t i = 0; i < n; ++i) {
        dst[i] = s[i];
    }
}

} // namespace

void Fuzz_PowerOn(bool monitor) {
    Host_SetPreemptHook(nullptr, nullptr);
    Host_FlashDetachFile();
    Host_SetMonitorMode(monitor);
    Host_PowerOn();
    std::vector<uint8_t> sink;
    take_line(sink);
}

FUZZ_NO_COVERAGE std::vector<uint8_t> TxLedger::current() {
    take_line(line_);
    std::vector<uint8_t> q = line_;
    if (Mcu.serial_tx_busy != 0u) {
        q.push_back(static_cast<uint8_t>(Mcu.serial_tx_shift));
    }
    for (uint32_t i = 0; i < TxCount && i < RING_SIZE; ++i) {
        q.push_back(static_cast<uint8_t>(TxBuffer[(TxRdIndex + i) & RING_MASK]));
    }
    return q;
}

FUZZ_NO_COVERAGE void TxLedger::check() {
    const std::vector<uint8_t> now = current();
    FUZZ_CHECK(now.size() >= previous_.size());
    for (size_t i = 0; i < previous_.size(); ++i) {
        FUZZ_CHECK(now[i] == previous_[i]); // a queued byte changed or went missing
    }
    appended_.assign(now.begin() + static_cast<std::ptrdiff_t>(previous_.size()), now.end());
    previous_ = now;
}

void TxLedger::restart() {
    previous_ = current();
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
    size_t n = 0;
    const unsigned char* p = Host_FirmwareState(&n);
    std::vector<unsigned char> s(n);
    copy_state(s.data(), p, n);
    return s;
}

FUZZ_NO_COVERAGE bool Fuzz_SameExcept(const std::vector<unsigned char>& a,
                                      const std::vector<unsigned char>& b,
                                      const std::vector<std::pair<const void*, size_t>>& allowed) {
    if (a.size() != b.size()) {
        return false;
    }
    size_t n = 0;
    const unsigned char* base = Host_FirmwareState(&n);
    std::vector<unsigned char> skip(a.size(), 0);
    for (const auto& [addr, size] : allowed) {
        const auto* p = static_cast<const unsigned char*>(addr);
        FUZZ_CHECK(p >= base && p + size <= base + n);
        for (size_t i = 0; i < size; ++i) {
            skip[static_cast<size_t>(p - base) + i] = 1;
        }
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (skip[i] == 0 && a[i] != b[i]) {
            return false;
        }
    }
    return true;
}
