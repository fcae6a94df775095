// The control tick and the variables it works on, compiled as one unit for
// the Cortex-M4 images.
//
// The tick reads and writes some sixty of the firmware's words. Compiled on
// its own it sees each of them as an outside symbol and loads its address
// from the literal pool before every access (about 65 loads a tick, 130
// cycles). With the definitions in the same unit and the variables kept in
// their ordinary .data/.bss sections (no section per variable), the compiler
// places them behind a section anchor and reaches them at an offset from one
// base register. Nothing the firmware computes changes: the other modules
// still use the variables by name, and the host builds compile both files
// separately as before.
#include "../../Korvel_main.cpp"

#include "../../Korvel_isr_tick.cpp"
