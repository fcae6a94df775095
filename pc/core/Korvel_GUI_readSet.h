// Which reads of the rotation have succeeded since the link came up.
//
// The record starts every connection with placeholders (zeros, "none read"
// capacitance), so a window that compares what the user typed with what the
// converter holds, or that saves the converter's settings to a file, must
// know which of the record's values are real. The polling cycle itself does
// not need this, so it is kept beside it, fed from each tick's result.
#pragma once

#include "Korvel_GUI_poll.h"

#include <cstdint>

class TReadSet {
  public:
    // An offline tick forgets everything; a successful read notes its code.
    void AfterTick(const TickResult& r);
    bool Has(uint8_t code) const;
    // Everything a settings document holds: status (the enables),
    // set-points, fuses, identity and dead-time values.
    bool HasSettings() const;

  private:
    uint32_t codes_ = 0; // bit (code - 160)
};
