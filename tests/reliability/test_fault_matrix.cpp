// The fault-injection matrix as one table-driven test: every protection is
// provoked on the simulated converter, once as delivered and once with
// faults latched, and must raise its bit, take the gates off, never leave a
// stage switching while a fault bit is set, release (or not) and restart
// (or not) as the protection promises, and leave settings, calibration and
// the flash page as they were.
//
// The test prints the measured table; docs/reliability.md shows it. With
// KORVEL_FAULT_TABLE=FILE it also writes the table to FILE.
#include "fault_matrix.h"

#include "Korvel_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace reliability {
namespace {

std::string bits_text(int32_t bits) {
    static const struct {
        int32_t bit;
        const char* name;
    } names[] = {{FAULT_I11OC, "I11OC"}, {FAULT_I12OC, "I12OC"}, {FAULT_I21OC, "I21OC"},
                 {FAULT_I22OC, "I22OC"}, {FAULT_U1, "U1"},       {FAULT_U2, "U2"},
                 {FAULT_TEMP, "TEMP"},   {FAULT_CAP, "CAP"},     {FAULT_POWER, "POWER"},
                 {FAULT_OPEN, "OPEN"},   {FAULT_COM, "COM"},     {FAULT_AFW, "AFW"}};
    std::string s;
    for (const auto& n : names) {
        if ((bits & n.bit) != 0) {
            s += s.empty() ? "" : "+";
            s += n.name;
        }
    }
    return s.empty() ? "none" : s;
}

std::string latched_text(const FaultRow& row, const RowResult& l) {
    if (row.bits == 0) {
        return "no fault";
    }
    std::string s = l.bits_at_end ? "bit held" : "bit released";
    s += l.ran_after_fault ? ", ran again" : ", stays stopped";
    if (row.t_reset > 0 && l.restart_after_reset_s >= 0) {
        s += ", cleared by the reset";
    }
    return s;
}

std::string restart_text(const FaultRow& row, const RowResult& u) {
    if (row.t_reset > 0) {
        return "none; after a reset " + seconds_text(u.restart_after_reset_s);
    }
    if (u.restart_s < 0) {
        return "none";
    }
    std::string s = seconds_text(u.restart_s) + " after removal";
    if (u.retrip_bits != 0) {
        s += ", trips again at once (" + bits_text(u.retrip_bits) + ")";
    }
    return s;
}

std::string table_row(const FaultRow& row, const RowResult& u, const RowResult& l) {
    std::ostringstream s;
    s << "| " << row.name << " | " << row.injected << " | " << bits_text(u.bits_seen) << " | "
      << ticks_text(u.ticks_to_bit) << " | " << ticks_text(u.ticks_to_gates_off) << " | "
      << (row.bits == 0
              ? std::string("-")
              : (row.bits == FAULT_TEMP && u.ticks_to_release < 0 ? std::string("restart only")
                                                                  : ticks_text(u.ticks_to_release)))
      << " | " << latched_text(row, l) << " | " << restart_text(row, u) << " | "
      << u.switching_with_fault + l.switching_with_fault;
    if (u.cap_trip_ticks + l.cap_trip_ticks > 0) {
        s << " (+" << u.cap_trip_ticks + l.cap_trip_ticks << " trip tick)";
    }
    s << " of " << u.ticks_checked + l.ticks_checked << " | "
      << (u.settings_unchanged && l.settings_unchanged && u.flash_untouched && l.flash_untouched
              ? "yes"
              : "NO")
      << " | " << u.promise_checks + l.promise_checks << " / "
      << u.promise_breaks + l.promise_breaks << " |\n";
    return s.str();
}

const char* const kHeader =
    "| protection | injected | fault bits seen | ticks to bit | ticks to gates off | release "
    "(ticks after removal) | faults latched | automatic restart | ticks switching with a fault "
    "bit set | settings, calibration, flash unchanged | promises checked / broken |\n"
    "|---|---|---|---|---|---|---|---|---|---|---|\n";

void expect_row(const FaultRow& row, const RowResult& u, const RowResult& l) {
    for (const RowResult* r : {&u, &l}) {
        SCOPED_TRACE(r == &u ? "unlatched" : "latched");
        ASSERT_TRUE(r->ran) << r->report;
        EXPECT_TRUE(r->report.empty()) << r->report;
        EXPECT_TRUE(r->running_at_fault) << "the converter must be running when the fault comes";
        // The one promise of every row: no stage switches while a fault bit is set.
        EXPECT_LE(r->switching_with_fault, row.lag_ticks);
        EXPECT_LE(r->cap_trip_ticks, 1);
        // Trips, releases and the after-fault wait exactly where the
        // protection promises them, pass by pass.
        EXPECT_EQ(r->promise_breaks, 0) << r->first_break;
        EXPECT_TRUE(r->settings_unchanged) << r->settings_diff;
        EXPECT_TRUE(r->flash_untouched);
        if (row.bits == 0) {
            EXPECT_EQ(r->bits_seen, 0) << bits_text(r->bits_seen);
            continue;
        }
        EXPECT_GE(r->ticks_to_bit, 0) << "the fault bit never came";
        EXPECT_NE(r->bits_seen & row.bits, 0);
        EXPECT_EQ(r->bits_seen & ~(row.bits | row.others), 0)
            << "unexpected " << bits_text(r->bits_seen);
        // The gates are off in the tick that sees the bit, or (after a bit
        // the main loop set, or the capacitive trip) in the next one.
        EXPECT_GE(r->ticks_to_gates_off, 0);
        EXPECT_LE(r->ticks_to_gates_off, r->ticks_to_bit + 1 + row.lag_ticks);
    }
    if (row.bits == 0) {
        return;
    }
    // As delivered: released after its hold-off (not the over-temperature),
    // and a restart exactly when the row promises one.
    if (row.bits == FAULT_TEMP) {
        EXPECT_TRUE(u.bits_at_end) << "over-temperature is released only by a restart";
        EXPECT_LT(u.restart_s, 0);
        EXPECT_GE(u.restart_after_reset_s, 0) << "the reset clears it and the converter starts";
    } else {
        EXPECT_GE(u.ticks_to_release, 0);
        if (row.guard != Guard::Com) {
            EXPECT_GE(u.releases_checked, 1) << "no release checked against its hold-off";
        }
    }
    if (row.auto_restart) {
        EXPECT_GE(u.restart_s, 0) << "no automatic restart";
    } else {
        EXPECT_LT(u.restart_s, 0) << "restarted by itself";
    }
    // Latched: the bit stays, the converter stays stopped; only the link's
    // guard follows the link whatever the latch says.
    if (row.bits == FAULT_COM) {
        EXPECT_GE(l.ticks_to_release, 0);
    } else {
        EXPECT_TRUE(l.bits_at_end);
        EXPECT_FALSE(l.ran_after_fault);
    }
}

TEST(FaultMatrix, EveryProtectionTripsStopsAndReleasesAsPromised) {
    std::string table = kHeader;
    // KORVEL_FAULT_ROW=TEXT runs only the rows whose name contains TEXT.
    const char* only = std::getenv("KORVEL_FAULT_ROW");
    for (const FaultRow& row : fault_rows()) {
        if (only != nullptr && std::string(row.name).find(only) == std::string::npos) {
            continue;
        }
        SCOPED_TRACE(row.name);
        const RowResult u = run_row(row, false);
        const RowResult l = run_row(row, true);
        expect_row(row, u, l);
        const bool tick_timer =
            std::string(row.name).find("slow") != std::string::npos || row.guard == Guard::Open;
        if (tick_timer) {
            // A tick timer is met at the first pass after it: with a pass on
            // every tick the promise is exact to the tick.
            SCOPED_TRACE("one pass per tick");
            const RowResult e = run_row(row, false, 20000);
            ASSERT_TRUE(e.ran) << e.report;
            EXPECT_EQ(e.promise_breaks, 0) << e.first_break;
            EXPECT_GE(e.releases_checked, 1);
            EXPECT_GE(e.timer_trips_checked, 1) << "the trip did not come from the timer";
        }
        table += table_row(row, u, l);
    }
    std::fputs(table.c_str(), stdout);
    if (const char* path = std::getenv("KORVEL_FAULT_TABLE")) {
        if (std::FILE* f = std::fopen(path, "w")) {
            std::fputs(table.c_str(), f);
            std::fclose(f);
        }
    }
}

} // namespace
} // namespace reliability
