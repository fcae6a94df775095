/*
 * Turns the per-tick callbacks of a run into CSV text. The constructor writes the column names at
 * once; on_tick then folds every tick into running extremes and OR-ed words, and when a row is due
 * it formats the current sample with that span, writes it and starts a new span. The sample is
 * read straight from the board's output, the `Mcu` model and the firmware's global variables, so a
 * row shows their state at the moment of the callback.
 */
#include "runner/Korvel_trace.h"

#include "Korvel_state.h"
#include "hw/model/Korvel_mcu_model.h"

#include <algorithm>
#include <limits>

namespace sim {

// An interval of 0 selects the default, because on_tick divides by the interval.
Trace::Trace(std::FILE* out, uint64_t interval_ns)
    : out_(out), interval_ns_(interval_ns == 0 ? TRACE_INTERVAL_NS : interval_ns) {
    reset_span();
    std::fputs(header().c_str(), out_);
}

std::string Trace::header() {
    return "t_s,u1_v,u2_v,iload_a,i1_a,i2_a,iprim1_a,iprim2_a,temp1_c,temp2_c,f1_khz,f2_khz,"
           "gate1,gate2,tb1,tb2,period1,period2,deadtime1,deadtime2,sr1,sr2,fan1,fan2,"
           "status,fault,drive,U2_reqCom,U2_req,U2_real,U2_filtered,U1_filtered,I12_real,"
           "I22_real,I12_filtered,I22_filtered,T1_real,T2_real,LLC1_period_temp,"
           "LLC2_period_temp,LLC1_DeadTime,LLC2_DeadTime,Isr_period,Mept_BalanceLimit,"
           "CapLLC1_real,CapLLC2_real,restarts,rx_bytes,tx_bytes,"
           "u2_min_v,u2_max_v,iload_min_a,iload_max_a,i1_min_a,i1_max_a,i2_min_a,i2_max_a,"
           "f1_min_khz,f1_max_khz,f2_min_khz,f2_max_khz,drive_or,fault_or\n";
}

// Infinities let the first tick of a span replace both bounds; starting from 0 would pin the
// minimum of a positive quantity at 0.
void Trace::reset_span() {
    std::fill(lo_, lo_ + SPANNED, std::numeric_limits<double>::infinity());
    std::fill(hi_, hi_ + SPANNED, -std::numeric_limits<double>::infinity());
    drive_or_ = 0;
    fault_or_ = 0;
}

// While the restart count is 0, the schedule is anchored to the present time, so the next tick is
// due at once. Later resets leave the schedule and the open span alone.
void Trace::on_reset(Runner& runner) {
    if (runner.restarts() == 0u) {
        next_ns_ = runner.now_ns();
        reset_span();
    }
}

void Trace::on_tick(Runner& runner) {
    const uint64_t now = runner.now_ns();
    const plant::StepOutput& o = runner.board().output();
    // The order fixes the indices of `lo_` and `hi_`, which the row's min/max columns rely on.
    const double fast[SPANNED] = {o.u2_v,
                                  o.i_load_a,
                                  o.stage[0].i_out_a,
                                  o.stage[1].i_out_a,
                                  o.stage[0].freq_hz * 1e-3,
                                  o.stage[1].freq_hz * 1e-3};
    for (int k = 0; k < SPANNED; ++k) {
        lo_[k] = std::min(lo_[k], fast[k]);
        hi_[k] = std::max(hi_[k], fast[k]);
    }
    drive_or_ |= Drive_register;
    fault_or_ |= Fault_register;
    // Past this test `now - next_ns_` cannot wrap. With an interval of 1000000, `next_ns_` 3000000
    // and `now` 5200000, the step is (2 + 1) intervals, giving 6000000: skipped rows are not made
    // up.
    if (now < next_ns_) {
        return;
    }
    // Rows fall on the first tick at or after each multiple of the interval.
    next_ns_ += ((now - next_ns_) / interval_ns_ + 1u) * interval_ns_;
    char row[1400];
    // Format, arguments and header() must keep the same column order.
    const int n = std::snprintf(
        row, sizeof row,
        "%.6f,%.2f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.2f,%.2f,%.3f,%.3f,"
        "%d,%d,%u,%u,%u,%u,%u,%u,%d,%d,%d,%d,"
        "%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%d,%u,%llu,%llu,"
        "%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.3f,%d,%d\n",
        runner.now_s(), runner.board().bench().u1_v, o.u2_v, o.i_load_a, o.stage[0].i_out_a,
        o.stage[1].i_out_a, o.stage[0].i_prim_a, o.stage[1].i_prim_a, o.stage[0].temp_c,
        o.stage[1].temp_c, o.stage[0].freq_hz * 1e-3, o.stage[1].freq_hz * 1e-3,
        static_cast<int>(Mcu_GateMode(1)), static_cast<int>(Mcu_GateMode(2)),
        Mcu.dead_time[0].time_base, Mcu.dead_time[1].time_base,
        Mcu.pwm_a[MCU_PWMA_STAGE1_MAIN].period, Mcu.pwm_a[MCU_PWMA_STAGE2_MAIN].period,
        Mcu.dead_time[0].rising, Mcu.dead_time[1].rising, static_cast<int>(Mcu_SrDriven(1)),
        static_cast<int>(Mcu_SrDriven(2)), o.stage[0].fan_turning ? 1 : 0,
        o.stage[1].fan_turning ? 1 : 0, Status_register, Fault_register, Drive_register, U2_reqCom,
        U2_req, U2_real, U2_filtered, U1_filtered, I12_real, I22_real, I12_filtered, I22_filtered,
        T1_real, T2_real, LLC1_period_temp, LLC2_period_temp, LLC1_DeadTime, LLC2_DeadTime,
        Isr_period, Mept_BalanceLimit, CapLLC1_real, CapLLC2_real, runner.restarts(),
        static_cast<unsigned long long>(runner.bytes_received()),
        static_cast<unsigned long long>(runner.bytes_sent()), lo_[0], hi_[0], lo_[1], hi_[1],
        lo_[2], hi_[2], lo_[3], hi_[3], lo_[4], hi_[4], lo_[5], hi_[5], drive_or_, fault_or_);
    // snprintf returns the untruncated length, so the write is capped at 1399 characters, leaving
    // out the terminator.
    if (n > 0) {
        std::fwrite(row, 1,
                    static_cast<size_t>(n) < sizeof row ? static_cast<size_t>(n) : sizeof row - 1,
                    out_);
    }
    ++rows_;
    reset_span();
}

} // namespace sim
