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

// Driver results: 0 done, -1 an address outside the parameter page, -2 the
// flash did not take the operation (on the host: its file could not be
// written).
constexpr int32_t FLASH_FAILED = -2;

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
    return McuPlatform_FlashWritten() ? 0 : FLASH_FAILED;
}

int32_t Quarn_FLASH_ProgramPage(uint32_t address, const uint32_t* data) {
    McuPlatform_Point(OP_FlashProgram);
    Mcu_Log(OP_FlashProgram, static_cast<int32_t>(address));
    if (address != PARAM_PAGE_ADDRESS || data == nullptr) {
        ++McuFlashMemory.bad_addresses;
        return -1;
    }
    uint32_t before[PARAM_PAGE_WORDS];
    for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
        before[i] = McuFlashMemory.page[i];
        McuFlashMemory.page[i] &= data[i];
    }
    ++McuFlashMemory.programs;
    if (!McuPlatform_FlashWritten()) {
        // A program the flash did not take leaves the words as they were
        // (after the erase of a save: erased, a table that fails its sum).
        for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
            McuFlashMemory.page[i] = before[i];
        }
        return FLASH_FAILED;
    }
    return 0;
}
