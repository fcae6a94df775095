// The names the service tool gives the bits of the status and fault
// registers: the register bit's name and the caption of its label in the
// main window, in the order of the bit numbers.
//
// One table for the windows (their logs name the set bits) and the
// command-line client (its reports), so that both call a bit the same.
#pragma once

#include <cstdint>
#include <vector>

struct BitName {
    int32_t mask;
    const char* symbol;  // STAT_AFTST ...
    const char* caption; // "After Start" ...
};

const std::vector<BitName>& StatusBitNames();
const std::vector<BitName>& FaultBitNames();
