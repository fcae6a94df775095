// Reset handling of the host microcontroller: what the target's reset handler
// and the core's reset do, done over the host process.
#include "Korvel_main.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"
#include "system_mcu.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

// Bounds of the section that holds every firmware variable (KORVEL_STATE).
extern "C" unsigned char __start_korvel_state[];
extern "C" unsigned char __stop_korvel_state[];

void Host_ResetCore();

namespace {

constexpr size_t kImageMax = 64 * 1024;
unsigned char g_image[kImageMax];
bool g_captured = false;
uint32_t g_reset_requests = 0;
std::jmp_buf g_trap;
bool g_trap_armed = false;

size_t state_size() { return static_cast<size_t>(__stop_korvel_state - __start_korvel_state); }

// The section may hold padding that the address sanitizer guards; copy it
// byte by byte without instrumentation, as the reset handler's copy loop does.
__attribute__((no_sanitize_address)) void copy_bytes(unsigned char* dst, const unsigned char* src,
                                                     size_t n) {
    volatile unsigned char* d = dst;
    for (size_t i = 0; i < n; ++i) {
        d[i] = src[i];
    }
}

__attribute__((no_sanitize_address)) bool equal_bytes(const unsigned char* a,
                                                      const unsigned char* b, size_t n) {
    const volatile unsigned char* va = a;
    for (size_t i = 0; i < n; ++i) {
        if (va[i] != b[i]) {
            return false;
        }
    }
    return true;
}

void capture_image() {
    if (g_captured) {
        return;
    }
    if (state_size() > kImageMax) {
        std::fprintf(stderr, "firmware state (%zu bytes) exceeds the reset image\n", state_size());
        std::abort();
    }
    copy_bytes(g_image, __start_korvel_state, state_size());
    g_captured = true;
}

} // namespace

void Host_RestoreFirmwareState() {
    capture_image();
    copy_bytes(__start_korvel_state, g_image, state_size());
}

bool Host_FirmwareStateIsPristine() {
    capture_image();
    return equal_bytes(__start_korvel_state, g_image, state_size());
}

unsigned char* Host_FirmwareState(size_t* size) {
    capture_image();
    *size = state_size();
    return __start_korvel_state;
}

void Host_ResetQuiet() {
    Host_SetPreemptHook(nullptr, nullptr);
    Host_RestoreFirmwareState();
    Mcu_Reset();
    Host_ResetCore();
    uint8_t sink[64];
    while (Host_SerialTakeSent(sink, sizeof sink) != 0u) {
    }
}

void Host_Reset() {
    Host_RestoreFirmwareState();
    Mcu_Reset();
    Host_ResetCore();
    SystemInit();
    Korvel_Start();
}

void Host_PowerOn() {
    capture_image();
    if (!Host_FlashHasFile()) {
        Mcu_FlashErase(); // a new chip comes erased
    }
    Host_Reset();
}

bool Host_Pass() {
    // The reset request does not return on the core; here it unwinds to this
    // point. Firmware code holds no objects with destructors, so nothing is
    // skipped by the jump.
    if (setjmp(g_trap) == 0) {
        g_trap_armed = true;
        Korvel_Pass();
        g_trap_armed = false;
        return false;
    }
    g_trap_armed = false;
    Host_Reset();
    return true;
}

uint32_t Host_ResetRequests() { return g_reset_requests; }

void Hw_RequestSystemReset() {
    McuPlatform_Point(OP_RequestSystemReset);
    Mcu_Log(OP_RequestSystemReset, static_cast<int32_t>(SYSTEM_RESET_REQUEST));
    ++Mcu.aircr_writes;
    ++g_reset_requests;
    if (g_trap_armed) {
        g_trap_armed = false;
        std::longjmp(g_trap, 1);
    }
}
