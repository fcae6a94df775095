// Board hooks of the image without a plant model: nothing to step.
#include "hw/cm4/Korvel_cm4_board.h"

extern "C" void Board_Init(void) {}
extern "C" void Board_BeforeTick(void) {}
extern "C" void Board_AfterTick(void) {}
