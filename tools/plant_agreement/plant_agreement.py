#!/usr/bin/env python3
"""Agreement of the averaged plant model with the switching-cycle one.

Runs korvel_sim with the real firmware against both models over the good
input window and the set-points and loads the converter works at, and writes
a Markdown table with pass or fail per row against the limits:

  steady state (the last 0.4 s of a settled run): switching frequency of each
  stage within 2 %, every sensed value (U2, I12, I22, I11, I21 as the ADC
  sees them) within 2 LSB;
  transients: peak stage current within 15 %, settling time of U2 within
  30 %, the least capacitive margin within 3 units.

Each point is one scenario written to a temporary folder and run in batch
mode with the ADC noise off, so that the two runs differ only by the model.
The runs are independent programs; --jobs runs several at once.
"""

import argparse
import concurrent.futures
import csv
import os
import subprocess
import sys
import tempfile

# One raw ADC step in the trace's units: the firmware reads raw * scale >> 12.
LSB_U2 = 6687 / 4096  # 10 mV units
LSB_I2 = 6200 / 4096  # 10 mA units
LSB_I1 = 2700 / 4096 * 0.01  # A (the trace's iprim columns are in A)

LIMIT_FREQ_PCT = 2.0
LIMIT_SENSED_LSB = 2.0
LIMIT_PEAK_PCT = 15.0
LIMIT_SETTLE_PCT = 30.0
LIMIT_MARGIN_UNITS = 3.0

U1_GRID = [345, 380, 400, 415]
SETPOINT_GRID = [44, 50, 54, 58]
LOAD_GRID = [0.5, 5, 15, 30]  # per stage

# The converter starts switching about 2.05 s after power-on; the load comes
# at LOAD_S (ramped, as a bench would), and the run has settled by START_S.
LOAD_S = 2.3
START_S = 3.2
STEADY_S = 0.4
# The steady means are of readings taken every 200 us (2000 over the window):
# near resonance the regulator dithers by one period tick and a stage's
# current swings by +-0.5 A with it, so that the mean of 200 readings (every
# 2 ms) moved by 5 LSB from run to run of the same model.
STEADY_INTERVAL = "200us"
TRANSIENT_S = 0.6
NO_MARGIN = 2147483647


# User bits of the flash table and of a limits frame: both stages enabled,
# SRs not allowed (the rectifiers conduct by their body diodes), or both SRs
# allowed and driven by the firmware's SR timers.
BITS_DIODES = 0x0030
BITS_SR = 0x00F0

# The I2 fuse of the table, 10 mA: the largest the firmware takes (50 A fast,
# 35 A slow). With a smaller one the grid's 30 A per stage would sit at the
# slow fuse (fuse - 15 A) and trip both models after 40 ms whatever the plant.
I2_FUSE = 5000


def table_line(setpoint_v, bits=BITS_DIODES):
    # Serial, six offsets, U2 set-point and maximum, I1 and I2 fuses, Co, Lm,
    # dead-time offset, user bits, capacitance index.
    return "flash table 0 0 0 0 0 0 0 %d 6200 900 %d 1200 62 100 %#06x 1" % (
        round(setpoint_v * 100), I2_FUSE, bits)


def steady_scenario(u1, setpoint, load):
    return "\n".join(
        [
            table_line(setpoint),
            "plant adc_noise 0",
            "duration %g" % (START_S + STEADY_S),
            "initial u2 %g" % setpoint,
            "at 0 u1 %g" % u1,
            "at %g load current 0" % LOAD_S,
            "at %g load current %g ramp 100ms" % (LOAD_S, 2 * load),
            "",
        ]
    )


# Transients: (name, set-up, action lines at START_S). The set-up names U1,
# the set-point, the load per stage and the user bits of the flash table.
#
# Period steps (25 and 250 timer ticks): the firmware sets both stages'
# periods by its regulator every tick, and neither its service line nor the
# scenario language can force one, so these rows run the plant models alone
# (korvel_plant_open_loop): stage 1 at a fixed period into a resistive load
# and the output capacitor, the period stepped as the main timer takes a new
# value at its period's end. There is no capture of the firmware's to compare.
PERIOD_STEP_U1 = 400
PERIOD_STEP_OHMS = 3.6  # about 15 A at 54 V
PERIOD_STEP_FROM = 1000  # 119.9 kHz, near 54 V with that load


def period_step_rows():
    rows = []
    for d in (25, -25, 250, -250):
        to = PERIOD_STEP_FROM + d
        rows.append(("period step %+d ticks (%d -> %d, open loop, %g ohm)"
                     % (d, PERIOD_STEP_FROM, to, PERIOD_STEP_OHMS),
                     {"open_loop": (PERIOD_STEP_U1, PERIOD_STEP_OHMS, PERIOD_STEP_FROM, to)},
                     ["open-loop"]))
    return rows


def transient_scenarios():
    base = {"u1": 400, "sp": 54, "load": 15, "bits": BITS_DIODES}
    rows = []
    for du in (8, -8, 30, -30):
        u1 = 380 if abs(du) == 30 else 400
        rows.append(("U1 step %+d V at %d V" % (du, u1), dict(base, u1=u1),
                     ["at %g u1 %g" % (START_S, u1 + du)]))
    rows.append(("load step 5 -> 30 A per stage", dict(base, load=5),
                 ["at %g load current 60" % START_S]))
    rows.append(("load step out of burst (0.2 -> 15 A per stage)", dict(base, load=0.2),
                 ["at %g load current 30" % START_S]))
    rows.append(("start into a discharged output", dict(base, load=5), ["restart"]))
    # The SRs allowed or withdrawn during the run, by a limits frame as the
    # service tool sends it; the PC then keeps polling, as it does.
    for on in (True, False):
        bits = BITS_SR if on else BITS_DIODES
        rows.append(("SR %s at 15 A per stage" % ("on" if on else "off"),
                     dict(base, bits=BITS_DIODES if on else BITS_SR),
                     ["at %g send limits %#06x 900 %d" % (START_S, bits, I2_FUSE),
                      "at %g poll 200ms" % START_S]))
    return rows + period_step_rows()


def transient_scenario(setup, actions):
    restart = actions == ["restart"]
    lines = [
        table_line(setup["sp"], setup["bits"]),
        "plant adc_noise 0",
        "duration %g" % (START_S + TRANSIENT_S),
        "initial u2 %g" % (0 if restart else setup["sp"]),
        "at 0 u1 %g" % setup["u1"],
        "at %g load current 0" % LOAD_S,
        "at %g load current %g ramp 100ms" % (LOAD_S, 2 * setup["load"]),
    ]
    if not restart:
        lines += actions
    return "\n".join(lines + [""])


# Plant settings (NAME=VALUE) for the averaged model's runs only, from
# --averaged-plant: a named choice of the averaged model held against the
# switching one (the switching model has its one circuit).
AVERAGED_SETTINGS = []


def run(sim, model, scenario_text, interval, workdir, name):
    base = os.path.join(workdir, "%s-%s" % (name, model))
    with open(base + ".txt", "w") as f:
        f.write(scenario_text)
    cmd = [sim, "--batch", "--plant", model, "-s", base + ".txt", "-t", base + ".csv",
           "-i", interval]
    if model == "averaged":
        for setting in AVERAGED_SETTINGS:
            cmd += ["--plant", setting]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if proc.returncode not in (0, 1):
        raise RuntimeError("%s: %s" % (" ".join(cmd), proc.stdout.strip()))
    with open(base + ".csv") as f:
        return list(csv.DictReader(f))


def mean(rows, col):
    vals = [float(r[col]) for r in rows]
    return sum(vals) / len(vals) if vals else 0.0


def steady_metrics(rows):
    window = [r for r in rows if float(r["t_s"]) >= START_S]
    m = {}
    for k in ("f1_khz", "f2_khz", "U2_real", "I12_real", "I22_real", "iprim1_a", "iprim2_a"):
        m[k] = mean(window, k)
    m["fault"] = max(int(r["fault_or"]) for r in window) if window else -1
    return m


# A fault bit other than the after-fault wait: the run tripped.
FAULT_ANY = 0x7FFF


def tripped(m):
    return (m["fault"] & FAULT_ANY) != 0


def pct(a, b):
    """b against the reference a in %; a quantity present in only one is 100 %."""
    if abs(a) < 1e-9:
        return 0.0 if abs(b) < 1e-9 else 100.0
    return 100.0 * (b - a) / abs(a)


def steady_row(sim, workdir, point):
    u1, sp, load = point
    name = "s%d_%d_%g" % (u1, sp, load)
    text = steady_scenario(u1, sp, load)
    ref = steady_metrics(run(sim, "switching", text, STEADY_INTERVAL, workdir, name))
    avg = steady_metrics(run(sim, "averaged", text, STEADY_INTERVAL, workdir, name))
    d = {}
    # Frequency: a stage that does not switch in one model and does in the
    # other is a 100 % difference.
    for s in ("1", "2"):
        d["f" + s] = pct(ref["f%s_khz" % s], avg["f%s_khz" % s])
    d["U2"] = (avg["U2_real"] - ref["U2_real"]) / LSB_U2
    d["I12"] = (avg["I12_real"] - ref["I12_real"]) / LSB_I2
    d["I22"] = (avg["I22_real"] - ref["I22_real"]) / LSB_I2
    d["I11"] = (avg["iprim1_a"] - ref["iprim1_a"]) / LSB_I1
    d["I21"] = (avg["iprim2_a"] - ref["iprim2_a"]) / LSB_I1
    ok = (
        all(abs(d[k]) <= LIMIT_FREQ_PCT for k in ("f1", "f2"))
        and all(abs(d[k]) <= LIMIT_SENSED_LSB for k in ("U2", "I12", "I22", "I11", "I21"))
    )
    # A run that tripped has no steady state to compare: the row fails, and
    # says whether one model or both tripped.
    if tripped(ref) or tripped(avg):
        ok = False
    return point, ref, avg, d, ok


def transient_metrics(rows, t0, restart):
    after = [r for r in rows if float(r["t_s"]) >= (0.0 if restart else t0)]
    if restart:
        # The run starts at power-on: the transient is the start-up.
        t0 = next((float(r["t_s"]) for r in after if r["gate1"] != "0"), 0.0)
        after = [r for r in after if float(r["t_s"]) >= t0]
    peak = max(max(float(r["i1_max_a"]), float(r["i2_max_a"])) for r in after)
    final = mean(after[-len(after) // 5:], "u2_v")
    band = max(0.005 * final, 0.1)
    settle = 0.0
    for r in after:
        if abs(float(r["u2_v"]) - final) > band:
            settle = float(r["t_s"]) - t0
    margins = [int(r[c]) for r in after for c in ("CapLLC1_real", "CapLLC2_real")
               if int(r[c]) != NO_MARGIN and r["gate" + c[6]] == "2"]
    fault = max(int(r["fault_or"]) for r in rows)
    return {"peak": peak, "settle": settle, "margin": min(margins) if margins else None,
            "fault": fault}


def open_loop_row(open_loop, spec):
    u1, ohms, frm, to = spec[1]["open_loop"]
    cmd = [open_loop, "step", str(u1), str(ohms), str(frm), str(to)]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                         check=True).stdout
    v = dict(kv.split("=") for kv in out.split())
    ref = {"peak": float(v["peak_sw"]), "settle": float(v["settle_sw"]), "margin": None,
           "fault": 0}
    avg = {"peak": float(v["peak_avg"]), "settle": float(v["settle_avg"]), "margin": None,
           "fault": 0}
    d = {"peak": pct(ref["peak"], avg["peak"]),
         "settle": pct(max(ref["settle"], 1e-4), max(avg["settle"], 1e-4)), "margin": None}
    ok = abs(d["peak"]) <= LIMIT_PEAK_PCT and abs(d["settle"]) <= LIMIT_SETTLE_PCT
    return spec, ref, avg, d, ok


def transient_row(sim, workdir, spec, open_loop=None):
    name, setup, actions = spec
    if actions == ["open-loop"]:
        return open_loop_row(open_loop, spec)
    text = transient_scenario(setup, actions)
    tag = "t%d" % (abs(hash(name)) % 100000)
    restart = actions == ["restart"]
    ref = transient_metrics(run(sim, "switching", text, "100us", workdir, tag), START_S, restart)
    avg = transient_metrics(run(sim, "averaged", text, "100us", workdir, tag), START_S, restart)
    d = {
        "peak": pct(ref["peak"], avg["peak"]),
        "settle": pct(max(ref["settle"], 1e-4), max(avg["settle"], 1e-4)),
    }
    if ref["margin"] is None or avg["margin"] is None:
        d["margin"] = None
    else:
        d["margin"] = avg["margin"] - ref["margin"]
    ok = (
        abs(d["peak"]) <= LIMIT_PEAK_PCT
        and abs(d["settle"]) <= LIMIT_SETTLE_PCT
        and (d["margin"] is None or abs(d["margin"]) <= LIMIT_MARGIN_UNITS)
        and not tripped(ref)
        and not tripped(avg)
    )
    return spec, ref, avg, d, ok


def verdict(ok, ref=None, avg=None):
    if ref is not None and (tripped(ref) or tripped(avg)):
        return "**trip: %s**" % ("both" if tripped(ref) and tripped(avg) else
                                 "switching" if tripped(ref) else "averaged")
    return "pass" if ok else "**fail**"


def fmt_margin(v):
    return "–" if v is None else "%d" % v


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sim", required=True, help="the korvel_sim program")
    ap.add_argument("--out", help="the Markdown table (default: standard output)")
    ap.add_argument("--open-loop",
                    help="the korvel_plant_open_loop program, for the period steps (default: "
                         "tools/plant_agreement/ beside the simulator's build folder)")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--points", help="steady points as U1:SETPOINT:LOAD,..., or 'none' (default: the whole grid)")
    ap.add_argument("--transients", default="all",
                    help="'all', 'none' or comma-separated indexes of the transient list")
    ap.add_argument("--averaged-plant", action="append", default=[], metavar="NAME=VALUE",
                    help="a plant setting for the averaged model's runs (repeatable), e.g. "
                         "light_load_ring=1; the open-loop period steps keep the defaults")
    args = ap.parse_args()
    for setting in args.averaged_plant:
        if "=" not in setting:
            ap.error("--averaged-plant takes NAME=VALUE, not '%s'" % setting)
    AVERAGED_SETTINGS.extend(args.averaged_plant)

    if args.points == "none":
        points = []
    elif args.points:
        points = [tuple(float(x) for x in p.split(":")) for p in args.points.split(",")]
    else:
        points = [(u, s, l) for u in U1_GRID for s in SETPOINT_GRID for l in LOAD_GRID]
    specs = transient_scenarios()
    if args.transients == "none":
        specs = []
    elif args.transients != "all":
        specs = [specs[int(i)] for i in args.transients.split(",")]

    open_loop = args.open_loop or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(args.sim))), "tools", "plant_agreement",
        "korvel_plant_open_loop")

    out = []
    all_ok = True
    with tempfile.TemporaryDirectory(prefix="plant-agreement-") as workdir:
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            steady = list(pool.map(lambda p: steady_row(args.sim, workdir, p), points))
            trans = list(pool.map(lambda s: transient_row(args.sim, workdir, s, open_loop),
                                  specs))

    if steady:
        out.append("### Steady state (averaged against switching)\n")
        out.append("| U1 V | U2 set V | load A/stage | f1 kHz sw | f1 % | f2 kHz sw | f2 % | "
                   "U2 LSB | I12 LSB | I22 LSB | I11 LSB | I21 LSB | faults sw/avg | |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
        for point, ref, avg, d, ok in steady:
            all_ok = all_ok and ok
            if tripped(ref) or tripped(avg):
                # A tripped run has no steady state: nothing to compare.
                cells = ("–",) * 7
            else:
                cells = tuple("%+.1f" % d[k] for k in ("f1", "f2", "U2", "I12", "I22", "I11", "I21"))
            out.append(
                "| %g | %g | %g | %.1f | %s | %.1f | %s | %s | %s | %s | %s | %s | %#x/%#x | %s |"
                % ((point[0], point[1], point[2], ref["f1_khz"], cells[0], ref["f2_khz"])
                   + cells[1:] + (ref["fault"], avg["fault"], verdict(ok, ref, avg))))
        passed = sum(1 for r in steady if r[4])
        out.append("\n%d of %d steady points within the limits (frequency %g %%, sensed %g LSB).\n"
                   % (passed, len(steady), LIMIT_FREQ_PCT, LIMIT_SENSED_LSB))
    if trans:
        out.append("### Transients (averaged against switching)\n")
        out.append("| transient | peak A sw | peak A avg | peak % | settling ms sw | settling ms avg "
                   "| settling % | least margin sw | least margin avg | margin units | |")
        out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
        for spec, ref, avg, d, ok in trans:
            all_ok = all_ok and ok
            if tripped(ref) or tripped(avg):
                cells = ("–",) * 3
            else:
                cells = ("%+.0f" % d["peak"], "%+.0f" % d["settle"], fmt_margin(d["margin"]))
            out.append(
                "| %s | %.1f | %.1f | %s | %.1f | %.1f | %s | %s | %s | %s | %s |"
                % (spec[0], ref["peak"], avg["peak"], cells[0], ref["settle"] * 1e3,
                   avg["settle"] * 1e3, cells[1], fmt_margin(ref["margin"]),
                   fmt_margin(avg["margin"]), cells[2], verdict(ok, ref, avg)))
        passed = sum(1 for r in trans if r[4])
        out.append("\n%d of %d transients within the limits (peak %g %%, settling %g %%, margin %g "
                   "units).\n" % (passed, len(trans), LIMIT_PEAK_PCT, LIMIT_SETTLE_PCT,
                                  LIMIT_MARGIN_UNITS))
    text = "\n".join(out)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")
    else:
        print(text)
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
