// The emulated converter's board on the host (tools/emu/korvel_board_host.h):
// requests posted in a buffer laid out as the image's RAM are carried out on
// the model in that buffer exactly as the board glue does them in process;
// the bench's commands reach the plant, the flash page and the instruction
// counter's phases; the observer finds lost ticks, a lost time base and lost
// fault bits; a record from an image with another layout is refused without
// touching the model; and the built images put everything where the plugin
// looks for it.
#include "Korvel_emu_link.h"
#include "Korvel_registers.h"
#include "glue/Korvel_board.h"
#include "hw/Korvel_hw.h"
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
constexpr uint32_t kRamSize = 0x4000u;
constexpr uint32_t kPeriod = 500; // board cycles of a 20 us tick

emu::ImageSymbols symbols() {
    emu::ImageSymbols s;
    s.link = kRamBase + 0x100;
    s.flash = kRamBase + 0x2000;
    s.rt_base = kRamBase + 0x3000;
    s.rt_s05 = kRamBase + 0x3004;
    s.rt_30min = kRamBase + 0x3008;
    s.fault_register = kRamBase + 0x300C;
    s.i12_error = kRamBase + 0x3010;
    s.i22_error = kRamBase + 0x3014;
    return s;
}

class BoardHostTest : public ::testing::Test {
  protected:
    BoardHostTest() : ram_(kRamSize / 8), host_(bytes(), kRamBase, kRamSize, symbols()) {
        link().magic = emu::kLinkMagic;
        link().version = emu::kLinkVersion;
        link().mcu_size = sizeof(McuModel);
        link().mcu_layout = emu::mcu_layout();
        link().mcu_address = kRamBase + 0x1000;
        link().clock = 0xFFFFFFFFu;
        guest_mcu() = McuModel{};
    }

    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(ram_.data()); }
    template <typename T>
    T& at(uint32_t address) {
        return *reinterpret_cast<T*>(bytes() + (address - kRamBase));
    }
    emu::BoardLink& link() { return at<emu::BoardLink>(symbols().link); }
    McuModel& guest_mcu() { return at<McuModel>(kRamBase + 0x1000); }
    uint32_t& rt_base() { return at<uint32_t>(symbols().rt_base); }
    int32_t& faults() { return at<int32_t>(symbols().fault_register); }

    // As the hooks post a request.
    bool post(emu::BoardOp op) {
        link().op = static_cast<uint32_t>(op);
        ++link().request;
        error_.clear();
        return host_.serve(error_);
    }

    // One tick entered `late` board cycles after its period began, with the
    // firmware's tick in between (it counts its time base).
    void tick(uint32_t late = 0, bool count = true) {
        link().clock = 0xFFFFFFFFu - static_cast<uint32_t>(periods_ * kPeriod) - late;
        link().tick_period = kPeriod;
        ASSERT_TRUE(post(emu::BoardOp::BeforeTick)) << error_;
        rt_base() += count ? 1u : 0u;
        ASSERT_TRUE(post(emu::BoardOp::AfterTick)) << error_;
        ++periods_;
    }

    // A bench command and its answer, as the line carries them.
    std::string bench(const std::string& line) {
        std::strncpy(link().line, line.c_str(), emu::kBenchLineSize - 1);
        link().line_len = static_cast<uint32_t>(line.size());
        EXPECT_TRUE(post(emu::BoardOp::BenchLine)) << error_;
        std::string out;
        while (link().out_tail != link().out_head) {
            out += link().out[link().out_tail];
            link().out_tail = (link().out_tail + 1u) % emu::kBenchOutSize;
        }
        EXPECT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        return out.empty() ? out : out.substr(0, out.size() - 1);
    }

    int64_t stat(const std::string& name) {
        const std::string line = bench("stats");
        const size_t at = line.find(" " + name + "=");
        EXPECT_NE(at, std::string::npos) << name;
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + name.size() + 2));
    }

    std::vector<uint64_t> ram_; // 8-byte aligned, as the image's RAM
    emu::BoardHost host_;
    std::string error_;
    uint64_t periods_ = 0;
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
    ASSERT_TRUE(post(emu::BoardOp::Boot)) << error_;
    EXPECT_EQ(guest_mcu().adc_pins_driven, 1u);
    EXPECT_EQ(link().status, 0u);
    EXPECT_EQ(link().answered, link().request);
    // The input voltage's pin carries the bench's 400 V; the output is discharged.
    EXPECT_GT(guest_mcu().adc_pin[0][5], 0u);
    EXPECT_EQ(stat("u2_mv"), 0);
    EXPECT_EQ(stat("boots"), 1);
}

// The same requests as the in-process board, tick by tick, leave the same
// model to the byte and the same plant: nothing is lost in the copies, and a
// bench command changes the plant the step then works on.
TEST_F(BoardHostTest, StepsAsTheGlueDoesInProcess) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_EQ(bench("u2 50000"), "ok");
    EXPECT_EQ(bench("load r 2000"), "ok");
    // The firmware's tick as configured: the board's tick timing comes from here.
    guest_mcu().tick_reload = 2399;
    for (int i = 0; i < 500; ++i) {
        tick();
    }
    const McuModel out_of_core = guest_mcu();
    const int64_t u2 = stat("u2_mv");

    InProcess ref;
    ref.board.plant().set_output_voltage(50000 * 1e-3);
    ref.board.refresh();
    ref.board.bench().load = plant::Load{plant::LoadKind::Resistive, 2000 * 1e-3, {}};
    Mcu.tick_reload = 2399;
    for (int i = 0; i < 500; ++i) {
        ref.board.step();
    }
    EXPECT_EQ(std::memcmp(&out_of_core, &Mcu, sizeof(McuModel)), 0);
    EXPECT_EQ(u2, static_cast<int64_t>(ref.board.output().u2_v * 1000.0));
    // The gates stay off: the 2 ohm load has discharged the output.
    EXPECT_LT(u2, 45000);
    EXPECT_GT(u2, 0);
    EXPECT_EQ(host_.board()->steps(), 500u);
    EXPECT_EQ(stat("ticks"), 500);
    EXPECT_EQ(stat("clock_us"), 499 * 20);
}

TEST_F(BoardHostTest, BenchCommandsReachThePlant) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_EQ(bench("u2 48000"), "ok");
    EXPECT_NEAR(static_cast<double>(stat("u2_mv")), 48000.0, 1.0);
    EXPECT_EQ(bench("u1 3800"), "ok");
    EXPECT_EQ(bench("load i 7500"), "ok");
    EXPECT_EQ(bench("ambient -5"), "ok");
    const glue::Bench& b = host_.board()->bench();
    EXPECT_DOUBLE_EQ(b.u1_v, 380.0);
    EXPECT_EQ(b.load.kind, plant::LoadKind::ConstantCurrent);
    EXPECT_DOUBLE_EQ(b.load.value, 7.5);
    EXPECT_DOUBLE_EQ(b.ambient_c, -5.0);
    EXPECT_EQ(bench("load open"), "ok");
    EXPECT_EQ(host_.board()->bench().load.kind, plant::LoadKind::Open);
}

struct Rejected {
    const char* line;
    const char* answer;
};

TEST_F(BoardHostTest, MalformedCommandsChangeNothing) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    const Rejected cases[] = {
        {"", "error empty"},
        {"load r 0", "error unknown command"},
        {"load r -5", "error unknown command"},
        {"u1 12x", "error unknown command"},
        {"u2 99999999999", "error unknown command"},
        {"glitch 3", "error unknown command"},
        {"phase 16", "error unknown command"},
        {"stats now", "error unknown command"},
        {"table 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 x", "error table needs 16 numbers"},
    };
    for (const Rejected& r : cases) {
        EXPECT_EQ(bench(r.line), r.answer) << r.line;
    }
    EXPECT_DOUBLE_EQ(host_.board()->bench().u1_v, 400.0);
    EXPECT_DOUBLE_EQ(host_.board()->bench().load.value, 10.8);
    EXPECT_EQ(link().phase, 0u);
    EXPECT_EQ(at<McuFlash>(symbols().flash).page[0], 0u);
}

TEST_F(BoardHostTest, TableProgramsAGoodPage) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_EQ(bench("table 5400 0x10 -1 3 4 5 6 7 8 9 10 11 12 13 14 15"), "ok");
    const McuFlash& f = at<McuFlash>(symbols().flash);
    EXPECT_EQ(f.page[0], 5400u);
    EXPECT_EQ(f.page[1], 16u);
    EXPECT_EQ(f.page[2], 0xFFFFFFFFu);
    EXPECT_EQ(f.page[20], 0u);
    uint32_t sum = 0;
    for (int i = 0; i < 30; ++i) {
        sum += f.page[i];
    }
    EXPECT_EQ(f.page[30], sum);
    EXPECT_EQ(f.page[31], ~sum);
    EXPECT_EQ(f.page[PARAM_PAGE_WORDS - 1], 0xFFFFFFFFu);
}

TEST_F(BoardHostTest, PhaseAndGlitchGoToTheHooksAndTheModel) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_EQ(bench("phase 7"), "ok");
    EXPECT_EQ(link().phase, 8u);
    tick();
    EXPECT_EQ(bench("glitch 2"), "ok");
    tick();
    // The step put the plant's reading there first; the glitch overrides it.
    EXPECT_EQ(guest_mcu().adc_result[ADC_I22], 0xFFFu);
    EXPECT_EQ(stat("glitches"), 1);
}

// The observer, now outside the image, still finds what the firmware loses.
TEST_F(BoardHostTest, ObserverFindsALateAndALostTick) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    tick();
    tick(30);
    ++periods_; // the timer raised the tick while it was still pending
    tick(499);
    tick();
    EXPECT_EQ(stat("clock_lost"), 1);
    EXPECT_EQ(stat("max_entry_delay"), 499);
    EXPECT_EQ(stat("time_mismatches"), 0);
}

// The first tick places the timer's periods: when it came late, the later
// ones are measured from when the timer raised it, not from its entry.
TEST_F(BoardHostTest, ALateFirstTickPlacesThePeriodsByTheTimer) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    link().tick_since = 40;
    tick(40);
    tick(0);
    tick(470);
    tick(3);
    EXPECT_EQ(stat("clock_lost"), 0);
    EXPECT_EQ(stat("max_entry_delay"), 470);
    EXPECT_EQ(stat("clock_us"), (3 * kPeriod + 3) / 25);
}

TEST_F(BoardHostTest, ObserverFindsATimeBaseThatLostATick) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    for (int i = 0; i < 10; ++i) {
        tick(0, i != 6);
    }
    EXPECT_EQ(stat("time_mismatches"), 1);
    EXPECT_EQ(stat("first_mismatch"), 7);
    EXPECT_EQ(stat("clock_lost"), 0);
}

TEST_F(BoardHostTest, ObserverTellsALostFaultBitFromAReleasedOne) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    tick();
    // The tick sets FAULT_I12OC; the main loop drops it within the hold-off.
    link().tick_period = kPeriod;
    link().clock = 0xFFFFFFFFu - static_cast<uint32_t>(periods_++ * kPeriod);
    ASSERT_TRUE(post(emu::BoardOp::BeforeTick));
    ++rt_base();
    faults() |= FAULT_I12OC;
    ASSERT_TRUE(post(emu::BoardOp::AfterTick));
    faults() = 0;
    tick();
    EXPECT_EQ(stat("trips"), 1);
    EXPECT_EQ(stat("lost"), 1);
    // Once more, released after 40 steps of 50 ms.
    link().clock = 0xFFFFFFFFu - static_cast<uint32_t>(periods_++ * kPeriod);
    ASSERT_TRUE(post(emu::BoardOp::BeforeTick));
    ++rt_base();
    faults() |= FAULT_CAP;
    ASSERT_TRUE(post(emu::BoardOp::AfterTick));
    at<uint32_t>(symbols().rt_s05) += 40; // (the time base jumps: a mismatch, not checked here)
    faults() = 0;
    link().clock = 0xFFFFFFFFu - static_cast<uint32_t>(periods_++ * kPeriod);
    ASSERT_TRUE(post(emu::BoardOp::BeforeTick));
    EXPECT_EQ(stat("trips"), 2);
    EXPECT_EQ(stat("releases"), 1);
    EXPECT_EQ(stat("lost"), 1);
}

// Statistics and plant belong to the board: a system reset of the firmware
// (a second start) keeps them.
TEST_F(BoardHostTest, AResetKeepsPlantAndStatistics) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_EQ(bench("u2 30000"), "ok");
    for (int i = 0; i < 5; ++i) {
        tick();
    }
    guest_mcu() = McuModel{}; // the reset handler's work
    rt_base() = 0;
    periods_ = 0;
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_EQ(guest_mcu().adc_pins_driven, 1u);
    EXPECT_EQ(stat("boots"), 2);
    EXPECT_EQ(stat("ticks"), 5);
    EXPECT_NEAR(static_cast<double>(stat("u2_mv")), 30000.0, 100.0);
    tick();
    EXPECT_EQ(stat("time_mismatches"), 0);
    EXPECT_EQ(stat("clock_us"), 0);
}

// The core may reach the watched instruction again without a new request
// (an instruction re-run by the emulator): nothing happens twice.
TEST_F(BoardHostTest, ARequestIsCarriedOutOnce) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    ASSERT_TRUE(post(emu::BoardOp::AfterTick));
    std::string error;
    EXPECT_TRUE(host_.serve(error));
    EXPECT_TRUE(host_.serve(error));
    EXPECT_EQ(host_.board()->steps(), 1u);
}

TEST_F(BoardHostTest, AnUnknownRequestIsRefused) {
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    EXPECT_FALSE(post(emu::BoardOp::Count));
    EXPECT_EQ(link().status, static_cast<uint32_t>(emu::LinkStatus::BadOp));
    EXPECT_FALSE(post(emu::BoardOp::None));
    EXPECT_EQ(link().status, static_cast<uint32_t>(emu::LinkStatus::BadOp));
    // The next good request is carried out.
    EXPECT_TRUE(post(emu::BoardOp::AfterTick));
    EXPECT_EQ(link().status, 0u);
}

TEST_F(BoardHostTest, NothingBeforeTheStart) {
    EXPECT_FALSE(post(emu::BoardOp::AfterTick));
    EXPECT_EQ(link().status, static_cast<uint32_t>(emu::LinkStatus::NoBoot));
    EXPECT_EQ(host_.board(), nullptr);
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
    ASSERT_TRUE(post(emu::BoardOp::Boot));
    guest_mcu().tick_reload = 2399;
    const McuModel before = guest_mcu();
    GetParam().spoil(link());
    EXPECT_FALSE(post(emu::BoardOp::AfterTick));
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
        Refusal{"outside", [](emu::BoardLink& l) { l.mcu_address = kRamBase + kRamSize - 4; },
                emu::LinkStatus::BadAddress},
        Refusal{"below", [](emu::BoardLink& l) { l.mcu_address = 0x20001000u; },
                emu::LinkStatus::BadAddress}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

TEST(BoardHostPlacement, VariablesOutsideTheSharedRamAreRefused) {
    std::vector<uint64_t> ram(kRamSize / 8);
    emu::ImageSymbols s = symbols();
    s.fault_register = 0x20000100u;
    emu::BoardHost host(reinterpret_cast<unsigned char*>(ram.data()), kRamBase, kRamSize, s);
    std::string error;
    EXPECT_FALSE(host.serve(error));
    EXPECT_NE(error.find("outside"), std::string::npos);
}

// The images as built: the emulated converter's keeps the link, the model
// and the variables the observer reads in the emulator's shared RAM at
// 0x21000000, with the sizes of this build; the converter's own image keeps
// its RAM at 0x20000000.
TEST(BoardImages, TheEmulatedImageHasItsLinkInTheSharedRam) {
    std::map<std::string, emu::ElfSymbol> syms;
    std::string error;
    ASSERT_TRUE(emu::read_elf_symbols(KORVEL_EMU_IMAGE, syms, error)) << error;
    for (const char* name :
         {"Emu_BoardLink", "Emu_BoardCall", "Emu_Marker", "Mcu", "McuFlashMemory", "RT_base",
          "RT_s05", "RT_30min", "Fault_register", "RTs05_I12error", "RTs05_I22error"}) {
        ASSERT_EQ(syms.count(name), 1u) << name;
    }
    EXPECT_EQ(syms.at("Mcu").size, sizeof(McuModel));
    EXPECT_EQ(syms.at("McuFlashMemory").size, sizeof(McuFlash));
    EXPECT_EQ(syms.at("Emu_BoardLink").size, sizeof(emu::BoardLink));
    for (const char* name :
         {"Emu_BoardLink", "Mcu", "McuFlashMemory", "RT_base", "Fault_register"}) {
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
