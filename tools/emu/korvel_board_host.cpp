#include "korvel_board_host.h"

#include "hw/model/Korvel_mcu_model.h"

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

} // namespace

BoardHost::BoardHost(unsigned char* ram, uint32_t ram_base, uint32_t ram_size,
                     uint32_t link_address)
    : link_(nullptr), ram_(ram), ram_base_(ram_base), ram_size_(ram_size) {
    if (link_address >= ram_base && link_address - ram_base <= ram_size &&
        ram_size - (link_address - ram_base) >= sizeof(BoardLink) &&
        link_address % alignof(BoardLink) == 0u) {
        link_ = reinterpret_cast<BoardLink*>(ram + (link_address - ram_base));
    }
}

LinkStatus BoardHost::check(const BoardLink& l, McuModel*& mcu) const {
    if (l.magic != kLinkMagic) {
        return LinkStatus::BadMagic;
    }
    if (l.version != kLinkVersion) {
        return LinkStatus::BadVersion;
    }
    if (l.mcu_size != sizeof(McuModel) || l.mcu_layout != mcu_layout()) {
        return LinkStatus::BadLayout;
    }
    const uint32_t a = l.mcu_address;
    if (a < ram_base_ || a - ram_base_ > ram_size_ ||
        ram_size_ - (a - ram_base_) < sizeof(McuModel) || a % alignof(McuModel) != 0u) {
        return LinkStatus::BadAddress;
    }
    mcu = reinterpret_cast<McuModel*>(ram_ + (a - ram_base_));
    return LinkStatus::Ok;
}

LinkStatus BoardHost::carry_out(BoardLink& l, McuModel& guest_mcu) {
    const auto op = static_cast<BoardOp>(l.op);
    if (op == BoardOp::PowerOn) {
        ModelLoan loan(guest_mcu);
        board_.emplace(plant_params());
        board_->bench().u1_v = kDefaultU1;
        board_->bench().load = plant::Load{plant::LoadKind::Resistive, kDefaultLoadOhm, {}};
        board_->refresh();
        return LinkStatus::Ok;
    }
    if (op == BoardOp::None || op >= BoardOp::Count) {
        return LinkStatus::BadOp;
    }
    if (!board_) {
        return LinkStatus::NoPowerOn;
    }
    glue::Board& b = *board_;
    const double arg = static_cast<double>(l.arg);
    switch (op) {
    case BoardOp::AfterReset: {
        ModelLoan loan(guest_mcu);
        b.after_reset();
        break;
    }
    case BoardOp::Step: {
        ModelLoan loan(guest_mcu);
        b.step();
        break;
    }
    case BoardOp::LoadOpen:
        b.bench().load = plant::Load{plant::LoadKind::Open, 0.0, {}};
        break;
    case BoardOp::LoadOhm:
        b.bench().load = plant::Load{plant::LoadKind::Resistive, arg * 1e-3, {}};
        break;
    case BoardOp::LoadAmp:
        b.bench().load = plant::Load{plant::LoadKind::ConstantCurrent, arg * 1e-3, {}};
        break;
    case BoardOp::U1:
        b.bench().u1_v = arg * 0.1;
        break;
    case BoardOp::U2: {
        ModelLoan loan(guest_mcu);
        b.plant().set_output_voltage(arg * 1e-3);
        b.refresh();
        break;
    }
    case BoardOp::Ambient:
        b.bench().ambient_c = arg;
        break;
    case BoardOp::Query: {
        const glue::PlantOutput& out = b.output();
        l.u2_mv = static_cast<int32_t>(out.u2_v * 1000.0);
        l.load_ma = static_cast<int32_t>(out.i_load_a * 1000.0);
        l.plant_ms = static_cast<int64_t>(b.plant().time() * 1000.0);
        break;
    }
    default:
        return LinkStatus::BadOp;
    }
    return LinkStatus::Ok;
}

bool BoardHost::serve(std::string& error) {
    if (link_ == nullptr) {
        error = "the image's board link lies outside the shared RAM";
        return false;
    }
    BoardLink& l = *link_;
    if (l.request == l.answered) {
        return true;
    }
    McuModel* mcu = nullptr;
    LinkStatus s = check(l, mcu);
    if (s == LinkStatus::Ok) {
        s = carry_out(l, *mcu);
    }
    l.status = static_cast<uint32_t>(s);
    l.answered = l.request;
    if (s != LinkStatus::Ok) {
        error = link_status_text(s);
        return false;
    }
    return true;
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
    case LinkStatus::NoPowerOn:
        return "the image asked for the board before powering it on";
    }
    return "unknown refusal";
}

} // namespace emu
