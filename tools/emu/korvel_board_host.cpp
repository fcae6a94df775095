#include "korvel_board_host.h"

#include "Korvel_registers.h"
#include "hw/Korvel_hw.h"
#include "hw/model/Korvel_mcu_model.h"

#include <algorithm>
#include <cstring>

namespace emu {

namespace {

// The bench at power-on: 400 V in, a 10.8 ohm resistive load (5 A at the
// factory set-point of 54.00 V).
constexpr double kDefaultU1 = 400.0;
constexpr double kDefaultLoadOhm = 10.8;

// The plant integrates its output node once per tick instead of in 5 us
// sub-steps: its linearly implicit step is stable at any length, and the
// steady states agree with the simulator's (docs/emulator.md).
plant::PlantParams plant_params() {
    plant::PlantParams p{};
    p.max_substep_s = 20e-6;
    return p;
}

// The model's functions work on the global `Mcu`: the image's copy comes in
// before the board acts and goes back after, whole (2.5 kB, far less than the
// step itself).
class ModelLoan {
  public:
    explicit ModelLoan(McuModel& guest) : guest_(guest) {
        std::memcpy(static_cast<void*>(&Mcu), &guest_, sizeof(McuModel));
    }
    ~ModelLoan() { std::memcpy(static_cast<void*>(&guest_), &Mcu, sizeof(McuModel)); }
    ModelLoan(const ModelLoan&) = delete;
    ModelLoan& operator=(const ModelLoan&) = delete;

  private:
    McuModel& guest_;
};

// The fast faults the tick sets, with the hold-off that the main loop must
// let pass before it may release them (40 steps of 50 ms after the trip; one
// step of margin for the pass in which the release is decided).
constexpr int32_t kTickFaults[3] = {FAULT_I12OC, FAULT_I22OC, FAULT_CAP};
constexpr uint32_t kHoldOffSteps = 40;
constexpr uint32_t kHoldOffMargin = 1;

} // namespace

BoardHost::BoardHost(unsigned char* ram, uint32_t ram_base, uint32_t ram_size,
                     const ImageSymbols& syms)
    : ram_(ram), ram_base_(ram_base), ram_size_(ram_size), syms_(syms) {}

bool BoardHost::inside(uint32_t address, uint32_t size) const {
    return address >= ram_base_ && address - ram_base_ <= ram_size_ &&
           ram_size_ - (address - ram_base_) >= size && address % 4u == 0u;
}

LinkStatus BoardHost::check(const BoardLink& l) {
    if (l.magic != kLinkMagic) {
        return LinkStatus::BadMagic;
    }
    if (l.version != kLinkVersion) {
        return LinkStatus::BadVersion;
    }
    if (l.mcu_size != sizeof(McuModel) || l.mcu_layout != mcu_layout()) {
        return LinkStatus::BadLayout;
    }
    if (!inside(l.mcu_address, sizeof(McuModel))) {
        return LinkStatus::BadAddress;
    }
    guest_mcu_ = at<McuModel>(l.mcu_address);
    return LinkStatus::Ok;
}

LinkStatus BoardHost::carry_out(BoardLink& l) {
    const auto op = static_cast<BoardOp>(l.op);
    if (op == BoardOp::None || op >= BoardOp::Count) {
        return LinkStatus::BadOp;
    }
    if (op == BoardOp::Boot) {
        boot(l);
        return LinkStatus::Ok;
    }
    if (!board_) {
        return LinkStatus::NoBoot;
    }
    switch (op) {
    case BoardOp::BeforeTick:
        before_tick(l);
        break;
    case BoardOp::AfterTick:
        after_tick();
        break;
    case BoardOp::BenchLine:
        bench_line(l);
        break;
    default:
        return LinkStatus::BadOp;
    }
    return LinkStatus::Ok;
}

bool BoardHost::serve(std::string& error) {
    const uint32_t words[] = {syms_.flash,          syms_.rt_base,   syms_.rt_s05,   syms_.rt_30min,
                              syms_.fault_register, syms_.i12_error, syms_.i22_error};
    bool placed = inside(syms_.link, sizeof(BoardLink)) && inside(syms_.flash, sizeof(McuFlash));
    for (const uint32_t a : words) {
        placed = placed && inside(a, 4);
    }
    if (!placed) {
        error = "the image's board link or variables lie outside the shared RAM";
        return false;
    }
    BoardLink& l = *at<BoardLink>(syms_.link);
    if (l.request == l.answered) {
        return true;
    }
    LinkStatus s = check(l);
    if (s == LinkStatus::Ok) {
        s = carry_out(l);
    }
    l.status = static_cast<uint32_t>(s);
    l.answered = l.request;
    if (s != LinkStatus::Ok) {
        error = link_status_text(s);
        return false;
    }
    return true;
}

// ---- The firmware's start and the tick -------------------------------------------------------

void BoardHost::boot(BoardLink& l) {
    ModelLoan loan(*guest_mcu_);
    if (!board_) {
        // Power-on: the board and its bench as they come.
        board_.emplace(plant_params());
        board_->bench().u1_v = kDefaultU1;
        board_->bench().load = plant::Load{plant::LoadKind::Resistive, kDefaultLoadOhm, {}};
        board_->refresh();
    }
    ++stats_.boots;
    stats_.clock_cycles = 0;
    boot_ = Boot{};
    boot_.clock_last = l.clock;
    // The peripheral model came out of reset: the plant's levels go back on
    // the converter's inputs.
    board_->after_reset();
}

void BoardHost::before_tick(BoardLink& l) {
    // Converter time: timer 0 counts down at the board clock. The system
    // timer runs as the firmware set it, so its periods form a fixed grid
    // from the first tick on; a tick belongs to the last period that began,
    // and a period without a tick is a tick lost (the interrupt was still
    // pending when the timer raised it again).
    boot_.clock_now += boot_.clock_last - l.clock;
    boot_.clock_last = l.clock;
    const uint64_t enter = boot_.clock_now;
    if (boot_.ticks == 0u) {
        boot_.period = l.tick_period != 0u ? l.tick_period : 1u;
        const uint64_t late = l.tick_since < boot_.period ? l.tick_since : 0u;
        boot_.first_due = enter - late;
        stats_.max_entry_delay = std::max(stats_.max_entry_delay, static_cast<uint32_t>(late));
    } else {
        const uint64_t since = enter - boot_.first_due;
        const uint64_t slot = since / boot_.period;
        const uint64_t late = since - slot * boot_.period;
        if (late > stats_.max_entry_delay) {
            stats_.max_entry_delay = static_cast<uint32_t>(late);
        }
        if (slot > boot_.last_slot + 1u) {
            stats_.clock_lost_ticks += static_cast<uint32_t>(slot - boot_.last_slot - 1u);
        }
        boot_.last_slot = slot;
    }
    stats_.clock_cycles = enter - boot_.first_due;

    // The firmware's time base as one tick count: every 2500 ticks it takes
    // off RT_base it adds to RT_s05 (and every 36000 steps it moves to
    // RT_30min), so this sum moves by exactly one per tick unless a tick was
    // lost by the main loop's rebasing.
    const uint32_t s05 = *at<uint32_t>(syms_.rt_s05);
    const uint32_t m30 = *at<uint32_t>(syms_.rt_30min);
    const auto fw = static_cast<int64_t>((static_cast<uint64_t>(m30) * 36000u + s05) * 2500u +
                                         *at<uint32_t>(syms_.rt_base));
    const auto expected = static_cast<int64_t>(boot_.ticks) + boot_.time_offset;
    if (fw != expected) {
        ++stats_.time_mismatches;
        if (stats_.first_mismatch_tick == 0u) {
            stats_.first_mismatch_tick = stats_.ticks;
        }
        boot_.time_offset = fw - static_cast<int64_t>(boot_.ticks);
    }

    // A fault bit the tick set must still be there until its hold-off has
    // passed; a main-loop update that wrote back an older copy of
    // Fault_register would have dropped it.
    const int32_t f = *at<int32_t>(syms_.fault_register);
    const uint32_t step = m30 * 36000u + s05;
    const uint32_t* holdoff[3] = {at<uint32_t>(syms_.i12_error), at<uint32_t>(syms_.i22_error),
                                  nullptr};
    for (int k = 0; k < 3; ++k) {
        FaultWatch& w = boot_.watch[k];
        if (w.active != 0u && (f & kTickFaults[k]) == 0) {
            if (step < w.step + kHoldOffSteps - kHoldOffMargin) {
                ++stats_.fault_lost;
            } else {
                ++stats_.fault_releases;
            }
            w.active = 0;
        }
        w.holdoff = holdoff[k] != nullptr ? *holdoff[k] : 0u;
    }
    boot_.fault_before = f;
    ++boot_.ticks;
    ++stats_.ticks;
}

void BoardHost::after_tick() {
    // Which fast faults the tick set or renewed.
    const int32_t f = *at<int32_t>(syms_.fault_register);
    const uint32_t step = *at<uint32_t>(syms_.rt_30min) * 36000u + *at<uint32_t>(syms_.rt_s05);
    const uint32_t* holdoff[3] = {at<uint32_t>(syms_.i12_error), at<uint32_t>(syms_.i22_error),
                                  nullptr};
    for (int k = 0; k < 3; ++k) {
        FaultWatch& w = boot_.watch[k];
        const int32_t bit = kTickFaults[k];
        if ((f & bit) == 0) {
            continue;
        }
        const bool set_now = (boot_.fault_before & bit) == 0;
        const bool renewed = holdoff[k] != nullptr && *holdoff[k] != w.holdoff;
        if (set_now) {
            ++stats_.fault_trips;
        }
        if (set_now || renewed) {
            w.active = 1;
            w.step = step;
        }
    }

    ModelLoan loan(*guest_mcu_);
    board_->step();
    if (boot_.glitch_stage != 0u) {
        // A spike on the output-current sense: the next tick reads the
        // converter's full scale.
        Mcu.adc_result[boot_.glitch_stage == 1u ? ADC_I12 : ADC_I22] = 0xFFFu;
        boot_.glitch_stage = 0;
        ++stats_.glitches;
    }
}

const char* link_status_text(LinkStatus s) {
    switch (s) {
    case LinkStatus::Ok:
        return "ok";
    case LinkStatus::BadMagic:
        return "the image's board link is not set up (no link record at its address)";
    case LinkStatus::BadVersion:
        return "the image's board link has another version than this plugin";
    case LinkStatus::BadLayout:
        return "the image's peripheral model has another layout than this plugin's "
               "(size or member offsets differ): rebuild both from the same sources";
    case LinkStatus::BadAddress:
        return "the image's peripheral model lies outside the shared RAM";
    case LinkStatus::BadOp:
        return "the image asked for an unknown board operation";
    case LinkStatus::NoBoot:
        return "the image asked for the board before announcing its start";
    }
    return "unknown refusal";
}

} // namespace emu
