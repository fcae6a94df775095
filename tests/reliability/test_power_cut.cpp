// Power cuts during a save. The converter holds an old table in a
// file-backed flash page, gets new settings over the link and the save
// command, and loses its supply at one point of the save: after any main-loop
// pass from the command to the restart, or inside the page programming with
// only its first words written. The following starts (the file read back, a
// power-on) must bring the old table, the new table, or the factory defaults
// with STAT_MEMFAULT, and never accept a mixed table as good. Pages that the
// erase-then-program driver cannot leave but a failing chip might (a torn
// word, a half-done erase, old and new words mixed) are loaded too.
//
// The test prints how many cut points keep and lose the settings;
// docs/reliability.md shows the figures.
#include "settings_snapshot.h"

#include "Korvel_com.h"
#include "Korvel_protocol.h"
#include "Korvel_state.h"
#include "hw/Korvel_hw.h"
#include "hw/host/Korvel_host.h"
#include "hw/model/Korvel_mcu_model.h"
#include "runner/Korvel_scenario.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace reliability {
namespace {

using PageWords = std::array<uint32_t, PARAM_PAGE_WORDS>;

// A good page of words 0 to 15 with every other word non-zero (the reserved
// words 16 to 29 and the words 32 to 63), so that a save that leaves a
// reserved word out of the sum or does not keep it loses the table.
PageWords good_page(const std::array<int32_t, 16>& w) {
    uint32_t words[16];
    for (size_t i = 0; i < 16; ++i) {
        words[i] = static_cast<uint32_t>(w[i]);
    }
    return sim::full_page(words);
}

// The old table: every word differs from the defaults and from the new one
// (the capacitance code 0 is the one zero: 1 is the default, 2 the new one).
const PageWords kOld = good_page(
    {11111111, 10, -20, 30, -40, 50, -60, 5200, 6000, 800, 4500, 1100, 60, 90, 0x0010, 0});

enum class Loaded { Old, New, Defaults, Mixed };
const char* name(Loaded l) {
    switch (l) {
    case Loaded::Old:
        return "old table";
    case Loaded::New:
        return "new table";
    case Loaded::Defaults:
        return "defaults + STAT_MEMFAULT";
    default:
        return "MIXED";
    }
}

class PowerCutTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        path_ = (std::filesystem::temp_directory_path() /
                 ("korvel_power_cut_" + std::to_string(::getpid()) + ".bin"))
                    .string();
    }
    static void TearDownTestSuite() { std::filesystem::remove(path_); }

    void SetUp() override {
        monitor_ = Hw_SerialMonitorMode();
        Host_SetMonitorMode(false);
        Host_SetPreemptHook(nullptr, nullptr);
        // The three references, each from a real start.
        start_with(kOld);
        old_ = Settings::now();
        ASSERT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED);
        PageWords erased;
        erased.fill(0xFFFFFFFFu);
        start_with(erased);
        defaults_ = Settings::now();
        ASSERT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED | STAT_MEMFAULT);
        // The new table: a save that nothing cuts.
        const Cut none{};
        ASSERT_TRUE(save(none));
        power_cut();
        new_ = Settings::now();
        ASSERT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED);
        ASSERT_FALSE(new_ == old_);
        for (size_t i = 0; i < PARAM_PAGE_WORDS; ++i) {
            new_page_[i] = McuFlashMemory.page[i];
        }
    }
    void TearDown() override {
        Host_FlashCutNextProgram(-1);
        Host_FlashDetachFile();
        Host_SetMonitorMode(monitor_ != 0u);
    }

    // Writes the page into the file and powers the converter up on it; the
    // loader's two passes run.
    void start_with(const PageWords& page) {
        Host_FlashDetachFile();
        if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
            for (const uint32_t w : page) {
                const unsigned char b[4] = {
                    static_cast<unsigned char>(w), static_cast<unsigned char>(w >> 8),
                    static_cast<unsigned char>(w >> 16), static_cast<unsigned char>(w >> 24)};
                std::fwrite(b, 1, 4, f);
            }
            std::fclose(f);
        }
        power_cut();
    }

    // The supply fails and comes back: the simulator process reads its page
    // file again and the firmware starts from power-on.
    void power_cut() {
        Host_FlashDetachFile();
        char err[512];
        ASSERT_TRUE(Host_FlashAttachFile(path_.c_str(), err, sizeof err)) << err;
        Host_PowerOn();
        uint8_t sink[64];
        while (Host_SerialTakeSent(sink, sizeof sink) != 0u) {
        }
        Host_Pass();
        Host_Pass();
    }

    static void request(const ScFrame& f) {
        for (const uint8_t b : f.b) {
            Host_SerialReceive(b);
        }
        Host_Pass();
        Host_SerialDrain();
        uint8_t buf[64];
        const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
        const ScFrame ack = Sc_MakeAck(true);
        EXPECT_TRUE(n == SC_FRAME_LEN && std::equal(buf, buf + n, ack.b)) << "not accepted";
    }

    // Where the supply fails: after `passes` main-loop passes counted from
    // the one that took the save command (0: right after it), or, with
    // `words` >= 0, after the pass whose page programming wrote only that
    // many words. Neither: the save runs to its restart.
    struct Cut {
        int passes = -1;
        int words = -1;
    };

    // From the old table, new settings over the link and the save command,
    // up to the cut. Returns true when the save ran to its own restart.
    bool save(const Cut& cut) {
        start_with(kOld);
        request(Sc_Make(SC_SETPOINTS, 5000, 6100, 2));
        request(Sc_Make(SC_LIMITS, STAT_LLC1EN | STAT_LLC2EN | STAT_FLATCHED, 700, 4000));
        request(Sc_Make(SC_SERIAL, Sc_SerialHigh(22222222), Sc_SerialLow(22222222), 0));
        request(Sc_Make(SC_DEADTIME, 1000, 50, static_cast<uint16_t>(-80)));
        Host_FlashCutNextProgram(cut.words);
        const uint32_t programs = McuFlashMemory.programs;
        request(Sc_MakeCode(SC_SAVE));
        if (cut.passes == 0) {
            return false;
        }
        // One 50 ms step per pass, as in the converter's main loop.
        for (int pass = 1; pass < 100; ++pass) {
            for (int t = 0; t < 2500; ++t) {
                Host_Tick();
            }
            if (Host_Pass()) {
                return true;
            }
            if (pass == cut.passes || (cut.words >= 0 && McuFlashMemory.programs != programs)) {
                return false;
            }
        }
        ADD_FAILURE() << "no restart after the save";
        return false;
    }

    // What the start after a cut loaded. A good table must be one of the
    // two whole tables; anything else must be the defaults with the fault.
    Loaded loaded() const {
        if ((Status_register & STAT_LOADED) == 0) {
            return Loaded::Mixed;
        }
        const Settings s = Settings::now();
        if ((Status_register & STAT_MEMFAULT) == 0) {
            return s == old_ ? Loaded::Old : (s == new_ ? Loaded::New : Loaded::Mixed);
        }
        return s == defaults_ ? Loaded::Defaults : Loaded::Mixed;
    }

    // Cuts, restarts twice (every following start must agree) and tells.
    Loaded cut_and_start(const Cut& cut) {
        const bool completed = save(cut);
        EXPECT_FALSE(completed) << "the cut came after the restart";
        power_cut();
        const Loaded first = loaded();
        power_cut();
        EXPECT_EQ(loaded(), first) << "a second start loaded something else";
        return first;
    }

    // Loads a page the driver cannot leave, straight from the flash model.
    Loaded start_on(const PageWords& page) {
        start_with(page);
        return loaded();
    }

    static std::string path_;
    uint32_t monitor_ = 0;
    Settings old_, new_, defaults_;
    PageWords new_page_{};
};

std::string PowerCutTest::path_;

void print_counts(const char* what, const std::map<Loaded, int>& counts) {
    int total = 0;
    for (const auto& [l, n] : counts) {
        total += n;
    }
    std::printf("%s: %d points;", what, total);
    for (const auto& [l, n] : counts) {
        std::printf("  %s %d", name(l), n);
    }
    std::printf("\n");
}

// A cut after every pass from the save command to the restart: before the
// erase the old table comes back, after the program the new one.
TEST_F(PowerCutTest, EveryPassOfTheSaveKeepsTheOldOrTheNewTable) {
    std::map<Loaded, int> counts;
    int passes = 0;
    for (int cut = 0;; ++cut) {
        SCOPED_TRACE(::testing::Message() << "cut after pass " << cut);
        // The pass that writes the page, to know which side of it each cut is.
        const uint32_t programs = McuFlashMemory.programs;
        if (save(Cut{cut, -1})) {
            passes = cut;
            break;
        }
        const bool written = McuFlashMemory.programs != programs;
        power_cut();
        const Loaded first = loaded();
        power_cut();
        EXPECT_EQ(loaded(), first);
        EXPECT_EQ(first, written ? Loaded::New : Loaded::Old) << name(first);
        ++counts[first];
        ASSERT_LT(cut, 40);
    }
    // The save command's pass also packs (the saver runs after the handler in
    // a pass), the next one erases and programs, and the restart comes 21
    // steps after that: 22 passes before the restart, 22 cut points.
    EXPECT_EQ(passes, 22);
    print_counts("cut after a pass of the save", counts);
}

// A cut inside the page programming, after 0 (the erase alone) to 64 words:
// with any of the checked words 0 to 31 still erased the page is bad and the
// defaults come with STAT_MEMFAULT; with all of them written, the new table,
// whatever the reserved words 32 to 63 hold.
TEST_F(PowerCutTest, AHalfWrittenPageIsNeverAcceptedAsAMixedTable) {
    std::map<Loaded, int> counts;
    for (int words = 0; words <= PARAM_PAGE_WORDS; ++words) {
        SCOPED_TRACE(::testing::Message() << words << " words programmed");
        const Loaded l = cut_and_start(Cut{-1, words});
        EXPECT_NE(l, Loaded::Mixed);
        EXPECT_EQ(l, words < 32 ? Loaded::Defaults : Loaded::New) << name(l);
        // The page holds exactly the words written and erased flash after them.
        for (int i = 0; i < PARAM_PAGE_WORDS; ++i) {
            const uint32_t want = i < words ? new_page_[static_cast<size_t>(i)] : 0xFFFFFFFFu;
            ASSERT_EQ(McuFlashMemory.page[i], want) << "word " << i;
        }
        ++counts[l];
    }
    print_counts("cut inside the page programming (0 to 64 words written)", counts);
}

// Pages a failing chip might leave although the driver erases before it
// programs: a word of the checked area torn (half its bits programmed), a
// sector erase cut short (the first words erased, the others old), and old
// and new words mixed as a rewrite in place would leave them. None may load
// as a table it is not.
TEST_F(PowerCutTest, TornErasedAndMixedPagesLoadWholeTablesOrDefaults) {
    std::map<Loaded, int> counts;
    const PageWords erased = [] {
        PageWords p;
        p.fill(0xFFFFFFFFu);
        return p;
    }();
    for (int k = 0; k < 32; ++k) {
        SCOPED_TRACE(::testing::Message() << "torn word " << k);
        PageWords p = erased;
        for (int i = 0; i < k; ++i) {
            p[static_cast<size_t>(i)] = new_page_[static_cast<size_t>(i)];
        }
        // Programming clears bits: the low half of the word got there.
        p[static_cast<size_t>(k)] = new_page_[static_cast<size_t>(k)] | 0xFFFF0000u;
        const Loaded l = start_on(p);
        EXPECT_EQ(l, Loaded::Defaults) << name(l);
        ++counts[l];
    }
    for (int k = 1; k < PARAM_PAGE_WORDS; ++k) {
        SCOPED_TRACE(::testing::Message() << "erase cut after " << k << " words");
        PageWords p = kOld;
        for (int i = 0; i < k; ++i) {
            p[static_cast<size_t>(i)] = 0xFFFFFFFFu;
        }
        const Loaded l = start_on(p);
        EXPECT_EQ(l, Loaded::Defaults) << name(l);
        ++counts[l];
    }
    for (int k = 1; k < PARAM_PAGE_WORDS; ++k) {
        SCOPED_TRACE(::testing::Message() << "new words 0.." << k - 1 << ", old after");
        PageWords p = kOld;
        for (int i = 0; i < k; ++i) {
            p[static_cast<size_t>(i)] = new_page_[static_cast<size_t>(i)];
        }
        const Loaded l = start_on(p);
        EXPECT_NE(l, Loaded::Mixed);
        EXPECT_EQ(l, k < 32 ? Loaded::Defaults : Loaded::New) << name(l);
        ++counts[l];
    }
    print_counts("torn, half-erased and mixed pages", counts);
}

} // namespace
} // namespace reliability
