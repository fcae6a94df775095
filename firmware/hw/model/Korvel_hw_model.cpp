// The layer operations over the microcontroller model: measurements, timers,
// gate and SR pins and housekeeping outputs (Korvel_hw_ops.h, defined here as
// functions for the instrumented build and inline everywhere in the direct
// one), and the flash page.
#include "hw/Korvel_hw.h"
#include "hw/model/Korvel_hw_ops.h"
#include "hw/model/Korvel_mcu_internal.h"
#include "hw/model/Korvel_mcu_model.h"

const uint32_t* Hw_ParamPage() {
    return McuFlashMemory.page;
}

// Behaves as NOR flash: erase sets every bit, programming can only clear bits.
int32_t Quarn_FLASH_EraseSector(uint32_t address) {
    McuPlatform_Point(OP_FlashErase);
    Mcu_Log(OP_FlashErase, static_cast<int32_t>(address));
    if (address != PARAM_PAGE_ADDRESS) {
        ++McuFlashMemory.bad_addresses;
        return -1;
    }
    Mcu_FlashErase();
    ++McuFlashMemory.erases;
    McuPlatform_FlashWritten();
    return 0;
}

int32_t Quarn_FLASH_ProgramPage(uint32_t address, const uint32_t* data) {
    McuPlatform_Point(OP_FlashProgram);
    Mcu_Log(OP_FlashProgram, static_cast<int32_t>(address));
    if (address != PARAM_PAGE_ADDRESS || data == nullptr) {
        ++McuFlashMemory.bad_addresses;
        return -1;
    }
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        McuFlashMemory.page[i] &= data[i];
    }
    ++McuFlashMemory.programs;
    McuPlatform_FlashWritten();
    return 0;
}
