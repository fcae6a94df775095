// Board hooks of the image without a plant model: nothing to step.
#include "hw/cm4/Korvel_cm4_board.h"

void Board_Init() {}
void Board_BeforeTick() {}
void Board_AfterTick() {}
