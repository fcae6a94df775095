// Reads seen since the link came up; see Korvel_GUI_readSet.h.
#include "Korvel_GUI_readSet.h"

#include "Korvel_protocol.h"

namespace {

// Keeps the successful reads of a connection as one bit per read code, set after each tick and
// cleared by an offline one. A code outside the 32 from SC_GET_STATUS on maps to 0, so it is not
// stored and `Has` answers false.
uint32_t Bit(uint8_t code) {
    return code >= SC_GET_STATUS && code < SC_GET_STATUS + 32 ? 1u << (code - SC_GET_STATUS) : 0u;
}

} // namespace

void TReadSet::AfterTick(const TickResult& r) {
    if (r.offline) {
        codes_ = 0;
        return;
    }
    if (r.transaction && !r.write && r.ok) {
        codes_ |= Bit(r.code_or_type);
    }
}

bool TReadSet::Has(uint8_t code) const {
    const uint32_t b = Bit(code);
    return b != 0 && (codes_ & b) == b;
}

bool TReadSet::HasSettings() const {
    for (uint8_t code :
         {SC_GET_STATUS, SC_GET_SETPOINTS, SC_GET_FUSES, SC_GET_SERIAL, SC_GET_DEADTIME}) {
        if (!Has(code)) {
            return false;
        }
    }
    return true;
}
