// Program entry of the firmware image; the start-up code has run SystemInit.
#include "Korvel_main.h"

int main() {
    Korvel_Start();
    for (;;) {
        Korvel_Pass();
    }
}
