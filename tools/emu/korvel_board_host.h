// The emulated converter's board, stepped on the host: the requests that the
// image's board hooks post in their link record (emu/Korvel_emu_link.h) are
// carried out here on the image's own peripheral model, which lies in the
// image's RAM as the host maps it.
//
// Kept apart from the emulator's plugin interface so that a host test can
// drive it over a plain buffer standing in for the image's RAM. The plant,
// the bench and the board glue live here, outside the emulated
// microcontroller, so that a system reset of the firmware leaves them alone,
// as it leaves the converter's power stage.
#pragma once

#include "Korvel_emu_link.h"
#include "glue/Korvel_board.h"

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

class BoardHost {
  public:
    // `ram` is the image's RAM as the host maps it: guest addresses
    // ram_base .. ram_base + ram_size - 1. `link_address` is the guest address
    // of the image's BoardLink (its symbol Emu_BoardLink).
    BoardHost(unsigned char* ram, uint32_t ram_base, uint32_t ram_size, uint32_t link_address);

    // Carries out the request the hooks posted, unless it was carried out
    // already. False when the request is refused (the image and this build
    // disagree on the model's layout, the record is not one, ...): `error`
    // says why and the record's status tells the hooks.
    bool serve(std::string& error);

    // The board, once the image has powered it on (tests).
    const glue::Board* board() const { return board_ ? &*board_ : nullptr; }

  private:
    BoardLink* link_;
    unsigned char* ram_;
    uint32_t ram_base_;
    uint32_t ram_size_;
    std::optional<glue::Board> board_;

    LinkStatus check(const BoardLink& l, McuModel*& mcu) const;
    LinkStatus carry_out(BoardLink& l, McuModel& guest_mcu);
};

// The refusal in words, for the emulator's log.
const char* link_status_text(LinkStatus s);

} // namespace emu
