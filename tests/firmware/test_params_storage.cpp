// Parameter table and flash storage: loading and checking the page, clamps,
// defaults, packing, and the save sequence through a restart.
#include "Korvel_com.h"
#include "Korvel_critical.h"
#include "Korvel_init.h"
#include "Korvel_protocol.h"
#include "fw_fixture.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Page = std::array<uint32_t, PARAM_PAGE_WORDS>;

// Fixture for the parameter tests. The serial monitor mode and an attached flash file outlive a
// single firmware reset, so it records the mode, runs each test with monitor mode off, and puts
// both back afterwards.
class ParamsTest : public FirmwareTest {
  protected:
    void SetUp() override {
        FirmwareTest::SetUp();
        monitor_ = Hw_SerialMonitorMode();
        Host_SetMonitorMode(false);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when an ASSERT ends the test early, so a file attached by
        // a test that stopped halfway does not stay behind the flash page of the next one.
        Host_FlashDetachFile();
        Host_SetMonitorMode(monitor_ != 0u);
        FirmwareTest::TearDown();
    }
    uint32_t monitor_ = 0;
};

// Turns a signed value into the bit pattern a flash word holds. The conversion is modulo 2^32, so
// -5 becomes 0xFFFFFFFB and negative offsets compare equal to the stored words.
uint32_t u(int32_t v) {
    return static_cast<uint32_t>(v);
}

// The example table: stage 1 enabled, factory values otherwise.
Page example_page() {
    Page p{};
    const int32_t words[16] = {0,    0,   0,    0,    0,  0,   0,      5400,
                               6200, 900, 5000, 1200, 62, 100, 0x0010, 1};
    for (int i = 0; i < 16; ++i) {
        p[static_cast<size_t>(i)] = u(words[i]);
    }
    // Both check words are literals, not computed, so that the loader is also held to a fixed
    // result: 5400 + 6200 + 900 + 5000 + 1200 + 62 + 100 + 16 + 1 = 18879, which is 0x49BF, and
    // its complement is 0xFFFFB640.
    p[30] = 18879;
    p[31] = 0xFFFFB640u;
    return p;
}

// Sum and complement made right for whatever the words hold.
Page summed(Page p) {
    // Only words 0 to 29 are added, in unsigned arithmetic that wraps modulo 2^32. Words 30 and 31
    // are overwritten, so the old check words do not matter, and words from 32 on are left out of
    // the sum.
    uint32_t s = 0;
    for (size_t i = 0; i < 30; ++i) {
        s += p[i];
    }
    p[30] = s;
    p[31] = ~s;
    return p;
}

// Writes the simulated flash words directly, without the firmware's erase and program step, so a
// test can set up any page, good or bad.
void store(const Page& p) {
    for (size_t i = 0; i < p.size(); ++i) {
        McuFlashMemory.page[i] = p[i];
    }
}

// Returns a copy, so a test can hold a snapshot of the page while the firmware goes on to change
// the flash.
Page flash() {
    Page p{};
    for (size_t i = 0; i < p.size(); ++i) {
        p[i] = McuFlashMemory.page[i];
    }
    return p;
}

// Loading takes two calls: the first reads the page into Params and checks it, the second applies
// either the stored values or the defaults.
void load() {
    Parameter_Loading();
    Parameter_Loading();
}

// Working values that differ from the table and from the defaults.
void scramble() {
    // Each value here differs from the factory one, so a variable that the loader fails to write
    // shows up as a mismatch. The odd 11 and 13 mark the derived values, which the defaults path
    // must leave as they are.
    SerialNumber = 77;
    Offset_U1 = Offset_U2 = Offset_I11 = Offset_I12 = Offset_I21 = Offset_I22 = 33;
    U2_reqCom = 4500;
    U2_maximal = 4500;
    I1_fuse = 300;
    I2_fuseFast = 3000;
    I2_fuseSlow = I2_limitH = I2_limitL = 11;
    AutoDeadTime_Co = AutoDeadTime_Lm = AutoDeadTime_offset = 9;
    AutoDeadTime_gain = 13;
    Output_cap = 2;
}

// Covers only the values held in the table. I2_fuseSlow, I2_limitH, I2_limitL and
// AutoDeadTime_gain are left out because their result depends on the path: a good page recomputes
// them, the defaults do not.
void expect_defaults(const char* what) {
    EXPECT_EQ(SerialNumber, 0) << what;
    for (const int32_t o : {Offset_U1, Offset_U2, Offset_I11, Offset_I12, Offset_I21, Offset_I22}) {
        EXPECT_EQ(o, 0) << what;
    }
    EXPECT_EQ(U2_reqCom, 5400) << what;
    EXPECT_EQ(U2_maximal, 6200) << what;
    EXPECT_EQ(I1_fuse, 900) << what;
    EXPECT_EQ(I2_fuseFast, 5000) << what;
    EXPECT_EQ(AutoDeadTime_Co, 1200) << what;
    EXPECT_EQ(AutoDeadTime_Lm, 62) << what;
    EXPECT_EQ(AutoDeadTime_offset, 100) << what;
    EXPECT_EQ(Output_cap, 1) << what;
}

TEST_F(ParamsTest, ExamplePageIsGoodAndAppliedOnTheSecondCall) {
    store(example_page());
    scramble();
    Parameter_Loading();
    // The step counter carries the verdict from the first call to the second. Step 5 means the
    // page passed its check, and the second call applies it and returns the counter to 0.
    EXPECT_EQ(EEPROMLoadingCount, 5) << "read and found good";
    EXPECT_EQ(Status_register, 0) << "nothing applied yet";
    for (size_t i = 0; i < PARAMS_WORDS; ++i) {
        EXPECT_EQ(u(Params[i]), example_page()[i]) << "word " << i;
    }
    EXPECT_EQ(TestCheckSum(Params, 32), 1);
    Parameter_Loading();
    EXPECT_EQ(EEPROMLoadingCount, 0);
    // The stored settings word 0x0010 with the loaded flag 0x4000 added.
    EXPECT_EQ(Status_register, 0x4010);
    expect_defaults("example page");
    // The slower limits are not stored but follow from I2_fuseFast: 5000 - 1500 = 3500 for
    // I2_fuseSlow and I2_limitH, and 5000 - 2000 = 3000 for I2_limitL.
    EXPECT_EQ(I2_fuseSlow, 3500);
    EXPECT_EQ(I2_limitH, 3500);
    EXPECT_EQ(I2_limitL, 3000);
    EXPECT_EQ(AutoDeadTime_gain, 2077248);
}

TEST_F(ParamsTest, ABadPageBringsTheDefaultsAndTheMemoryFault) {
    // An all-zero page fails although its sum of 0 matches word 30, because word 31 would have to
    // be 0xFFFFFFFF. An erased page fails because thirty words of 0xFFFFFFFF add up to 0xFFFFFFE2,
    // not to 0xFFFFFFFF.
    const struct {
        const char* what;
        std::function<void(Page&)> damage;
        bool good;
    } cases[] = {
        {"complement 0", [](Page& p) { p[31] = 0; }, false},
        {"sum one off", [](Page& p) { p[30] += 1; }, false},
        {"erased", [](Page& p) { p.fill(0xFFFFFFFFu); }, false},
        {"all zero", [](Page& p) { p.fill(0); }, false},
        {"reserved word 29 changed", [](Page& p) { p[29] = 1; }, false},
        {"reserved word 16 changed, sum fixed",
         [](Page& p) {
             // Reserved words count in the sum but their contents are not judged, so a changed
             // word 16 with a matching sum is still a good page.
             p[16] = 123;
             p = summed(p);
         },
         true},
        {"word 63 outside the sum", [](Page& p) { p[63] = 0xDEADBEEF; }, true},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Page page = example_page();
        c.damage(page);
        store(page);
        scramble();
        load();
        if (c.good) {
            EXPECT_EQ(Status_register, 0x4010) << c.what;
            EXPECT_EQ(AutoDeadTime_gain, 2077248) << c.what;
        } else {
            EXPECT_EQ(Status_register, STAT_LOADED | STAT_MEMFAULT) << c.what;
            expect_defaults(c.what);
            // The defaults leave the derived values alone.
            EXPECT_EQ(I2_fuseSlow, 11) << c.what;
            EXPECT_EQ(I2_limitL, 11) << c.what;
            EXPECT_EQ(AutoDeadTime_gain, 13) << c.what;
        }
    }
    // A bad reload clears the settings and adds the two flags; other bits stay.
    Host_ResetQuiet();
    store(Page{});
    // Neither STAT_LOADED nor STAT_MEMFAULT is set here, which is what lets the loader run again.
    // The settings bits are set so that their clearing can be seen.
    Status_register = STAT_AFTST | STAT_COM | STAT_USER_MASK;
    load();
    EXPECT_EQ(Status_register, STAT_AFTST | STAT_COM | STAT_LOADED | STAT_MEMFAULT);
}

TEST_F(ParamsTest, StoredValuesAreClampedOnLoad) {
    // Each row changes one word of the example page and names the variable to look at afterwards.
    // The rows for word 10 show that the derived limits use the clamped value: a stored 2000 is
    // raised to 2500 first, giving 2500 - 1500 = 1000 and 2500 - 2000 = 500.
    const struct {
        int word;
        int32_t stored;
        int32_t* var;
        int32_t loaded;
    } cases[] = {
        {0, -5, &SerialNumber, 0},
        {0, 100000000, &SerialNumber, 99999999},
        {0, 99999999, &SerialNumber, 99999999},
        {1, 151, &Offset_U1, 150},
        {1, -151, &Offset_U1, -150},
        {2, 401, &Offset_U2, 400},
        {3, -201, &Offset_I11, -200},
        {4, 500, &Offset_I12, 400},
        {5, 201, &Offset_I21, 200},
        {6, -1000, &Offset_I22, -400},
        {7, 0, &U2_reqCom, 4400},
        {7, 9000, &U2_reqCom, 5800},
        {8, 4000, &U2_maximal, 4400},
        {8, 7000, &U2_maximal, 6200},
        {9, 50, &I1_fuse, 225},
        {9, 1000, &I1_fuse, 900},
        {10, 2000, &I2_fuseFast, 2500},
        {10, 2000, &I2_fuseSlow, 1000},
        {10, 2000, &I2_limitH, 1000},
        {10, 2000, &I2_limitL, 500},
        {10, 9000, &I2_fuseSlow, 3500},
        {10, 4200, &I2_limitL, 2200},
        // The dead-time model is held to what its service fields can carry.
        {11, -1, &AutoDeadTime_Co, 0},
        {12, 70000, &AutoDeadTime_Lm, 65535},
        {13, -40000, &AutoDeadTime_offset, -32768},
        {13, -100, &AutoDeadTime_offset, -100},
        {12, 70000, &AutoDeadTime_gain, DeadTime_gain(1200, 65535)},
        // The capacitance keeps its two low bits; code 3 names no capacitance
        // and falls back to the factory 6 mF.
        {15, 7, &Output_cap, 1},
        {15, 3, &Output_cap, 1},
        {15, 6, &Output_cap, 2},
        {15, 0x100, &Output_cap, 0},
        {14, -1, &Status_register, STAT_USER_MASK | STAT_LOADED},
    };
    for (const auto& c : cases) {
        Host_ResetQuiet();
        Page page = example_page();
        page[static_cast<size_t>(c.word)] = u(c.stored);
        // The sum must be made right again after the change. Otherwise the page would be rejected
        // and the row would see defaults instead of a clamped value.
        store(summed(page));
        load();
        EXPECT_EQ(Status_register & STAT_MEMFAULT, 0) << "word " << c.word;
        EXPECT_EQ(*c.var, c.loaded) << "word " << c.word << " = " << c.stored;
    }
    EXPECT_EQ(DeadTime_gain(1200, 65535), INT32_MAX) << "saturated, not undefined";
}

TEST_F(ParamsTest, LoaderIsIdleOnceLoaded) {
    store(example_page());
    for (const int32_t flags : {STAT_LOADED, STAT_MEMFAULT, STAT_LOADED | STAT_MEMFAULT}) {
        Host_RestoreFirmwareState();
        Status_register = flags;
        size_t n = 0;
        const unsigned char* p = Host_FirmwareState(&n);
        // A copy is needed because the pointer refers to the live state. Comparing all of its
        // bytes catches a write to any variable, not just to the parameters.
        const std::vector<unsigned char> before(p, p + n);
        Parameter_Loading();
        p = Host_FirmwareState(&n);
        EXPECT_EQ(std::vector<unsigned char>(p, p + n), before) << flags;
    }
    // An unknown step is abandoned.
    Status_register = STAT_LOADED;
    EEPROMLoadingCount = 3;
    Parameter_Loading();
    EXPECT_EQ(EEPROMLoadingCount, 0);
    EXPECT_EQ(Status_register, STAT_LOADED);
}

// Clearing both flags reads the stored table again. Only the settings bits
// come from the table: the state bits of a running system stay.
TEST_F(ParamsTest, ReloadBringsBackTheStoredValuesAndKeepsTheStateBits) {
    store(example_page());
    load();
    const int32_t state = STAT_AFTST | STAT_STB | STAT_COM | STAT_FANON;
    // These two settings are not in the stored word, so they must be gone after the reload: the
    // table replaces the whole settings field and does not merely add bits to it.
    Status_register |= state | STAT_LLC2EN | STAT_AUTOSR;
    U2_reqCom = 5000;
    Offset_U2 = 12;
    Reg_Update(Status_register, STAT_LOADED | STAT_MEMFAULT, 0); // the reload command
    load();
    EXPECT_EQ(Status_register, state | STAT_LLC1EN | STAT_LOADED);
    EXPECT_EQ(U2_reqCom, 5400);
    EXPECT_EQ(Offset_U2, 0);
}

TEST_F(ParamsTest, DefaultsClearTheSettingsButNotTheDerivedValues) {
    scramble();
    I2_fuseSlow = 2000;
    Status_register = STAT_AFTST | STAT_STB | STAT_COM | STAT_LOADED | STAT_USER_MASK;
    DefaultParams();
    expect_defaults("DefaultParams");
    EXPECT_EQ(I2_fuseSlow, 2000);
    EXPECT_EQ(I2_limitH, 11);
    EXPECT_EQ(I2_limitL, 11);
    EXPECT_EQ(AutoDeadTime_gain, 13);
    // The two load flags belong to the loader. DefaultParams neither clears STAT_LOADED nor adds
    // STAT_MEMFAULT, it only removes the settings bits.
    EXPECT_EQ(Status_register, STAT_AFTST | STAT_STB | STAT_COM | STAT_LOADED);
}

TEST_F(ParamsTest, PackedTableCarriesTheWorkingValuesAndASum) {
    // The example's values give the example's sum.
    store(Page{});
    load(); // bad: defaults, image all zero
    // STAT_LLC1EN supplies the example's word 14, 0x0010, since the defaults cleared it.
    // STAT_AFTST is added along with the load flags already present to show that state bits are
    // masked out when packing.
    Reg_Update(Status_register, 0, STAT_LLC1EN | STAT_AFTST);
    MakeParamTab();
    for (size_t i = 0; i < 32; ++i) {
        EXPECT_EQ(u(Params[i]), example_page()[i]) << "word " << i;
    }

    // Words beyond 15 keep what the image holds and enter the sum up to 29.
    for (int i = 16; i < PARAMS_WORDS; ++i) {
        Params[i] = 1000 + i;
    }
    SerialNumber = 12345678;
    Offset_I12 = -17;
    AutoDeadTime_offset = -80;
    // A mix of state, fault and settings bits, of which only STAT_SR2EN and STAT_FLATCHED may
    // reach word 14. A stored state bit would otherwise come back at the next start.
    Status_register = STAT_AFTST | STAT_RUNNING | STAT_SR2EN | STAT_FLATCHED | STAT_MEMFAULT;
    MakeParamTab();
    EXPECT_EQ(Params[0], 12345678);
    EXPECT_EQ(Params[4], -17);
    EXPECT_EQ(Params[13], -80);
    EXPECT_EQ(Params[14], STAT_SR2EN | STAT_FLATCHED);
    for (int i = 16; i < PARAMS_WORDS; ++i) {
        if (i != 30 && i != 31) {
            EXPECT_EQ(Params[i], 1000 + i) << "word " << i;
        }
    }
    EXPECT_EQ(TestCheckSum(Params, 32), 1);
}

// The last two of the n words must be the sum of those before them and its complement. For {5, 5,
// ~5} with n = 3 the sum of the first word is 5, which matches. With n = 2 nothing precedes the
// pair, so the sum is 0 and not 5. A length below 2 has no room for the pair and gives 0.
TEST_F(ParamsTest, CheckSumTestsTheSumAndItsComplement) {
    const struct {
        std::vector<uint32_t> words;
        int32_t n;
        int32_t result;
    } cases[] = {
        {{0, 0xFFFFFFFFu}, 2, 1}, {{0, 0}, 2, 0},
        {{5, 5, ~5u}, 3, 1},      {{5, 5, ~5u}, 2, 0},
        {{5, 5, 5}, 3, 0},        {{0xFFFFFFFFu, 2, 1, ~1u}, 4, 1}, // the sum wraps modulo 2^32
        {{0, 0xFFFFFFFFu}, 1, 0}, {{0, 0xFFFFFFFFu}, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<int32_t> table;
        for (const uint32_t w : c.words) {
            table.push_back(static_cast<int32_t>(w));
        }
        EXPECT_EQ(TestCheckSum(table.data(), c.n), c.result) << c.n;
    }
}

TEST_F(ParamsTest, SavingPacksWritesAndRestartsOneSecondLater) {
    store(example_page());
    load();
    U2_reqCom = 5000;
    RT_s05 = 300;
    // Saving is a sequence of one step per call, started by setting the counter to 1: step 1 packs
    // the table, step 2 erases and programs the page and sets the deadline, step 3 waits and then
    // requests the restart.
    EEPROMSavingCount = 1;
    Parameter_Saving();
    EXPECT_EQ(EEPROMSavingCount, 2);
    EXPECT_EQ(Params[7], 5000) << "packed";
    EXPECT_EQ(flash()[7], 5400u) << "not yet written";

    // The log is switched on only now, so it holds just the calls of the write step, and their
    // order can be checked: the erase must come before the program, or it would wipe the new page.
    McuLog.enabled = 1;
    Parameter_Saving();
    EXPECT_EQ(EEPROMSavingCount, 3);
    ASSERT_EQ(McuLog.count, 2u);
    EXPECT_EQ(McuLog.calls[0].op, OP_FlashErase);
    EXPECT_EQ(u(McuLog.calls[0].a), PARAM_PAGE_ADDRESS);
    EXPECT_EQ(McuLog.calls[1].op, OP_FlashProgram);
    EXPECT_EQ(u(McuLog.calls[1].a), PARAM_PAGE_ADDRESS);
    for (size_t i = 0; i < PARAMS_WORDS; ++i) {
        EXPECT_EQ(flash()[i], u(Params[i])) << "word " << i;
    }
    // RT_s05 counts steps of 50 ms, so 300 + 20 puts the deadline one second ahead. The comparison
    // is strict: 320 still waits and 321 restarts.
    EXPECT_EQ(RTs05_MemReset, 320u);

    const uint32_t resets = Host_ResetRequests();
    RT_s05 = 320;
    Parameter_Saving();
    EXPECT_EQ(Host_ResetRequests(), resets) << "deadline not yet passed";
    RT_s05 = 321;
    Parameter_Saving();
    EXPECT_EQ(Host_ResetRequests(), resets + 1);

    // A counter value with no step of its own is dropped to 0, and at 0 further calls do nothing.
    EEPROMSavingCount = 7;
    Parameter_Saving();
    EXPECT_EQ(EEPROMSavingCount, 0);
    Parameter_Saving();
    EXPECT_EQ(EEPROMSavingCount, 0);
}

// After a bad load the image still holds the bad page; a save writes the
// working values and a sum that makes the page good, keeping the rest.
TEST_F(ParamsTest, SaveAfterABadLoadKeepsTheReservedWords) {
    Page junk{};
    for (size_t i = 0; i < junk.size(); ++i) {
        // Each word repeats its index in all four bytes, so a word that is moved or lost is
        // noticed. The page is bad because word 30 is not the sum of the words before it.
        junk[i] = 0x01010101u * static_cast<uint32_t>(i);
    }
    store(junk);
    load();
    ASSERT_NE(Status_register & STAT_MEMFAULT, 0);
    EEPROMSavingCount = 1;
    // Two calls only, to pack and to write. A third would merely wait for the restart, which the
    // quiet reset below stands in for.
    Parameter_Saving();
    Parameter_Saving();
    const Page page = flash();
    for (size_t i = 16; i < page.size(); ++i) {
        if (i != 30 && i != 31) {
            EXPECT_EQ(page[i], junk[i]) << "word " << i;
        }
    }
    Host_ResetQuiet(); // keeps the flash
    scramble();
    load();
    EXPECT_EQ(Status_register, STAT_LOADED);
    expect_defaults("saved defaults");
}

// ---- The whole sequence on a running simulated converter ---------------------------

std::vector<uint8_t> request(const ScFrame& f) {
    // The whole frame is queued before a single main-loop pass handles it. Draining then lets the
    // reply leave the transmitter, so the returned bytes are the complete answer to this one
    // request.
    for (const uint8_t b : f.b) {
        Host_SerialReceive(b);
    }
    Host_Pass();
    Host_SerialDrain();
    uint8_t buf[64];
    const uint32_t n = Host_SerialTakeSent(buf, sizeof buf);
    return std::vector<uint8_t>(buf, buf + n);
}

constexpr ScFrame kAck = Sc_MakeAck(true);
const std::vector<uint8_t> kSaveAccepted(kAck.b, kAck.b + SC_FRAME_LEN);

// Sets values over the link and saves them. Returns the passes from the
// flash write to the restart; the converter has restarted when it returns.
int configure_and_save() {
    EXPECT_EQ(request(Sc_Make(SC_SETPOINTS, 5000, 6000, 2)), kSaveAccepted);
    EXPECT_EQ(request(Sc_Make(SC_LIMITS, STAT_LLC1EN | STAT_SR1EN | STAT_FLATCHED, 700, 4000)),
              kSaveAccepted);
    // The serial number does not fit in a 16-bit field, so it travels as a high and a low part.
    EXPECT_EQ(request(Sc_Make(SC_SERIAL, Sc_SerialHigh(12345678), Sc_SerialLow(12345678), 0)),
              kSaveAccepted);
    // The offset crosses the link as its 16-bit two's complement, 65456 for -80, and must come
    // back as a negative number after the restart.
    EXPECT_EQ(request(Sc_Make(SC_DEADTIME, 1000, 50, static_cast<uint16_t>(-80))), kSaveAccepted);
    // Taken before the save request, so that a write in the very pass that handles the request
    // would still be noticed.
    const uint32_t programs = McuFlashMemory.programs;
    EXPECT_EQ(request(Sc_MakeCode(SC_SAVE)), kSaveAccepted);
    EXPECT_EQ(Status_register & STAT_STB, 0);

    // One 50 ms step per pass: 2500 ticks bring RT_base from 1 to 2501.
    Host_Tick();
    // Stays at -1 until the program counter moves. The pass that sees the write counts as 0 and
    // each later pass adds one. A restart without a preceding write therefore returns -1, which
    // the callers' checks reject.
    int since_write = -1;
    for (int pass = 0; pass < 100; ++pass) {
        for (int t = 0; t < 2500; ++t) {
            Host_Tick();
        }
        const bool restarted = Host_Pass();
        if (since_write >= 0) {
            ++since_write;
        } else if (McuFlashMemory.programs != programs) {
            since_write = 0;
        }
        if (restarted) {
            return since_write;
        }
    }
    ADD_FAILURE() << "no restart after the save";
    return -1;
}

void expect_saved_values() {
    EXPECT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED);
    EXPECT_EQ(Status_register & STAT_USER_MASK, STAT_LLC1EN | STAT_SR1EN | STAT_FLATCHED);
    EXPECT_EQ(Status_register & STAT_COM, 0) << "a fresh start";
    EXPECT_EQ(U2_reqCom, 5000);
    EXPECT_EQ(U2_maximal, 6000);
    EXPECT_EQ(Output_cap, 2);
    EXPECT_EQ(I1_fuse, 700);
    EXPECT_EQ(I2_fuseFast, 4000);
    // Derived again at load from the saved 4000: 4000 - 1500 = 2500 here and 4000 - 2000 = 2000
    // for I2_limitL.
    EXPECT_EQ(I2_fuseSlow, 2500);
    EXPECT_EQ(I2_limitL, 2000);
    EXPECT_EQ(SerialNumber, 12345678);
    EXPECT_EQ(AutoDeadTime_Co, 1000);
    EXPECT_EQ(AutoDeadTime_Lm, 50);
    EXPECT_EQ(AutoDeadTime_offset, -80);
    // The gain is not a stored word either. It has to be recomputed from the loaded
    // AutoDeadTime_Co and AutoDeadTime_Lm.
    EXPECT_EQ(AutoDeadTime_gain, DeadTime_gain(1000, 50));
}

TEST_F(ParamsTest, SaveEndsInARestartThatLoadsWhatWasWritten) {
    Host_PowerOn(); // erased flash: defaults and the memory fault
    Host_Pass();
    Host_Pass();
    ASSERT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED | STAT_MEMFAULT);
    const uint32_t resets = Host_ResetRequests();
    // The restart deadline is 20 steps after the write and passes one step
    // later.
    EXPECT_EQ(configure_and_save(), 20 + 1);
    EXPECT_EQ(Host_ResetRequests(), resets + 1);
    // The restart happens at the end of the last pass, before the loader has had a turn. Two more
    // passes are needed to read the page and to apply it.
    EXPECT_EQ(Status_register & STAT_LOADED, 0) << "restarted: nothing loaded yet";
    Host_Pass();
    Host_Pass();
    expect_saved_values();
}

// A full disk under the simulator's flash file: the save's erase and
// program fail as a chip's flash that does not take them, so the restart
// finds a bad page and says so with the memory fault, while the file keeps
// the last page that reached it.
TEST_F(ParamsTest, SaveThatTheFlashDoesNotTakeShowsAsAMemoryFaultAfterTheRestart) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("korvel_params_fail_" + std::to_string(getpid()) + ".bin");
    // The process id keeps test runs that overlap apart, and removing a leftover file makes the
    // attach start from an erased page.
    std::filesystem::remove(path);
    char err[256] = "";
    ASSERT_TRUE(Host_FlashAttachFile(path.c_str(), err, sizeof err)) << err;
    Host_PowerOn();
    Host_Pass();
    Host_Pass();
    EXPECT_GT(configure_and_save(), 0);
    Host_Pass();
    Host_Pass();
    expect_saved_values();
    std::ifstream before_file(path, std::ios::binary);
    const std::string good((std::istreambuf_iterator<char>(before_file)), {});
    // The page is 64 words of 4 bytes. This content is the reference for the comparison after the
    // failed save.
    ASSERT_EQ(good.size(), 256u);

    Host_FlashFailWrites(true);
    // 5500 lies within the accepted range and differs from both the saved 5000 and the factory
    // 5400, so the value found after the restart tells which source it came from.
    EXPECT_EQ(request(Sc_Make(SC_SETPOINTS, 5500, 6000, 2)), kSaveAccepted);
    const uint32_t programs = McuFlashMemory.programs;
    EXPECT_EQ(request(Sc_MakeCode(SC_SAVE)), kSaveAccepted) << "the firmware cannot know yet";
    bool restarted = false;
    for (int pass = 0; pass < 100 && !restarted; ++pass) {
        for (int t = 0; t < 2500; ++t) {
            Host_Tick();
        }
        restarted = Host_Pass();
    }
    ASSERT_TRUE(restarted);
    // The counter records the attempt, not its success, so it moves even though the page did not
    // take the data.
    EXPECT_EQ(McuFlashMemory.programs, programs + 1) << "the firmware did program the page";
    Host_Pass();
    Host_Pass();
    EXPECT_EQ(Status_register & (STAT_LOADED | STAT_MEMFAULT), STAT_LOADED | STAT_MEMFAULT)
        << "the failed program left a page that fails its sum";
    EXPECT_EQ(U2_reqCom, 5400) << "factory values, not the unsaved 55 V";
    Host_FlashFailWrites(false);
    Host_FlashDetachFile();
    std::ifstream after_file(path, std::ios::binary);
    const std::string kept((std::istreambuf_iterator<char>(after_file)), {});
    EXPECT_EQ(kept, good) << "the file keeps the last page that reached it";
    std::filesystem::remove(path);
}

TEST_F(ParamsTest, SavedParametersSurviveANewRunWithAFileBackedPage) {
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("korvel_params_" + std::to_string(getpid()) + ".bin");
    std::filesystem::remove(path);
    char err[256] = "";
    ASSERT_TRUE(Host_FlashAttachFile(path.c_str(), err, sizeof err)) << err;
    Host_PowerOn();
    Host_Pass();
    Host_Pass();
    EXPECT_NE(Status_register & STAT_MEMFAULT, 0) << "a new file is an erased page";
    EXPECT_GT(configure_and_save(), 0);
    Host_FlashDetachFile();
    EXPECT_EQ(std::filesystem::file_size(path), 256u);

    // A new run of the simulator: the chip's memory is gone, the file is not.
    Mcu_FlashErase();
    ASSERT_TRUE(Host_FlashAttachFile(path.c_str(), err, sizeof err)) << err;
    Host_PowerOn();
    Host_Pass();
    Host_Pass();
    expect_saved_values();
    Host_FlashDetachFile();
    std::filesystem::remove(path);
}

} // namespace
