// Start-up code and vector table of the emulated Cortex-M4 image.
#include "hw/cm4/Korvel_cm4_board.h"
#include "hw/cm4/Korvel_cm4_regs.h"
#include "hw/model/Korvel_mcu_model.h"
#include "system_mcu.h"

#include <cstdint>

extern "C" {
extern uint32_t __stack_top;
extern uint32_t __data_start, __data_end, __data_load;
extern uint32_t __ramfunc_start, __ramfunc_end, __ramfunc_load;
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

    // The code that runs from RAM, then the initialised data.
    const uint32_t* code = &__ramfunc_load;
    for (uint32_t* dst = &__ramfunc_start; dst < &__ramfunc_end;) {
        *dst++ = *code++;
    }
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

// The interrupt entries, written out so that the instruction that returns
// from each exception sits at a named address. The emulator's instruction
// counter attributes everything from an entry to its return to that
// interrupt, and what runs between the call of SysTick_Handler and
// Board_SysTickDone to the control tick alone: the board's hooks, where the
// emulated converter steps its plant, lie outside. Eight-byte aligned stack
// as on entry (two registers pushed).
extern "C" __attribute__((naked)) void Board_SysTick() {
    __asm volatile("push {r4, lr}\n\t"
                   "bl Board_BeforeTick\n\t"
                   "bl SysTick_Handler\n"
                   ".global Board_SysTickDone\n"
                   "Board_SysTickDone:\n\t"
                   "bl Board_AfterTick\n"
                   ".global Board_SysTickReturn\n"
                   "Board_SysTickReturn:\n\t"
                   "pop {r4, pc}\n");
}

extern "C" __attribute__((naked)) void Board_UartRx() {
    __asm volatile("push {r4, lr}\n\t"
                   "bl Board_UartRxInterrupt\n"
                   ".global Board_UartRxReturn\n"
                   "Board_UartRxReturn:\n\t"
                   "pop {r4, pc}\n");
}

extern "C" __attribute__((naked)) void Board_UartTx() {
    __asm volatile("push {r4, lr}\n\t"
                   "bl Board_UartTxInterrupt\n"
                   ".global Board_UartTxReturn\n"
                   "Board_UartTxReturn:\n\t"
                   "pop {r4, pc}\n");
}

using Vector = void (*)();

__attribute__((section(".vectors"), used)) const Vector kVectors[16 + 32] = {
    reinterpret_cast<Vector>(&__stack_top), Reset_Handler,
    Default_Handler, // NMI
    Default_Handler, // hard fault
    Default_Handler, // memory management
    Default_Handler, // bus fault
    Default_Handler, // usage fault
    nullptr, nullptr, nullptr, nullptr,
    Default_Handler, // supervisor call
    Default_Handler, // debug monitor
    nullptr,
    Default_Handler, // pending service
    Board_SysTick,
    Board_UartRx, // IRQ 0: UART 0 receive
    Board_UartTx, // IRQ 1: UART 0 transmit
    // clang-format off
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    // clang-format on
};
