// Register bit names and captions; see Korvel_GUI_bitNames.h.
#include "Korvel_GUI_bitNames.h"

#include "Korvel_registers.h"

// Holds two tables that tie a register mask to its symbol and caption, one for status and one for
// faults. Each is built on its first call and then shared by reference, so callers get the same
// vector for the rest of the run. Code that walks a table, such as the CSV log's BitsText, lists
// set bits in table order, and a bit without an entry stays unnamed.
const std::vector<BitName>& StatusBitNames() {
    static const std::vector<BitName> names{
        {STAT_AFTST, "STAT_AFTST", "After Start"},
        {STAT_STB, "STAT_STB", "Stand By"},
        {STAT_REQUEST, "STAT_REQUEST", "Run Request"},
        {STAT_RUNNING, "STAT_RUNNING", "Running"},
        {STAT_LLC1EN, "STAT_LLC1EN", "LLC1 Enabled"},
        {STAT_LLC2EN, "STAT_LLC2EN", "LLC2 Enabled"},
        {STAT_SR1EN, "STAT_SR1EN", "SR1 Enabled"},
        {STAT_SR2EN, "STAT_SR2EN", "SR2 Enabled"},
        {STAT_FANON, "STAT_FANON", "Fan On"},
        {STAT_AUTOSR, "STAT_AUTOSR", "Automatic SR"},
        {STAT_COM, "STAT_COM", "Service Communication"},
        {STAT_FLATCHED, "STAT_FLATCHED", "Fault Latched"},
        {STAT_LOADED, "STAT_LOADED", "Parameters Loaded"},
        {STAT_MEMFAULT, "STAT_MEMFAULT", "Memory Fault"},
    };
    return names;
}

// The CSV log writes these symbols unquoted and joined by '|', so a symbol must hold neither a
// comma nor that bar.
const std::vector<BitName>& FaultBitNames() {
    static const std::vector<BitName> names{
        {FAULT_I11OC, "FAULT_I11OC", "I11 Over Current"},
        {FAULT_I21OC, "FAULT_I21OC", "I21 Over Current"},
        {FAULT_I12OC, "FAULT_I12OC", "I12 Over Current"},
        {FAULT_I22OC, "FAULT_I22OC", "I22 Over Current"},
        {FAULT_U1, "FAULT_U1", "U1 Voltage Error"},
        {FAULT_U2, "FAULT_U2", "U2 Voltage Error"},
        {FAULT_COM, "FAULT_COM", "Communication Error"},
        {FAULT_TEMP, "FAULT_TEMP", "Over Temperature"},
        {FAULT_CAP, "FAULT_CAP", "Capacitive Error"},
        {FAULT_POWER, "FAULT_POWER", "Over Power"},
        {FAULT_OPEN, "FAULT_OPEN", "Open Loop Error"},
        {FAULT_AFW, "FAULT_AFW", "After Fault Waiting"},
    };
    return names;
}
