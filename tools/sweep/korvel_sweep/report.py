"""The sweep's table and report: every run in one CSV, and a Markdown
summary with PNG plots: the pass/fail map over the two parameters that move
the outcome most, the worst corners with their first failure, and every
failing run's command to reproduce it alone with a trace.
"""

import csv
import math
import os
import shlex

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

BAD = ("crash", "timeout", "error")
WORST_SHOWN = 20
SHOWN_PARAMETERS = 5
MAX_BINS = 8


def reproduce(sim, store, i, run):
    """The command that runs one sweep run alone, with a trace beside its record."""
    argv = [os.path.abspath(sim), "--batch", "--scenario",
            os.path.abspath(store.scenario_path(i, run))]
    for name, value in run["plant"]:
        argv += ["--plant", "%s=%s" % (name, value)]
    stem = os.path.abspath(os.path.join(store.runs, "%05d" % i))
    argv += ["--trace", stem + ".trace.csv", "--trace-interval", "100us",
             "--result", stem + ".alone.json"]
    return " ".join(shlex.quote(a) for a in argv)


def row_of(sweep, i, record, command):
    r = record.get("result") or {}
    exp = r.get("expectations") or {}
    first = exp.get("first_failure") or {}
    faults = r.get("faults") or []
    stages = r.get("stages") or [{}, {}]
    band = r.get("u2_settled") or {}
    sharing = r.get("sharing") or {}
    row = {"run": i, "outcome": record.get("outcome", "error")}
    for p in sweep.parameters:
        v = sweep.values(i)[p.name]
        row[p.name] = v["value"] if isinstance(v, dict) else v
    row.update({
        "failed_expectations": exp.get("failed", ""),
        "first_failure_line": first.get("line", ""),
        "first_failure": first.get("text", "") or record.get("message", ""),
        "faults": " ".join(f["bit"] for f in faults),
        "first_fault_s": min((f["first_s"] for f in faults), default=""),
        "peak_i1_a": stages[0].get("peak_i_out_a", ""),
        "peak_i2_a": stages[1].get("peak_i_out_a", ""),
        "peak_iprim1_a": stages[0].get("peak_i_prim_a", ""),
        "peak_iprim2_a": stages[1].get("peak_i_prim_a", ""),
        "u2_settled_lo_v": band.get("lo_v", ""),
        "u2_settled_hi_v": band.get("hi_v", ""),
        "burst_s": r.get("burst_s", ""),
        "mean_share_1": sharing.get("mean_share_1", ""),
        "max_imbalance": sharing.get("max_imbalance", ""),
        "simulated_s": r.get("simulated_s", ""),
        "cpu_s": r.get("cpu_s", ""),
        "host": record.get("host", ""),
        "worker": record.get("worker", ""),
        "command": command,
    })
    return row


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def bins_of(values):
    """Bins for one axis: each distinct value when there are few, else equal
    widths. Returns (labels, index of each value)."""
    distinct = sorted(set(values), key=lambda v: (not is_number(v), v if is_number(v) else str(v)))
    if len(distinct) <= 12 or not all(is_number(v) for v in distinct):
        pos = {v: k for k, v in enumerate(distinct)}
        return ["%g" % v if is_number(v) else str(v) for v in distinct], [pos[v] for v in values]
    lo, hi = min(values), max(values)
    step = (hi - lo) / MAX_BINS
    idx = [min(int((v - lo) / step), MAX_BINS - 1) for v in values]
    return ["%.3g" % (lo + (k + 0.5) * step) for k in range(MAX_BINS)], idx


def marked(rows):
    """What the map and the ranking count: runs that did not pass, or, when
    every run passed, runs where a protection tripped."""
    if any(r["outcome"] != "passed" for r in rows):
        return [r["outcome"] != "passed" for r in rows], "not passing"
    return [bool(r["faults"]) for r in rows], "tripped"


def importance(sweep, rows):
    """How much each parameter moves the share of marked runs (see marked):
    the spread of that share across the parameter's bins."""
    bad, _ = marked(rows)
    score = {}
    for p in sweep.parameters:
        _, idx = bins_of([r[p.name] for r in rows])
        rates = {}
        for b, x in zip(idx, bad):
            n, k = rates.get(b, (0, 0))
            rates[b] = (n + 1, k + x)
        shares = [k / n for n, k in rates.values() if n > 0]
        score[p.name] = max(shares) - min(shares) if len(shares) > 1 else 0.0
    return score


def fail_map(sweep, rows, x, y, path):
    xl, xi = bins_of([r[x] for r in rows])
    yl, yi = bins_of([r[y] for r in rows])
    n = [[0] * len(xl) for _ in yl]
    k = [[0] * len(xl) for _ in yl]
    bad, what = marked(rows)
    for x_, a, b in zip(bad, xi, yi):
        n[b][a] += 1
        k[b][a] += x_
    share = [[k[j][i] / n[j][i] if n[j][i] else math.nan for i in range(len(xl))]
             for j in range(len(yl))]
    fig, ax = plt.subplots(figsize=(1.0 + 0.8 * len(xl) + 1.5, 1.0 + 0.6 * len(yl) + 1.0))
    im = ax.imshow(share, origin="lower", cmap="RdYlGn_r", vmin=0, vmax=1, aspect="auto")
    for j in range(len(yl)):
        for i in range(len(xl)):
            if n[j][i]:
                ax.text(i, j, "%d/%d" % (k[j][i], n[j][i]), ha="center", va="center", fontsize=8)
    ax.set_xticks(range(len(xl)), xl, rotation=45, ha="right")
    ax.set_yticks(range(len(yl)), yl)
    ax.set_xlabel(x)
    ax.set_ylabel(y)
    ax.set_title("%s: runs %s / runs per cell" % (sweep.name, what), fontsize=10)
    fig.colorbar(im, ax=ax, label="share " + what)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def span(hit, rows, name):
    """A parameter's values over some runs against its values over all."""
    def text(vals):
        if all(is_number(v) for v in vals):
            return "%.4g..%.4g" % (min(vals), max(vals))
        return " ".join(sorted(set(str(v) for v in vals)))
    return "%s (of %s)" % (text([r[name] for r in hit]), text([r[name] for r in rows]))


def severity(row):
    """Worst first: the simulator broke, then runs that tripped, then by the
    number of failed expectations and how far U2 left 54 V."""
    broken = row["outcome"] in BAD
    tripped = bool(row["faults"])
    failed = row["failed_expectations"] or 0
    dev = 0.0
    if is_number(row["u2_settled_lo_v"]) and is_number(row["u2_settled_hi_v"]):
        dev = row["u2_settled_hi_v"] - row["u2_settled_lo_v"]
    return (broken, tripped, failed, dev)


def write(sweep, store, sim, records, runs, wall_s, folder):
    """Writes results.csv, report.md and fail-map.png; returns the report's path."""
    rows = []
    for i in sorted(records):
        command = reproduce(sim, store, i, runs(i))
        rows.append(row_of(sweep, i, records[i], command))
    csv_path = os.path.join(folder, "results.csv")
    names = list(rows[0].keys()) if rows else ["run", "outcome"]
    tmp = csv_path + ".tmp"
    with open(tmp, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=names)
        w.writeheader()
        w.writerows(rows)
    os.replace(tmp, csv_path)

    counts = {}
    for r in rows:
        counts[r["outcome"]] = counts.get(r["outcome"], 0) + 1
    score = importance(sweep, rows) if rows else {}
    ranked = sorted(sweep.parameters, key=lambda p: -score.get(p.name, 0))
    lines = ["# Sweep: %s" % sweep.name, ""]
    lines += ["- description: `%s`" % os.path.abspath(sweep.path),
              "- base scenario: `%s`" % sweep.scenario,
              "- plant model: %s; draw: %s; %d runs planned, %d on disk"
              % (sweep.model, sweep.draw, sweep.count, len(rows))]
    if wall_s is not None:
        lines.append("- this session's wall time: %.1f s" % wall_s)
    lines.append("- outcomes: " + ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    lines.append("- table: `results.csv`")
    lines.append("")
    lines.append("## What moves the outcome")
    lines.append("")
    lines.append("| parameter | setting | spread of the share %s across its values |"
                 % (marked(rows)[1] if rows else "not passing"))
    lines.append("|---|---|---|")
    for p in ranked:
        lines.append("| %s | %s | %.2f |" % (p.name, p.plant and "`--plant %s`" % p.plant
                                             or "scenario lines", score.get(p.name, 0)))
    lines.append("")
    if len(ranked) >= 2 and rows:
        x, y = ranked[0].name, ranked[1].name
        fail_map(sweep, rows, x, y, os.path.join(folder, "fail-map.png"))
        lines += ["## Pass/fail map: %s against %s" % (x, y), "",
                  "![pass/fail map](fail-map.png)", ""]
    elif rows:
        lines += ["(one parameter: no map)", ""]
    # Runs that tripped a protection are named even when they passed: a
    # trip the scenario allows is still a corner to know.
    failing = sorted((r for r in rows if r["outcome"] != "passed" or r["faults"]),
                     key=severity, reverse=True)
    lines += ["## Worst corners", ""]
    if not failing:
        lines += ["Every run passed, and no protection tripped.", ""]
    else:
        shown = ranked[:SHOWN_PARAMETERS]
        if len(shown) < len(ranked):
            lines += ["The %d parameters that move the outcome most; every value of every run "
                      "is in `results.csv`." % len(shown), ""]
        lines.append("| run | outcome | %s | faults (first at) | first failure |"
                     % " | ".join(p.name for p in shown))
        lines.append("|---|---|%s---|---|" % ("---|" * len(shown)))
        for r in failing[:WORST_SHOWN]:
            vals = " | ".join("%g" % r[p.name] if is_number(r[p.name]) else str(r[p.name])
                              for p in shown)
            faults = r["faults"] and "%s (%.4g s)" % (r["faults"], r["first_fault_s"]) or "none"
            lines.append("| %d | %s | %s | %s | %s |" % (r["run"], r["outcome"], vals, faults,
                                                        r["first_failure"].replace("|", "\\|")))
        lines.append("")
        tripped = [r for r in failing if r["faults"]]
        not_passing = [r for r in failing if r["outcome"] != "passed"]
        lines.append("%d of %d runs did not pass; %d runs tripped a protection."
                     % (len(not_passing), len(rows), len(tripped)))
        bits = {}
        for r in tripped:
            for b in r["faults"].split():
                bits[b] = bits.get(b, 0) + 1
        if bits:
            lines.append("")
            lines.append("Protections seen: " + ", ".join(
                "%s in %d runs" % kv for kv in sorted(bits.items(), key=lambda kv: -kv[1])) + ".")
            lines += ["", "Where each protection tripped: the range of the leading parameters "
                      "over the runs it tripped in, against the sweep's.", ""]
            lines.append("| protection | runs | %s |" % " | ".join(p.name for p in shown))
            lines.append("|---|---|%s" % ("---|" * len(shown)))
            for bit, n in sorted(bits.items(), key=lambda kv: -kv[1]):
                hit = [r for r in tripped if bit in r["faults"].split()]
                cells = [span(hit, rows, p.name) for p in shown]
                lines.append("| %s | %d | %s |" % (bit, n, " | ".join(cells)))
        lines.append("")
        lines += ["## Reproducing a run that failed or tripped", "",
                  "Each command runs that one run alone and writes its trace beside its record "
                  "(plot it with `scripts/plot-trace.sh TRACE.csv OUT.png TITLE`).", ""]
        for r in failing:
            lines += ["- run %d (%s%s): `%s`" % (r["run"], r["outcome"],
                                                 ", " + r["faults"] if r["faults"] else "",
                                                 r["command"])]
        lines.append("")
    path = os.path.join(folder, "report.md")
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write("\n".join(lines))
    os.replace(tmp, path)
    return path, counts
