/*
 * Turns signal names into live readings of the simulated converter, and register words into
 * readable text. find_signal searches the plant, microcontroller and firmware tables in turn and
 * returns a Signal holding a kind and an index; signal_value later uses that pair to read the
 * value without comparing strings again. Readings come from the runner's board and bench, the
 * global Mcu model and the firmware's own global variables, so they show the state at the moment
 * of the call. The bit tables serve both directions: find_bit goes from name to mask, bit_names
 * from word to names.
 */
#include "runner/Korvel_signals.h"

#include "Korvel_state.h"
#include "hw/model/Korvel_mcu_model.h"
#include "runner/Korvel_runner.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Row order is the order in which bit_names prints set bits. The part of a name up to its first
// underscore is dropped in that output, while find_bit wants the full name.
const BitName STATUS_BITS[] = {
    {"STAT_AFTST", STAT_AFTST},     {"STAT_STB", STAT_STB},
    {"STAT_REQUEST", STAT_REQUEST}, {"STAT_RUNNING", STAT_RUNNING},
    {"STAT_LLC1EN", STAT_LLC1EN},   {"STAT_LLC2EN", STAT_LLC2EN},
    {"STAT_SR1EN", STAT_SR1EN},     {"STAT_SR2EN", STAT_SR2EN},
    {"STAT_FANON", STAT_FANON},     {"STAT_AUTOSR", STAT_AUTOSR},
    {"STAT_COM", STAT_COM},         {"STAT_FLATCHED", STAT_FLATCHED},
    {"STAT_LOADED", STAT_LOADED},   {"STAT_MEMFAULT", STAT_MEMFAULT},
};

const BitName FAULT_BITS[] = {
    {"FAULT_I11OC", FAULT_I11OC}, {"FAULT_I21OC", FAULT_I21OC}, {"FAULT_I12OC", FAULT_I12OC},
    {"FAULT_I22OC", FAULT_I22OC}, {"FAULT_U1", FAULT_U1},       {"FAULT_U2", FAULT_U2},
    {"FAULT_COM", FAULT_COM},     {"FAULT_TEMP", FAULT_TEMP},   {"FAULT_CAP", FAULT_CAP},
    {"FAULT_POWER", FAULT_POWER}, {"FAULT_OPEN", FAULT_OPEN},   {"FAULT_AFW", FAULT_AFW},
};

const BitName DRIVE_BITS[] = {
    {"DRV_STUP1", DRV_STUP1}, {"DRV_STUP2", DRV_STUP2}, {"DRV_CFG1", DRV_CFG1},
    {"DRV_CFG2", DRV_CFG2},   {"DRV_LLC1", DRV_LLC1},   {"DRV_LLC2", DRV_LLC2},
    {"DRV_SR1", DRV_SR1},     {"DRV_SR2", DRV_SR2},     {"DRV_BURST", DRV_BURST},
};

// ---- Plant and microcontroller signals ---------------------------------------------------

enum PlantSignal : int {
    // These values only select a case in plant_value, so their order is free. A new signal needs
    // an enumerator, a row in PLANT_SIGNALS and a case; without the case it silently reads 0.
    P_T,
    P_U1,
    P_U2,
    P_ILOAD,
    P_I1,
    P_I2,
    P_IPRIM1,
    P_IPRIM2,
    P_TEMP1,
    P_TEMP2,
    P_F1,
    P_F2,
    P_SW1,
    P_SW2,
    P_FAN1,
    P_FAN2,
    P_PLOAD,
};

// The index is a PlantSignal or a McuSignal depending on the table the row sits in. The two ranges
// overlap, which is why a Signal carries its kind as well.
struct NamedIndex {
    const char* name;
    int index;
    const char* unit;
};

const NamedIndex PLANT_SIGNALS[] = {
    {"t", P_T, "s"},
    {"u1", P_U1, "V"},
    {"u2", P_U2, "V"},
    {"iload", P_ILOAD, "A"},
    {"i1", P_I1, "A"},
    {"i2", P_I2, "A"},
    {"iprim1", P_IPRIM1, "A"},
    {"iprim2", P_IPRIM2, "A"},
    {"temp1", P_TEMP1, "degC"},
    {"temp2", P_TEMP2, "degC"},
    {"f1", P_F1, "kHz"},
    {"f2", P_F2, "kHz"},
    {"sw1", P_SW1, ""},
    {"sw2", P_SW2, ""},
    {"fan1", P_FAN1, ""},
    {"fan2", P_FAN2, ""},
    {"pload", P_PLOAD, "W"},
};

enum McuSignal : int {
    M_GATE1,
    M_GATE2,
    M_TB1,
    M_TB2,
    M_PERIOD1,
    M_PERIOD2,
    M_DEADTIME1,
    M_DEADTIME2,
    M_SR1,
    M_SR2,
    M_FANOUT1,
    M_FANOUT2,
    M_LED,
    M_FAULTPIN,
};

const NamedIndex MCU_SIGNALS[] = {
    {"gate1", M_GATE1, ""},
    {"gate2", M_GATE2, ""},
    {"tb1", M_TB1, ""},
    {"tb2", M_TB2, ""},
    {"period1", M_PERIOD1, "ticks"},
    {"period2", M_PERIOD2, "ticks"},
    {"deadtime1", M_DEADTIME1, "ticks"},
    {"deadtime2", M_DEADTIME2, "ticks"},
    {"sr1", M_SR1, ""},
    {"sr2", M_SR2, ""},
    {"fanout1", M_FANOUT1, ""},
    {"fanout2", M_FANOUT2, ""},
    {"led", M_LED, ""},
    {"faultpin", M_FAULTPIN, ""},
};

// ---- Firmware variables ------------------------------------------------------------------

struct Variable {
    const char* name;
    // The type is lost here and variable_value reads 32 bits through this pointer, so only 32-bit
    // integer variables may be listed.
    const void* address;
    // Picks the type used for reading: the bits 0xFFFFFFFF give 4294967295 when true and -1 when
    // false.
    bool is_unsigned;
};

// The name is the identifier itself turned into text, so a row's name and address cannot drift
// apart.
#define KORVEL_VAR(v)                                                                              \
    { #v, &v, false }
#define KORVEL_UVAR(v)                                                                             \
    { #v, &v, true }

// A firmware Signal's index is the position in this table. find_signal works it out at run time,
// so rows may be added or moved freely.
const Variable VARIABLES[] = {
    KORVEL_VAR(Status_register),
    KORVEL_VAR(Fault_register),
    KORVEL_VAR(Drive_register),
    KORVEL_UVAR(RT_base),
    KORVEL_UVAR(RT_s05),
    KORVEL_VAR(U1_real),
    KORVEL_VAR(U2_real),
    KORVEL_VAR(I11_real),
    KORVEL_VAR(I21_real),
    KORVEL_VAR(I12_real),
    KORVEL_VAR(I22_real),
    KORVEL_VAR(T1_real),
    KORVEL_VAR(T2_real),
    KORVEL_VAR(U1_filtered),
    KORVEL_VAR(U2_filtered),
    KORVEL_VAR(I11_filtered),
    KORVEL_VAR(I12_filtered),
    KORVEL_VAR(I21_filtered),
    KORVEL_VAR(I22_filtered),
    KORVEL_VAR(P12_filtered),
    KORVEL_VAR(P22_filtered),
    KORVEL_VAR(CapLLC1_real),
    KORVEL_VAR(CapLLC2_real),
    KORVEL_VAR(Stup1_period),
    KORVEL_VAR(Stup2_period),
    KORVEL_VAR(Offset_U1),
    KORVEL_VAR(Offset_U2),
    KORVEL_VAR(U2_reqCom),
    KORVEL_VAR(U2_req),
    KORVEL_VAR(U2_maximal),
    KORVEL_VAR(I1_fuse),
    KORVEL_VAR(I2_fuseFast),
    KORVEL_VAR(I2_fuseSlow),
    KORVEL_VAR(I2_limitH),
    KORVEL_VAR(I2_limitL),
    KORVEL_VAR(Output_cap),
    KORVEL_VAR(SerialNumber),
    KORVEL_VAR(AutoDeadTime_Co),
    KORVEL_VAR(AutoDeadTime_Lm),
    KORVEL_VAR(AutoDeadTime_offset),
    KORVEL_VAR(AutoDeadTime_gain),
    KORVEL_VAR(LLC1_DeadTime),
    KORVEL_VAR(LLC2_DeadTime),
    KORVEL_VAR(SR1_on_delay),
    KORVEL_VAR(SR2_on_delay),
    KORVEL_VAR(SR1_off_delay),
    KORVEL_VAR(SR2_off_delay),
    KORVEL_VAR(SR1_on_max),
    KORVEL_VAR(SR2_on_max),
    KORVEL_VAR(Mept_BalanceLimit),
    KORVEL_VAR(Mept_I_2sOn_jmp),
    KORVEL_VAR(Isr_period),
    KORVEL_VAR(Isr_error),
    KORVEL_VAR(Isr_sumE),
    KORVEL_VAR(Isr_Nitro),
    KORVEL_VAR(VC_kp),
    KORVEL_VAR(VC_ki),
    KORVEL_VAR(LLC1_period_temp),
    KORVEL_VAR(LLC2_period_temp),
    KORVEL_VAR(LLC2_period_minimal),
    KORVEL_VAR(Stup_Delay),
    KORVEL_VAR(Stup1_counter),
    KORVEL_VAR(Stup2_counter),
    KORVEL_VAR(CapFault_Count),
    KORVEL_VAR(Cap1ErrorCount),
    KORVEL_VAR(Cap2ErrorCount),
    KORVEL_VAR(EEPROMSavingCount),
    KORVEL_VAR(EEPROMLoadingCount),
};

#undef KORVEL_VAR
#undef KORVEL_UVAR

// A short name for a firmware variable. It is swapped for the full name before the lookup, so the
// resulting Signal carries the full name.
struct Alias {
    const char* alias;
    const char* name;
};
const Alias ALIASES[] = {
    {"status", "Status_register"},
    {"fault", "Fault_register"},
    {"drive", "Drive_register"},
};

// Flags become 1.0 or 0.0 so that they compare like any other number. The input voltage comes from
// the bench, where it is set, and the other electrical values from the plant's last step output.
double plant_value(int index, const Runner& r) {
    const plant::StepOutput& o = r.board().output();
    switch (index) {
    case P_T:
        return r.now_s();
    case P_U1:
        return r.board().bench().u1_v;
    case P_U2:
        return o.u2_v;
    case P_ILOAD:
        return o.i_load_a;
    case P_I1:
        return o.stage[0].i_out_a;
    case P_I2:
        return o.stage[1].i_out_a;
    case P_IPRIM1:
        return o.stage[0].i_prim_a;
    case P_IPRIM2:
        return o.stage[1].i_prim_a;
    case P_TEMP1:
        return o.stage[0].temp_c;
    case P_TEMP2:
        return o.stage[1].temp_c;
    case P_F1:
        // Hz to kHz, to match the unit in PLANT_SIGNALS: 100000 Hz reads as 100.
        return o.stage[0].freq_hz * 1e-3;
    case P_F2:
        return o.stage[1].freq_hz * 1e-3;
    case P_SW1:
        return o.stage[0].switching ? 1.0 : 0.0;
    case P_SW2:
        return o.stage[1].switching ? 1.0 : 0.0;
    case P_FAN1:
        return o.stage[0].fan_turning ? 1.0 : 0.0;
    case P_FAN2:
        return o.stage[1].fan_turning ? 1.0 : 0.0;
    case P_PLOAD:
        return o.p_load_w;
    default:
        return 0.0;
    }
}

// Needs no Runner because the microcontroller model is the global Mcu. Mind the numbering: the
// Mcu_ helper functions take stage 1 or 2, while the dead_time array is indexed 0 or 1.
double mcu_value(int index) {
    switch (index) {
    case M_GATE1:
    case M_GATE2:
        return Mcu_GateMode(index == M_GATE1 ? 1 : 2);
    case M_TB1:
    case M_TB2:
        return Mcu.dead_time[index == M_TB1 ? 0 : 1].time_base;
    case M_PERIOD1:
        return Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN].period;
    case M_PERIOD2:
        return Mcu.pwm_a[MCU_PWMA_STAGE2_MAIN].period;
    case M_DEADTIME1:
    case M_DEADTIME2:
        return Mcu.dead_time[index == M_DEADTIME1 ? 0 : 1].rising;
    case M_SR1:
    case M_SR2:
        return Mcu_SrDriven(index == M_SR1 ? 1 : 2);
    case M_FANOUT1:
    case M_FANOUT2:
        return Mcu_FanOn(index == M_FANOUT1 ? 1 : 2);
    case M_LED:
        return Mcu_PinLevel(MCU_PORT_MISC, PIN_LED);
    case M_FAULTPIN:
        return Mcu_PinLevel(MCU_PORT_SR, PIN_FAULT);
    default:
        return 0.0;
    }
}

// A double holds every 32-bit integer exactly, so equality tests and bit tests on registers lose
// nothing in the conversion.
double variable_value(const Variable& v) {
    if (v.is_unsigned) {
        return static_cast<double>(*static_cast<const uint32_t*>(v.address));
    }
    return static_cast<double>(*static_cast<const int32_t*>(v.address));
}

// Compares the text, not the pointers, and is case-sensitive. The result points into the table
// passed in, or is null if no row matches.
template <typename T, size_t N>
const T* find_named(const T (&list)[N], const std::string& name) {
    for (const T& e : list) {
        if (name == e.name) {
            return &e;
        }
    }
    return nullptr;
}

} // namespace

std::span<const BitName> status_bits() {
    return STATUS_BITS;
}
std::span<const BitName> fault_bits() {
    return FAULT_BITS;
}
std::span<const BitName> drive_bits() {
    return DRIVE_BITS;
}

// Searches all three registers' tables, so the mask alone does not tell which register it belongs
// to; the caller has to keep that. On false, bit is left as it was.
bool find_bit(const std::string& name, int32_t& bit) {
    for (const auto list : {status_bits(), fault_bits(), drive_bits()}) {
        for (const BitName& b : list) {
            if (name == b.name) {
                bit = b.bit;
                return true;
            }
        }
    }
    return false;
}

// Set bits without a row in names are skipped, so a word holding only such bits gives "none", just
// as zero does. With the status table, STAT_STB and STAT_RUNNING together give "STB RUNNING".
std::string bit_names(int32_t word, std::span<const BitName> names) {
    std::string s;
    for (const BitName& b : names) {
        if ((word & b.bit) == 0) {
            continue;
        }
        if (!s.empty()) {
            s += ' ';
        }
        const char* underscore = std::strchr(b.name, '_');
        s += underscore != nullptr ? underscore + 1 : b.name;
    }
    return s.empty() ? "none" : s;
}

// The order of the tests sets the priority, since several bits can be set at once: any fault hides
// the status, and running hides a request, which hides stand-by.
const char* operating_state(int32_t status, int32_t fault) {
    // An exact comparison, not a bit test: FAULT_AFW together with another fault bit falls through
    // to "fault".
    if (fault == FAULT_AFW) {
        return "after-fault waiting";
    }
    if (fault != 0) {
        return "fault";
    }
    if ((status & STAT_AFTST) == 0) {
        return "start-up delay";
    }
    if ((status & STAT_RUNNING) != 0) {
        return "running";
    }
    if ((status & STAT_REQUEST) != 0) {
        return "run requested";
    }
    if ((status & STAT_STB) != 0) {
        return "stand-by";
    }
    return "not ready";
}

// The first table with a match wins, so a plant or microcontroller name would hide a firmware
// variable spelled the same. On false, signal is unchanged.
bool find_signal(const std::string& name, Signal& signal) {
    if (const NamedIndex* p = find_named(PLANT_SIGNALS, name)) {
        signal = Signal{Signal::Kind::Plant, p->index, p->name, p->unit};
        return true;
    }
    if (const NamedIndex* m = find_named(MCU_SIGNALS, name)) {
        signal = Signal{Signal::Kind::Mcu, m->index, m->name, m->unit};
        return true;
    }
    // Stays as typed when no alias matches, so both "status" and "Status_register" find the same
    // variable.
    std::string full = name;
    for (const Alias& a : ALIASES) {
        if (name == a.alias) {
            full = a.name;
        }
    }
    for (size_t i = 0; i < sizeof VARIABLES / sizeof VARIABLES[0]; ++i) {
        if (full == VARIABLES[i].name) {
            signal = Signal{Signal::Kind::Firmware, static_cast<int>(i), VARIABLES[i].name, ""};
            return true;
        }
    }
    return false;
}

// Expects a Signal filled in by find_signal: the firmware index goes into VARIABLES without a
// range check.
double signal_value(const Signal& signal, const Runner& runner) {
    switch (signal.kind) {
    case Signal::Kind::Plant:
        return plant_value(signal.index, runner);
    case Signal::Kind::Mcu:
        return mcu_value(signal.index);
    case Signal::Kind::Firmware:
        return variable_value(VARIABLES[signal.index]);
    }
    return 0.0;
}

// Plant and microcontroller names come from their tables, so new rows show up by themselves. The
// firmware part is fixed text with a few examples.
std::string signal_names() {
    std::string s = "plant:";
    for (const NamedIndex& p : PLANT_SIGNALS) {
        s += ' ';
        s += p.name;
    }
    s += "; microcontroller:";
    for (const NamedIndex& m : MCU_SIGNALS) {
        s += ' ';
        s += m.name;
    }
    s += "; firmware: status, fault, drive and variables such as U2_real, U2_req, "
         "LLC1_period_temp (docs/scenario-format.md lists them)";
    return s;
}

std::string status_line(const Runner& runner) {
    const plant::StepOutput& o = runner.board().output();
    const char* stages = "stages off";
    // Tested first, so burst is shown whichever stages happen to be switching at this instant.
    if ((Drive_register & DRV_BURST) != 0) {
        stages = "burst";
    } else if (o.stage[0].switching && o.stage[1].switching) {
        stages = "stages 1+2";
    } else if (o.stage[0].switching) {
        stages = "stage 1";
    } else if (o.stage[1].switching) {
        stages = "stage 2";
    }
    char line[320];
    // The column widths fit the longest texts, 19 characters for "after-fault waiting" and 10 for
    // "stages 1+2", which keeps successive lines aligned. A line too long for the buffer is cut,
    // not overrun. The temporary string from bit_names lives until the call ends, so its c_str
    // pointer stays valid.
    std::snprintf(
        line, sizeof line,
        "%8.1f s  %-19s %-10s U1 %5.1f V  U2 %5.2f V  I %5.1f A (%4.1f + %4.1f)  "
        "T %3.0f/%3.0f C  faults: %s%s",
        runner.now_s(), operating_state(Status_register, Fault_register), stages,
        runner.board().bench().u1_v, o.u2_v, o.i_load_a, o.stage[0].i_out_a, o.stage[1].i_out_a,
        o.stage[0].temp_c, o.stage[1].temp_c, bit_names(Fault_register, fault_bits()).c_str(),
        (Status_register & STAT_MEMFAULT) != 0 ? "  (bad parameter table: defaults)" : "");
    return line;
}

} // namespace sim
