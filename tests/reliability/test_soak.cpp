// A short soak: two simulated minutes of the converter under the seeded
// bench profile, polled by the service tool's core over the simulated line
// in simulated time. Every request reaches the converter and every reply the
// tool, within the read window, with nothing left over; no fault bit, no
// restart, no drift of the time base; every set-point the tool writes comes
// back from the converter; the heap does not grow. The hour behind the
// figures is `korvel_soak` (docs/reliability.md).
#include "Korvel_soak_run.h"

#include <gtest/gtest.h>

namespace {

TEST(Soak, TwoMinutesOfPollingLoseNothing) {
    soak::SoakOptions o;
    o.seed = 1;
    o.sim_s = 120;
    o.setpoint_every_s = 25;
    o.memory_every_s = 30;
    soak::SoakStats st;
    ASSERT_TRUE(soak::run_soak(o, st)) << soak::soak_report(st);
    const std::string report = soak::soak_report(st);

    EXPECT_EQ(st.tool_ticks, 600u);
    EXPECT_GT(st.link.transactions, 400u) << report;
    EXPECT_EQ(st.link.failed, 0u) << report;
    EXPECT_EQ(st.link.short_replies, 0u) << report;
    EXPECT_EQ(st.link.late_bytes, 0u) << report;
    EXPECT_EQ(st.converter_bytes_in, st.link.bytes_sent) << report;
    EXPECT_EQ(st.converter_bytes_out, st.link.bytes_received) << report;
    EXPECT_LE(st.link.max_reply_ns, soak::READ_WINDOW_NS);
    EXPECT_EQ(st.offline_ticks, 0u);
    EXPECT_EQ(st.fail_count_max, 0);

    EXPECT_EQ(st.watch.fault_events, 0u) << report;
    EXPECT_EQ(st.not_running_ticks, 0u) << report;
    EXPECT_EQ(st.restarts, 0u);
    EXPECT_EQ(st.watch.drift_events, 0u) << report;
    EXPECT_EQ(st.watch.ticks_checked, st.ticks);
    EXPECT_GE(st.setpoints_written, 3u);
    EXPECT_EQ(st.setpoints_read_back, st.setpoints_written) << report;
    EXPECT_GT(st.watch.load_changes, 5u);
    EXPECT_EQ(st.watch.actions_refused, 0u);

    // Flat: what the first samples hold, the end holds too (a few kB of slack
    // for the allocator's own bookkeeping).
    if (st.mem_first_sample.heap_bytes >= 0) {
        EXPECT_LE(st.mem_end.heap_bytes, st.mem_first_sample.heap_bytes + 16 * 1024) << report;
    }
}

} // namespace
