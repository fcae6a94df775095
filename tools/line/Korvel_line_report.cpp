// The line run's figures: merged over parallel runs and printed as the
// tables of the reliability document.
#include "Korvel_line_run.h"

#include <cstdio>
#include <sstream>

namespace line {

namespace {

// The bounds are merged without looking at `n`, so a range with no readings must hold starting
// bounds that lose to every real value; otherwise an empty run would widen the merged range.
void merge_range(Range& a, const Range& b) {
    a.lo = std::min(a.lo, b.lo);
    a.hi = std::max(a.hi, b.hi);
    a.n += b.n;
}

// A share of nothing prints as a dash, which keeps a kind that was never injected from dividing by
// zero and from reading as a measured 0 %. Otherwise 1 of 255 gives 100.0 * 1 / 255 = 0.392,
// printed as "0.39 %".
std::string pct(double num, double den) {
    char b[32];
    if (den <= 0) {
        return "–";
    }
    std::snprintf(b, sizeof b, "%.2f %%", 100.0 * num / den);
    return b;
}

// The `*` in the format takes its precision from `decimals`, and the value is rounded, not cut:
// 43.7 with 0 decimals prints as "44".
std::string num(double v, int decimals) {
    char b[32];
    std::snprintf(b, sizeof b, "%.*f", decimals, v);
    return b;
}

} // namespace

// Folds `o` into this object: counts add up, longest times take the maximum, and the example lists
// fill in merge order. `o` must be a different object, because the loops below append to this
// object's lists while walking those of `o`.
void Stats::merge(const Stats& o) {
    ticks += o.ticks;
    transactions += o.transactions;
    requests_sent += o.requests_sent;
    replies_sent += o.replies_sent;
    clean += o.clean;
    // The list stops at 12 entries while `clean_failed` goes on counting, so it may be shorter
    // than the count. With 10 entries here and 5 in `o`, the first 2 of `o` are kept.
    for (const std::string& e : o.clean_failures) {
        if (clean_failures.size() < 12) {
            clean_failures.push_back(e);
        }
    }
    clean_failed += o.clean_failed;
    converter_late += o.converter_late;
    converter_late_faulted += o.converter_late_faulted;
    stale_bytes += o.stale_bytes;
    line_held_up += o.line_held_up;
    line_held_up_faulted += o.line_held_up_faulted;
    reply_in_window_by_proxy_clock_missed += o.reply_in_window_by_proxy_clock_missed;
    tool_missed_reply += o.tool_missed_reply;
    tool_missed_reply_machine_late += o.tool_missed_reply_machine_late;
    tool_missed_reply_rest_late += o.tool_missed_reply_rest_late;
    reply_dropped_by_proxy += o.reply_dropped_by_proxy;
    for (const std::string& e : o.tool_missed_examples) {
        if (tool_missed_examples.size() < 12) {
            tool_missed_examples.push_back(e);
        }
    }
    // The first index is the direction, 0 for requests and 1 for replies, as report() labels them;
    // the second is the numeric value of the Kind.
    for (int d = 0; d < 2; ++d) {
        for (int k = 0; k < KIND_COUNT; ++k) {
            Cell& a = cells[d][k];
            const Cell& b = o.cells[d][k];
            a.injected += b.injected;
            a.changed += b.changed;
            a.refused += b.refused;
            a.sum_passed += b.sum_passed;
            a.accepted += b.accepted;
            // An expected number of frames adds up like a count, so the percentage made from it
            // later is weighted by frames: 0.4 expected in 100 frames and 1.2 in 300 give 1.6 in
            // 400, or 0.40 %.
            a.expected_sum_passed += b.expected_sum_passed;
            a.tool_failed += b.tool_failed;
            a.wrong_sum_taken += b.wrong_sum_taken;
        }
        // Cells are matched by pause length, not by position, so runs that tried different lengths
        // merge correctly; indexing creates the cell for a length not met here before.
        for (const auto& [ms, p] : o.pauses[d]) {
            PauseCell& q = pauses[d][ms];
            q.n += p.n;
            q.tool_ok += p.tool_ok;
            q.converter_answered += p.converter_answered;
        }
    }
    // This must come before the counts are added. With 0 violations here and 2 in `o`, the text of
    // `o` is taken; after the addition the count would already be 2 and the text would be lost.
    if (rule_violations == 0 && o.rule_violations != 0) {
        first_violation = o.first_violation;
    }
    rule_violations += o.rule_violations;
    cuts += o.cuts;
    offline_events += o.offline_events;
    reconnects += o.reconnects;
    back_online += o.back_online;
    max_ticks_to_online = std::max(max_ticks_to_online, o.max_ticks_to_online);
    merge_range(u2, o.u2);
    merge_range(u2max, o.u2max);
    merge_range(cap, o.cap);
    merge_range(i1fuse, o.i1fuse);
    merge_range(i2fuse, o.i2fuse);
    merge_range(serial, o.serial);
    merge_range(co, o.co);
    merge_range(lm, o.lm);
    merge_range(offset, o.offset);
    range_violations += o.range_violations;
    for (const std::string& e : o.accepted_examples) {
        if (accepted_examples.size() < 24) {
            accepted_examples.push_back(e);
        }
    }
    for (const std::string& e : o.wrong_sum_examples) {
        if (wrong_sum_examples.size() < 24) {
            wrong_sum_examples.push_back(e);
        }
    }
    // Parallel runs overlap in time, so the longest one stands for the whole: 60 s and 62 s give
    // 62 s, not 122 s.
    wall_s = std::max(wall_s, o.wall_s);
}

// Sums over both directions and every kind, so the result covers frames taken at either end.
long wrong_sum_taken(const Stats& st) {
    long n = 0;
    for (int d = 0; d < 2; ++d) {
        for (const Cell& c : st.cells[d]) {
            n += c.wrong_sum_taken;
        }
    }
    return n;
}

// Builds Markdown from finished figures and changes nothing in `st`. The tables are always
// written, while the example lists and the first violation appear only when there is something to
// show.
std::string report(const Stats& st) {
    std::ostringstream out;
    // The margin row prints its limit from TOOL_FAULT_MARGIN_MS and follows that constant, but the
    // 200 ms and 44 ms are plain text and have to be edited by hand if those times change.
    out << "| | count |\n|---|---|\n"
        << "| ticks of the tool (200 ms) | " << st.ticks << " |\n"
        << "| transactions | " << st.transactions << " |\n"
        << "| request frames sent by the tool | " << st.requests_sent << " |\n"
        << "| reply frames sent by the converter | " << st.replies_sent << " |\n"
        << "| transactions the line left alone / of them failed | " << st.clean << " / "
        << st.clean_failed << " |\n"
        << "| converter answered late (simulator behind real time) / of them with a fault, "
           "left out below | "
        << st.converter_late << " / " << st.converter_late_faulted << " |\n"
        << "| late answers that came before the next request (bytes) | " << st.stale_bytes << " |\n"
        << "| proxy held up by the machine (a request split, answers run together) / of them "
           "with a fault, left out below | "
        << st.line_held_up << " / " << st.line_held_up_faulted << " |\n"
        << "| tool gave up although the whole reply reached its port within 44 ms of the proxy "
           "taking the request | "
        << st.reply_in_window_by_proxy_clock_missed << " |\n"
        << "| of them: reply bytes dropped by the proxy's port (no client seen) | "
        << st.reply_dropped_by_proxy << " |\n"
        << "| tool gave up although the whole reply had been in its port for "
        << num(TOOL_FAULT_MARGIN_MS, 0) << " ms, the machine stalled meanwhile (not judged) | "
        << st.tool_missed_reply_machine_late << " |\n"
        << "| the same without a stall, the tool having read the reply's first bytes (not "
           "judged) | "
        << st.tool_missed_reply_rest_late << " |\n"
        << "| the same, the tool having read nothing (the tool's fault) | " << st.tool_missed_reply
        << " |\n"
        << "| frames with a wrong sum taken as valid (frame by frame, both ends) | "
        << wrong_sum_taken(st) << " |\n"
        << "| ticks against the polling rules | " << st.rule_violations << " |\n"
        << "| line cuts / links given up / connected again / online again after a cut | " << st.cuts
        << " / " << st.offline_events << " / " << st.reconnects << " / " << st.back_online << " |\n"
        << "| longest from the end of a cut to the next good read | " << st.max_ticks_to_online
        << " ticks |\n"
        << "| converter values out of their clamped range (clean reads) | " << st.range_violations
        << " |\n"
        << "| wall time | " << num(st.wall_s, 0) << " s |\n";
    // The blank line and the four-space indent make Markdown show the entries as preformatted
    // text, so a `|` or `*` in one is not taken as markup.
    if (!st.clean_failures.empty()) {
        out << "\nFailed transactions on an untouched line (first ones):\n\n";
        for (const std::string& e : st.clean_failures) {
            out << "    " << e << "\n";
        }
    }
    if (!st.tool_missed_examples.empty()) {
        out << "\nReplies the tool missed (first ones):\n\n";
        for (const std::string& e : st.tool_missed_examples) {
            out << "    " << e << "\n";
        }
    }
    if (!st.wrong_sum_examples.empty()) {
        out << "\nFrames with a wrong sum taken (first ones; sent -> taken):\n\n";
        for (const std::string& e : st.wrong_sum_examples) {
            out << "    " << e << "\n";
        }
    }
    if (!st.first_violation.empty()) {
        out << "\nFirst tick against the rules: " << st.first_violation << "\n";
    }

    out << "\n| kind | direction | frames | changed | refused | sum right | accepted | "
           "sum right, measured | sum right, theory | tool failures |\n"
        << "|---|---|---|---|---|---|---|---|---|---|\n";
    // The cast relies on the enumerators of Kind running from 0 without gaps and on KIND_COUNT
    // matching them; a new kind needs both that constant and a name.
    for (int k = 0; k < KIND_COUNT; ++k) {
        const Kind kind = static_cast<Kind>(k);
        if (!changes_bytes(kind)) {
            continue;
        }
        for (int d = 0; d < 2; ++d) {
            const Cell& c = st.cells[d][k];
            // Both percentages are divided by the injected frames, not the changed ones, so
            // measured and theory compare directly: for 1000 frames, 4 right sums against 3.9
            // expected print as 0.40 % and 0.39 %.
            out << "| " << kind_name(kind) << " | " << (d == 0 ? "request" : "reply") << " | "
                << c.injected << " | " << c.changed << " | " << c.refused << " | " << c.sum_passed
                << " | " << c.accepted << " | "
                << pct(static_cast<double>(c.sum_passed), static_cast<double>(c.injected)) << " | "
                << pct(c.expected_sum_passed, static_cast<double>(c.injected)) << " | "
                << c.tool_failed << " |\n";
        }
    }
    // Jitter alters only timing, so the byte and sum columns have no meaning for it. Six dashes
    // fill them to keep the ten columns of the table above; adding a column there means adding one
    // here.
    for (int d = 0; d < 2; ++d) {
        const Cell& c = st.cells[d][static_cast<int>(Kind::Jitter)];
        out << "| jitter (0–2 ms a byte) | " << (d == 0 ? "request" : "reply") << " | "
            << c.injected << " | – | – | – | – | – | – | " << c.tool_failed << " |\n";
    }

    out << "\n| pause | ms | transactions | tool got the reply | converter answered |\n"
        << "|---|---|---|---|---|\n";
    // The milliseconds mean different things by direction: for a request, the silence before the
    // held-back byte; for a reply, the time after the request at which the remaining bytes are
    // delivered.
    for (int d = 0; d < 2; ++d) {
        for (const auto& [ms, p] : st.pauses[d]) {
            out << "| " << (d == 0 ? "inside the request" : "reply complete after") << " | " << ms
                << " | " << p.n << " | " << p.tool_ok << " | " << p.converter_answered << " |\n";
        }
    }

    // With no readings the bounds are only starting values, so dashes are printed in their place.
    // `range` is text for the reader and is not compared with the readings here.
    const auto row = [&](const char* name, const Range& r, const char* range) {
        out << "| " << name << " | " << range << " | ";
        if (r.n == 0) {
            out << "– | – | 0 |\n";
        } else {
            out << r.lo << " | " << r.hi << " | " << r.n << " |\n";
        }
    };
    out << "\n| value held by the converter | clamped range | lowest read | highest read | "
           "clean reads |\n|---|---|---|---|---|\n";
    // Values are printed raw in the unit named in the label: 4400–5800 in steps of 10 mV is 44 V
    // to 58 V, and 225 in steps of 10 mA is 2.25 A.
    row("U2 set-point (10 mV)", st.u2, "4400–5800");
    row("U2 maximum (10 mV)", st.u2max, "4400–6200");
    row("output capacitance code", st.cap, "0–2");
    row("I1 fuse (10 mA)", st.i1fuse, "225–900");
    row("I2 fuse (10 mA)", st.i2fuse, "2500–5000");
    row("serial number", st.serial, "0–99999999");
    row("dead-time Co (pF)", st.co, "none (not checked)");
    row("dead-time Lm (µH)", st.lm, "none (not checked)");
    row("dead-time offset (ns)", st.offset, "none (not checked)");

    if (!st.accepted_examples.empty()) {
        out << "\nCorrupted frames taken as valid (first ones; sent -> taken):\n\n";
        for (const std::string& e : st.accepted_examples) {
            out << "    " << e << "\n";
        }
    }
    return out.str();
}

} // namespace line
