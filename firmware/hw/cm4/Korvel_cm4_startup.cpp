// Start-up code and vector table of the emulated Cortex-M4 image.
#include "hw/cm4/Korvel_cm4_board.h"
#include "hw/cm4/Korvel_cm4_regs.h"
#include "hw/model/Korvel_mcu_model.h"
#include "system_mcu.h"

#include <cstdint>

extern "C" {
extern uint32_t __stack_top;
extern uint32_t __data_start, __data_end, __data_load;
extern uint32_t __bss_start, __bss_end;
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
int main();
void Reset_Handler();
void Default_Handler();
void Board_SysTick();
void Board_UartRx();
void Board_UartTx();
}

using namespace cm4;

// Marks a parameter page that has been initialised since power-on; RAM that
// has never been written holds anything but this.
__attribute__((section(".noinit"))) static uint32_t g_flash_magic;
static constexpr uint32_t kFlashMagic = 0x4B4F5256u; // "KORV"

extern "C" void Reset_Handler() {
    // The FPU first: every later function may use it.
    reg(SCB_CPACR) = reg(SCB_CPACR) | (0xFu << 20);
    dsb();
    isb();

    const uint32_t* src = &__data_load;
    for (uint32_t* dst = &__data_start; dst < &__data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = &__bss_start; dst < &__bss_end;) {
        *dst++ = 0;
    }
    if (g_flash_magic != kFlashMagic) {
        Mcu_FlashErase(); // a new chip comes erased
        g_flash_magic = kFlashMagic;
    }
    for (auto f = __init_array_start; f < __init_array_end; ++f) {
        (*f)();
    }
    Mcu_Reset();
    Board_UartInit();
    Board_Init();
    SystemInit();
    main();
    for (;;) {
    }
}

extern "C" void Default_Handler() {
    for (;;) {
    }
}

extern "C" void Board_SysTick() {
    Board_BeforeTick();
    SysTick_Handler();
    Board_AfterTick();
}

extern "C" void Board_UartRx() { Board_UartRxInterrupt(); }
extern "C" void Board_UartTx() { Board_UartTxInterrupt(); }

using Vector = void (*)();

__attribute__((section(".vectors"), used)) const Vector kVectors[16 + 32] = {
    reinterpret_cast<Vector>(&__stack_top),
    Reset_Handler,
    Default_Handler, // NMI
    Default_Handler, // hard fault
    Default_Handler, // memory management
    Default_Handler, // bus fault
    Default_Handler, // usage fault
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    Default_Handler, // supervisor call
    Default_Handler, // debug monitor
    nullptr,
    Default_Handler, // pending service
    Board_SysTick,
    Board_UartRx, // IRQ 0: UART 0 receive
    Board_UartTx, // IRQ 1: UART 0 transmit
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
};
