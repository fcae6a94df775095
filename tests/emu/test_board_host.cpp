// The board's step outside the emulated core (tools/emu/korvel_board_host.h):
// requests posted in a buffer laid out as the image's RAM are carried out on
// the model in that buffer exactly as the board glue does them in process; a
// record from an image with another layout is refused without touching the
// model; and the built images put the link where the plugin looks for it.
#include "Korvel_emu_link.h"
#include "glue/Korvel_board.h"
#include "hw/model/Korvel_mcu_model.h"
#include "korvel_board_host.h"
#include "korvel_elf_symbols.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRamBase = 0x21000000u;
constexpr uint32_t kLinkAt = kRamBase + 0x100u;
constexpr uint32_t kMcuAt = kRamBase + 0x1000u;

class BoardHostTest : public ::testing::Test {
  protected:
    BoardHostTest() : ram_(0x2000 / 8), host_(bytes(), kRamBase, 0x2000, kLinkAt) {
        link() = emu::BoardLink{};
        link().magic = emu::kLinkMagic;
        link().version = emu::kLinkVersion;
        link().mcu_size = sizeof(McuModel);
        link().mcu_layout = emu::mcu_layout();
        link().mcu_address = kMcuAt;
        guest_mcu() = McuModel{};
    }

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(ram_.data()); }
    emu::BoardLink& link() { return *reinterpret_cast<emu::BoardLink*>(bytes() + 0x100); }
    McuModel& guest_mcu() { return *reinterpret_cast<McuModel*>(bytes() + 0x1000); }

    // As the hooks post a request.
    bool post(emu::BoardOp op, int32_t arg = 0) {
        link().op = static_cast<uint32_t>(op);
        link().arg = arg;
        ++link().request;
        error_.clear();
        return host_.serve(error_);
    }

    // The plant's figures as the stats line shows them.
    int32_t u2_mv() {
        EXPECT_TRUE(post(emu::BoardOp::Query));
        return link().u2_mv;
    }

    std::vector<uint64_t> ram_; // 8-byte aligned, as the image's RAM
    emu::BoardHost host_;
    std::string error_;
};

// The board as the image built it in process: the glue on the global model.
struct InProcess {
    glue::Board board;
    InProcess() : board(params()) {
        Mcu = McuModel{};
        board.bench().u1_v = 400.0;
        board.bench().load = plant::Load{plant::LoadKind::Resistive, 10.8, {}};
        board.refresh();
        board.after_reset();
    }
    static plant::PlantParams params() {
        plant::PlantParams p{};
        p.max_substep_s = 20e-6;
        return p;
    }
};

TEST_F(BoardHostTest, PowerOnDrivesTheModelInTheImagesRam) {
    ASSERT_TRUE(post(emu::BoardOp::PowerOn)) << error_;
    ASSERT_TRUE(post(emu::BoardOp::AfterReset)) << error_;
    EXPECT_EQ(guest_mcu().adc_pins_driven, 1u);
    EXPECT_EQ(link().status, 0u);
    EXPECT_EQ(link().answered, link().request);
    EXPECT_EQ(u2_mv(), 0);
    // The input voltage's pin carries the bench's 400 V.
    EXPECT_GT(guest_mcu().adc_pin[0][5], 0u);
}

// The same requests as the in-process board, tick by tick, leave the same
// model to the byte and the same plant: nothing is lost in the copies, and a
// bench command changes the plant the step then works on.
TEST_F(BoardHostTest, StepsAsTheGlueDoesInProcess) {
    ASSERT_TRUE(post(emu::BoardOp::PowerOn));
    ASSERT_TRUE(post(emu::BoardOp::AfterReset));
    ASSERT_TRUE(post(emu::BoardOp::U2, 50000));
    ASSERT_TRUE(post(emu::BoardOp::LoadOhm, 2000));
    // The firmware's tick as configured: the board's tick timing comes from here.
    guest_mcu().tick_reload = 2399;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(post(emu::BoardOp::Step));
    }
    const McuModel out_of_core = guest_mcu();
    const int32_t u2 = u2_mv();

    InProcess ref;
    ref.board.plant().set_output_voltage(50000 * 1e-3);
    ref.board.refresh();
    ref.board.bench().load = plant::Load{plant::LoadKind::Resistive, 2000 * 1e-3, {}};
    Mcu.tick_reload = 2399;
    for (int i = 0; i < 500; ++i) {
        ref.board.step();
    }
    EXPECT_EQ(std::memcmp(&out_of_core, &Mcu, sizeof(McuModel)), 0);
    EXPECT_EQ(u2, static_cast<int32_t>(ref.board.output().u2_v * 1000.0));
    // The gates stay off: the 2 ohm load has discharged the output.
    EXPECT_LT(u2, 45000);
    EXPECT_GT(u2, 0);
    ASSERT_NE(host_.board(), nullptr);
    EXPECT_EQ(host_.board()->steps(), 500u);
}

TEST_F(BoardHostTest, BenchCommandsReachThePlant) {
    ASSERT_TRUE(post(emu::BoardOp::PowerOn));
    ASSERT_TRUE(post(emu::BoardOp::U2, 48000));
    EXPECT_NEAR(u2_mv(), 48000, 1);
    ASSERT_TRUE(post(emu::BoardOp::U1, 3800));
    ASSERT_TRUE(post(emu::BoardOp::LoadAmp, 7500));
    ASSERT_TRUE(post(emu::BoardOp::Ambient, 40));
    const glue::Bench& bench = host_.board()->bench();
    EXPECT_DOUBLE_EQ(bench.u1_v, 380.0);
    EXPECT_EQ(bench.load.kind, plant::LoadKind::ConstantCurrent);
    EXPECT_DOUBLE_EQ(bench.load.value, 7.5);
    EXPECT_DOUBLE_EQ(bench.ambient_c, 40.0);
    ASSERT_TRUE(post(emu::BoardOp::LoadOpen));
    EXPECT_EQ(host_.board()->bench().load.kind, plant::LoadKind::Open);
}

// The core may reach the watched instruction again without a new request
// (an instruction re-run by the emulator): nothing happens twice.
TEST_F(BoardHostTest, ARequestIsCarriedOutOnce) {
    ASSERT_TRUE(post(emu::BoardOp::PowerOn));
    ASSERT_TRUE(post(emu::BoardOp::Step));
    std::string error;
    EXPECT_TRUE(host_.serve(error));
    EXPECT_TRUE(host_.serve(error));
    EXPECT_EQ(host_.board()->steps(), 1u);
}

// A record the plugin cannot trust: refused, with its reason in the record,
// and the model in the image's RAM left as it was.
struct Refusal {
    const char* name;
    void (*spoil)(emu::BoardLink&);
    emu::LinkStatus status;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class BoardHostRefusal : public BoardHostTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(BoardHostRefusal, LeavesTheModelAlone) {
    ASSERT_TRUE(post(emu::BoardOp::PowerOn));
    guest_mcu().tick_reload = 2399;
    const McuModel before = guest_mcu();
    GetParam().spoil(link());
    EXPECT_FALSE(post(emu::BoardOp::Step));
    EXPECT_FALSE(error_.empty());
    EXPECT_EQ(link().status, static_cast<uint32_t>(GetParam().status));
    EXPECT_EQ(link().answered, link().request);
    EXPECT_EQ(std::memcmp(&before, &guest_mcu(), sizeof(McuModel)), 0);
    EXPECT_EQ(host_.board()->steps(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Link, BoardHostRefusal,
    ::testing::Values(
        Refusal{"magic", [](emu::BoardLink& l) { l.magic = 0; }, emu::LinkStatus::BadMagic},
        Refusal{"version", [](emu::BoardLink& l) { ++l.version; }, emu::LinkStatus::BadVersion},
        Refusal{"size", [](emu::BoardLink& l) { l.mcu_size += 4; }, emu::LinkStatus::BadLayout},
        Refusal{"layout", [](emu::BoardLink& l) { l.mcu_layout ^= 1u; },
                emu::LinkStatus::BadLayout},
        Refusal{"outside", [](emu::BoardLink& l) { l.mcu_address = kRamBase + 0x2000 - 4; },
                emu::LinkStatus::BadAddress},
        Refusal{"below", [](emu::BoardLink& l) { l.mcu_address = 0x20001000u; },
                emu::LinkStatus::BadAddress}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST_F(BoardHostTest, AnUnknownRequestIsRefused) {
    ASSERT_TRUE(post(emu::BoardOp::PowerOn));
    EXPECT_FALSE(post(emu::BoardOp::Count));
    EXPECT_EQ(link().status, static_cast<uint32_t>(emu::LinkStatus::BadOp));
    EXPECT_FALSE(post(emu::BoardOp::None));
    EXPECT_EQ(link().status, static_cast<uint32_t>(emu::LinkStatus::BadOp));
    // The next good request is carried out.
    EXPECT_TRUE(post(emu::BoardOp::Step));
    EXPECT_EQ(link().status, 0u);
}

TEST_F(BoardHostTest, NothingBeforePowerOn) {
    EXPECT_FALSE(post(emu::BoardOp::Step));
    EXPECT_EQ(link().status, static_cast<uint32_t>(emu::LinkStatus::NoPowerOn));
    EXPECT_EQ(host_.board(), nullptr);
}

TEST(BoardHostPlacement, ALinkOutsideTheSharedRamIsRefused) {
    std::vector<uint64_t> ram(0x100);
    emu::BoardHost host(reinterpret_cast<unsigned char*>(ram.data()), kRamBase, 0x800,
                        kRamBase + 0x800 - 8);
    std::string error;
    EXPECT_FALSE(host.serve(error));
    EXPECT_NE(error.find("outside"), std::string::npos);
}

// The images as built: the emulated converter's keeps the link and the model
// in the emulator's shared RAM at 0x21000000, with the model's size of this
// build; the converter's own image keeps its RAM at 0x20000000.
TEST(BoardImages, TheEmulatedImageHasItsLinkInTheSharedRam) {
    std::map<std::string, emu::ElfSymbol> syms;
    std::string error;
    ASSERT_TRUE(emu::read_elf_symbols(KORVEL_EMU_IMAGE, syms, error)) << error;
    ASSERT_EQ(syms.count("Emu_BoardLink"), 1u);
    ASSERT_EQ(syms.count("Emu_BoardCall"), 1u);
    ASSERT_EQ(syms.count("Mcu"), 1u);
    EXPECT_EQ(syms.at("Mcu").size, sizeof(McuModel));
    EXPECT_EQ(syms.at("Emu_BoardLink").size, sizeof(emu::BoardLink));
    for (const char* name : {"Emu_BoardLink", "Mcu"}) {
        EXPECT_GE(syms.at(name).address, kRamBase) << name;
        EXPECT_LT(syms.at(name).address, kRamBase + (16u << 20)) << name;
    }
    // Code: the call the plugin watches is a Thumb function in the flash.
    EXPECT_EQ(syms.at("Emu_BoardCall").address & 1u, 1u);
    EXPECT_LT(syms.at("Emu_BoardCall").address, 0x80000u);
}

TEST(BoardImages, TheConvertersImageKeepsItsRam) {
    std::map<std::string, emu::ElfSymbol> syms;
    std::string error;
    ASSERT_TRUE(emu::read_elf_symbols(KORVEL_FIRMWARE_IMAGE, syms, error)) << error;
    ASSERT_EQ(syms.count("Mcu"), 1u);
    EXPECT_EQ(syms.count("Emu_BoardLink"), 0u);
    EXPECT_GE(syms.at("Mcu").address, 0x20000000u);
    EXPECT_LT(syms.at("Mcu").address, 0x20400000u);
}

TEST(BoardImages, AFileThatIsNoImageIsRefused) {
    std::map<std::string, emu::ElfSymbol> syms;
    std::string error;
    EXPECT_FALSE(emu::read_elf_symbols(__FILE__, syms, error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(emu::read_elf_symbols("/nonexistent/image.elf", syms, error));
}

} // namespace
