// A firmware in reset state with nothing run, for tests of single functions.
#pragma once

#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"

#include <gtest/gtest.h>

class FirmwareTest : public ::testing::Test {
protected:
    void SetUp() override {
        Host_FlashDetachFile();
        Host_FlashFailWrites(false);
        Host_ResetQuiet();
        Mcu_FlashErase();
        McuLog.enabled = 0;
        Mcu_LogClear();
    }
    void TearDown() override {
        Host_SetPreemptHook(nullptr, nullptr);
        McuLog.enabled = 0;
    }
};
