// The emulated converter's board, on the host: the requests that the image's
// board hooks post in their link record (emu/Korvel_emu_link.h) are carried
// out here, on the image's own peripheral model and variables, which lie in
// the image's RAM as the host maps it.
//
// Here live the plant, the bench and the board glue, the bench line's
// commands, and the board's observer with its statistics: all outside the
// emulated microcontroller, so that a system reset of the firmware leaves
// them alone, as it leaves the converter's power stage and its test bench,
// and so that none of it takes emulated time.
//
// Kept apart from the emulator's plugin interface so that a host test can
// drive it over a plain buffer standing in for the image's RAM.
#pragma once

#include "Korvel_emu_link.h"
#include "glue/Korvel_board.h"

#include <cstdint>
#include <optional>
#include <string>

namespace emu {

// Guest addresses of what the board reads and writes in the image.
struct ImageSymbols {
    uint32_t link = 0;           // Emu_BoardLink
    uint32_t flash = 0;          // McuFlashMemory: the bench's "table" writes it
    uint32_t rt_base = 0;        // the firmware's time base ...
    uint32_t rt_s05 = 0;         //
    uint32_t rt_30min = 0;       //
    uint32_t fault_register = 0; // ... and fault bits, with the hold-off
    uint32_t i12_error = 0;      // deadlines the tick renews (RTs05_I12error,
    uint32_t i22_error = 0;      // RTs05_I22error)
};

// What the board has seen since power-on (the bench's "stats").
struct Stats {
    uint32_t boots;               // starts of the firmware: power-on and every system reset
    uint64_t ticks;               // tick interrupts since power-on
    uint64_t clock_cycles;        // converter time since this boot's first tick, board cycles
    uint32_t clock_lost_ticks;    // ticks entered a whole period late (lost on the converter)
    uint32_t time_mismatches;     // ticks at which the firmware's time base had lost a tick
    uint64_t first_mismatch_tick; // tick number of the first mismatch (0: none)
    uint32_t max_entry_delay;     // board cycles from a tick's due time to its entry
    uint32_t fault_trips;         // fast fault bits the tick set (0 to 1)
    uint32_t fault_releases;      // of those, released by the main loop after their hold-off
    uint32_t fault_lost;          // cleared before their hold-off had passed: lost
    uint32_t glitches;            // current readings forced over range by the bench
    uint32_t bench_commands;      // lines taken from the bench line
};

class BoardHost {
  public:
    // `ram` is the image's RAM as the host maps it: guest addresses
    // ram_base .. ram_base + ram_size - 1.
    BoardHost(unsigned char* ram, uint32_t ram_base, uint32_t ram_size, const ImageSymbols& syms);

    // Carries out the request the hooks posted, unless it was carried out
    // already. False when the request is refused (the image and this build
    // disagree on the model's layout, an address lies outside the RAM, ...):
    // `error` says why and the record's status tells the hooks.
    bool serve(std::string& error);

    const Stats& stats() const { return stats_; }
    // The board, once the image has started (tests).
    const glue::Board* board() const { return board_ ? &*board_ : nullptr; }

  private:
    // Per start of the firmware.
    struct FaultWatch {
        uint32_t active;  // set by the tick, not yet released
        uint32_t step;    // the absolute 50 ms step of the last trip
        uint32_t holdoff; // the tick's deadline before the tick ran
    };
    struct Boot {
        uint64_t ticks = 0;      // tick interrupts of this boot
        int64_t time_offset = 0; // accepted difference after a mismatch, so that each counts once
        uint32_t clock_last = 0; // timer 0 at its last reading
        uint64_t clock_now = 0;  // board cycles since this boot's start
        uint32_t period = 0;     // board cycles per tick, as the firmware set the system timer
        uint64_t first_due = 0;  // when the first tick of this boot came
        uint64_t last_slot = 0;  // the system timer's period the last tick belonged to
        int32_t fault_before = 0;
        FaultWatch watch[3] = {};
        uint32_t glitch_stage = 0; // 1 or 2: force that stage's current reading after the next step
    };

    LinkStatus check(const BoardLink& l);
    LinkStatus carry_out(BoardLink& l);
    // The image's object at a guest address that inside() accepted.
    template <typename T>
    T* at(uint32_t address) const {
        return reinterpret_cast<T*>(ram_ + (address - ram_base_));
    }
    bool inside(uint32_t address, uint32_t size) const;

    void boot(BoardLink& l);
    void before_tick(BoardLink& l);
    void after_tick();
    void bench_line(BoardLink& l);
    std::string bench_command(const std::string& line, BoardLink& l);
    std::string stats_line() const;
    void program_table(const uint32_t (&words)[16]);

    unsigned char* ram_;
    uint32_t ram_base_;
    uint32_t ram_size_;
    ImageSymbols syms_;
    McuModel* guest_mcu_ = nullptr;
    std::optional<glue::Board> board_;
    Stats stats_{};
    Boot boot_{};
};

// The refusal in words, for the emulator's log.
const char* link_status_text(LinkStatus s);

} // namespace emu
