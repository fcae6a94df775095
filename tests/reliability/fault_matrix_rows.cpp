// The rows of the fault-injection matrix: for each protection, the bench
// that provokes it with nothing but what a test bench can do to the power
// stage (load, input, heat, sensors, resonance, the service link).
//
// Every row starts from a good parameter page with its output charged to
// 54 V, lets the converter start by itself (2.05 s) and settle at its load,
// injects the fault at 3.0 s and takes it away again. Rows of stage 2 enable
// both stages and load them so far that stage 2 runs: stage 2 never runs
// without stage 1.
#include "fault_matrix.h"

#include "Korvel_state.h"
#include "plant/Korvel_plant.h"

namespace reliability {

namespace {

constexpr double T_FAULT = 3.0;

// Page words 0 to 15 with the given user bits and fuses; the matrix fills the
// rest of the page with non-zero words (sim::full_page).
struct Page {
    uint32_t w[16];
};
constexpr Page page(uint32_t user_bits, uint32_t i1_fuse = 900, uint32_t i2_fuse = 5000) {
    // Serial number and the six calibration offsets non-zero (one unit), like
    // every other word of the page.
    return Page{
        {20261218, 1, 1, 1, 1, 1, 1, 5400, 6200, i1_fuse, i2_fuse, 1200, 62, 100, user_bits, 1}};
}
constexpr uint32_t STAGE1 = 0x0010;
constexpr uint32_t BOTH = 0x0030;

FaultRow row(const char* name, const char* injected, int32_t bits, const Page& p, std::string setup,
             std::string inject, double t_remove, std::string remove, bool auto_restart,
             double duration) {
    FaultRow r{};
    r.name = name;
    r.injected = injected;
    r.bits = bits;
    r.others = 0;
    for (int i = 0; i < 16; ++i) {
        r.page[i] = p.w[i];
    }
    r.setup = std::move(setup);
    r.t_fault = T_FAULT;
    r.inject = std::move(inject);
    r.t_remove = t_remove;
    r.remove = std::move(remove);
    r.t_reset = 0;
    r.duration = duration;
    r.auto_restart = auto_restart;
    r.guard = bits == FAULT_I12OC   ? Guard::I12
              : bits == FAULT_I22OC ? Guard::I22
              : bits == FAULT_I11OC ? Guard::I11
              : bits == FAULT_I21OC ? Guard::I21
              : bits == FAULT_U1    ? Guard::U1
              : bits == FAULT_U2    ? Guard::U2
              : bits == FAULT_TEMP  ? Guard::Temp
              : bits == FAULT_CAP   ? Guard::Cap
              : bits == FAULT_POWER ? Guard::Power
              : bits == FAULT_OPEN  ? Guard::Open
              : bits == FAULT_COM   ? Guard::Com
                                    : Guard::None;
    return r;
}

// An output at 64 V, above the 62 V limit, as a source from outside would
// push it; the load then takes it down again.
void surge(sim::Runner& r) {
    r.board().plant().set_output_voltage(64.0);
    r.board().refresh();
}

std::vector<FaultRow> make_rows() {
    std::vector<FaultRow> rows;
    const std::string load5 = "at 2.3 load resistive 10.8"; // 5 A, stage 1 alone
    const std::string back = "load resistive 10.8";
    // Both stages: a resistor ramped down so that stage 2 joins smoothly. The
    // removal goes back to 5 A, so that every restart meets the same load.
    const auto both = [](const char* ohm) {
        return std::string("at 2.3 load resistive 10.8\nat 2.4 load resistive ") + ohm +
               " ramp 500ms";
    };
    const auto add = [&rows](FaultRow r, int32_t others = 0) {
        r.others = others;
        rows.push_back(std::move(r));
    };

    add(row("output over-current, fast, stage 1", "output short (1 mOhm) at 5 A", FAULT_I12OC,
            page(STAGE1), load5, "load short", 3.2, back, true, 8.5));
    // 34 A (1.6 Ohm): at 30 A the two stages' currents when the short comes
    // (the tank's time-domain solution below resonance shares them less
    // evenly tick by tick) let stage 1's fast fuse see it first, and this
    // row is stage 2's.
    add(row("output over-current, fast, stage 2", "output short (1 mOhm) at 34 A, both stages",
            FAULT_I22OC, page(BOTH), both("1.6"), "load short", 3.2, back, true, 8.5),
        FAULT_I12OC);
    // 2.5 Ohm: with the 25 A fuse's current limit the stage runs at its
    // highest frequency, where the tank still gives about 12 A.
    add(row("output over-current, slow, stage 1", "12.4 A (2.5 Ohm) against the 10 A slow fuse",
            FAULT_I12OC, page(STAGE1, 900, 2500), load5, "load resistive 2.5", 3.2, back, true,
            8.5));
    add(row("output over-current, slow, stage 2",
            "electronic load 20 A -> 44 A in 20 ms against 2 x 20 A slow fuses, both stages",
            FAULT_I22OC, page(BOTH, 900, 3500),
            "at 2.3 load current 5\nat 2.4 load current 20 ramp 500ms", "load current 44 ramp 20ms",
            3.2, "load current 5", true, 8.5),
        FAULT_I12OC);
    // The stage's first milliseconds out of burst into 5 A read up to 3.3 A
    // on the primary channel with this tank: the fuse sits above that.
    // The 3.50 A fuse: with the tank's time-domain solution below resonance
    // the step to 1.8 Ohm takes U2 down to 46 V at 30 A, and the reading
    // peaks at 3.7 A, under a 4.00 A fuse.
    add(row("primary over-current, stage 1", "30 A (1.8 Ohm) against the 3.50 A I1 fuse",
            FAULT_I11OC, page(STAGE1, 350), load5, "load resistive 1.8", 3.2, back, true, 8.5));
    add(row("primary over-current, stage 2",
            "30 A -> 0.87 Ohm against the 3.50 A I1 fuse, both stages", FAULT_I21OC,
            page(BOTH, 350), both("1.8"), "load resistive 0.87", 3.2, back, true, 8.5),
        FAULT_I11OC);
    add(row("input under-voltage", "U1 400 V -> 330 V", FAULT_U1, page(STAGE1), load5, "u1 330",
            3.2, "u1 400", true, 8.5));
    // The input source jumps 30 V within one tick: the output current that
    // follows passes the fast fuse before the filtered U1 passes its limit.
    add(row("input over-voltage", "U1 400 V -> 430 V in one step", FAULT_U1, page(STAGE1), load5,
            "u1 430", 3.2, "u1 400", true, 8.5),
        FAULT_I12OC);
    {
        FaultRow r = row("output over-voltage", "output pushed to 64 V (limit 62 V) at 5 A",
                         FAULT_U2, page(STAGE1), load5, "", T_FAULT, "", true, 8.5);
        r.inject_hook = surge;
        add(std::move(r));
    }
    {
        FaultRow r =
            row("over-temperature", "heat sink 1 forced to 85 degC", FAULT_TEMP, page(STAGE1),
                load5, "temperature 1 85", 3.2, "temperature 1 40", false, 8.5);
        r.t_reset = 5.0;
        add(std::move(r));
    }
    {
        FaultRow r = row("over-temperature, shorted thermistor", "thermistor 1 shorted", FAULT_TEMP,
                         page(STAGE1), load5, "thermistor 1 shorted", 3.2, "thermistor 1 normal",
                         false, 8.5);
        r.t_reset = 5.0;
        add(std::move(r));
    }
    add(row("over-temperature, open thermistor", "thermistor 1 open", 0, page(STAGE1), load5,
            "thermistor 1 open", 3.2, "thermistor 1 normal", true, 4.0));
    // x 1.3 puts the working 118 kHz at 0.67 of the moved resonance, toward
    // the gain peak (x 1.6 did that with the earlier 100 kHz tank; with this
    // one it lands below the parallel resonance and the stage bursts).
    add(row("capacitive operation", "resonance of stage 1 x 1.3 at 5 A", FAULT_CAP, page(STAGE1),
            load5, "resonance 1 1.3", 3.2, "resonance 1 1.0", true, 8.5));
    // Both stages in their current limit hold about 60 A at 41.5 V: below
    // 3200 W, so the limit acting for more than 2 s trips the bit. The load
    // lies well past the limit's knee (0.87 Ohm, 58 A at 50 V, sat on it:
    // the limit let go now and then and the 2 s began again).
    add(row("over-power", "30 A -> 0.7 Ohm (current limit), both stages", FAULT_POWER, page(BOTH),
            both("1.8"), "load resistive 0.7", 5.5, back, true, 10.5));
    add(row("open loop", "resonance of stage 1 x 0.5 at 5 A", FAULT_OPEN, page(STAGE1), load5,
            "resonance 1 0.5", 3.2, "resonance 1 1.0", true, 8.5));
    {
        // The link guard is raised by the service handler, which the main
        // loop runs after the operating state machine: the stages stop one
        // pass (190 us, under 10 ticks) after the bit.
        FaultRow r = row("loss of the service link",
                         "a polling PC (200 ms) falls silent at 3.0 s, polls again at 5.0 s",
                         FAULT_COM, page(STAGE1), load5 + "\nat 2.4 poll 200ms", "poll off", 5.0,
                         "poll 200ms", false, 8.5);
        r.lag_ticks = 10;
        add(std::move(r));
    }
    return rows;
}

} // namespace

const std::vector<FaultRow>& fault_rows() {
    static const std::vector<FaultRow> rows = make_rows();
    return rows;
}

} // namespace reliability
