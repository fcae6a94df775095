#!/usr/bin/env python3
# Which protection decisions change with the board's sensing assumptions.
#
# Runs each scenario once with the plant's default sensing and once per
# alternative (a `plant NAME VALUE` line put in front of a copy of the
# scenario), through korvel_sim as a program, and prints a Markdown table:
# per scenario and alternative, the fault bits and drive bits the run saw
# (the trace's fault_or / drive_or columns over the whole run) and whether its
# expectations held, marked where they differ from the default run.
# docs/plant-model.md ("Sensing as named choices") holds its last result.
#
# Usage: scripts/sensing-choices.py [KORVEL_SIM] [SCENARIO...]
#   KORVEL_SIM  default build/default/sim/korvel_sim
#   SCENARIO    default every sim/scenarios/*.txt
import concurrent.futures
import csv
import glob
import os
import subprocess
import sys
import tempfile

ALTERNATIVES = [
    ("default", []),
    ("I11: rectified mean", [("i_prim_sense", "1")]),
    ("I11: amplitude", [("i_prim_sense", "2")]),
    ("I11: RC 10 us", [("prim_filter", "10e-6")]),
    ("I12: lag 50 us", [("i_out_filter", "50e-6")]),
    ("I12: ripple", [("i_out_ripple", "1")]),
    ("I12: ripple, lag 5 us", [("i_out_ripple", "1"), ("i_out_filter", "5e-6")]),
    ("U2: ESR drop", [("u2_esr_drop", "1"), ("esr", "0.02")]),
]

FAULTS = [(0x0001, "I11OC"), (0x0002, "I21OC"), (0x0004, "I12OC"), (0x0008, "I22OC"),
          (0x0010, "U1"), (0x0020, "U2"), (0x0040, "COM"), (0x0080, "TEMP"),
          (0x0100, "CAP"), (0x0200, "POWER"), (0x0400, "OPEN")]


def fault_names(bits):
    names = [n for b, n in FAULTS if bits & b]
    return "+".join(names) if names else "none"


def run(sim, scenario, settings):
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, os.path.basename(scenario))
        with open(scenario) as f:
            text = f.read()
        with open(path, "w") as f:
            for name, value in settings:
                f.write(f"plant {name} {value}\n")
            f.write(text)
        trace = os.path.join(d, "trace.csv")
        p = subprocess.run([sim, "--batch", "--scenario", path, "--trace", trace,
                            "--trace-interval", "1ms"], capture_output=True, text=True)
        faults = 0
        with open(trace) as f:
            for row in csv.DictReader(f):
                faults |= int(row["fault_or"])
        held = p.returncode == 0
        failed = [l for l in p.stdout.splitlines() + p.stderr.splitlines()
                  if "expectations failed" in l]
        return faults, held, failed[0].split(": ", 1)[-1] if failed else ""


def main():
    args = sys.argv[1:]
    sim = "build/default/sim/korvel_sim"
    if args and not args[0].endswith(".txt"):
        sim = args.pop(0)
    scenarios = args or sorted(glob.glob("sim/scenarios/*.txt"))
    jobs = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        for s in scenarios:
            for label, settings in ALTERNATIVES:
                jobs[(s, label)] = pool.submit(run, sim, s, settings)
    labels = [label for label, _ in ALTERNATIVES]
    print("| scenario | " + " | ".join(labels) + " |")
    print("|---" * (len(labels) + 1) + "|")
    changes = 0
    for s in scenarios:
        base = jobs[(s, "default")].result()
        cells = []
        for label in labels:
            faults, held, failed = jobs[(s, label)].result()
            cell = fault_names(faults) + ("" if held else f" ({failed})")
            if label != "default" and (faults != base[0] or held != base[1]):
                cell = f"**{cell}**"
                changes += 1
            cells.append(cell)
        print(f"| {os.path.basename(s)} | " + " | ".join(cells) + " |")
    print(f"\n{changes} runs differ from the default sensing (in bold).")


if __name__ == "__main__":
    main()
