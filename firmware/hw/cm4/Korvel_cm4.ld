/* Memory layout of the firmware image. KORVEL_CODE_SIZE bounds code and
 * constants: on the converter they must stay below the parameter sector
 * (0x1C000 bytes); the emulator image with the plant model gets more.
 * KORVEL_RAM_ORIGIN places the RAM: 0x20000000 on the converter; the
 * emulated converter's image puts it in the emulator board's larger RAM at
 * 0x21000000, which the emulator can take from a shared file, so that the
 * board's step on the host reaches the peripheral model (docs/emulator.md). */
ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = KORVEL_CODE_SIZE
    RAM (rwx)  : ORIGIN = KORVEL_RAM_ORIGIN, LENGTH = 0x00400000
}

__stack_size = 0x4000;

SECTIONS
{
    .vectors : ALIGN(128)
    {
        KEEP(*(.vectors))
    } > FLASH

    .text :
    {
        *(.text .text.*)
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        . = ALIGN(4);
    } > FLASH

    .ARM.exidx :
    {
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    } > FLASH

    /* Code that runs from RAM (the control tick): copied there at start with
     * the initialised data, so that it waits for no flash wait states. It
     * has its 1 KB pages to itself: the emulator translates code per page and
     * takes every store into a page that holds translated code as possible
     * self-modification, which with the tick's variables beside its code
     * cost a slow store and a fresh translation of the tick every tick. */
    .ramfunc : ALIGN(1024)
    {
        __ramfunc_start = .;
        *(.ramfunc .ramfunc.*)
        . = ALIGN(1024);
        __ramfunc_end = .;
    } > RAM AT > FLASH
    __ramfunc_load = LOADADDR(.ramfunc);

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM

    /* Not touched by the reset handler: the parameter page lives here and
     * survives a system reset, as the flash does on the converter. */
    .noinit (NOLOAD) : ALIGN(4)
    {
        *(.noinit .noinit.*)
        . = ALIGN(4);
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_bottom = .;
        . += __stack_size;
        __stack_top = .;
    } > RAM

    __code_end = LOADADDR(.data) + SIZEOF(.data);
}
