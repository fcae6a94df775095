#!/usr/bin/python3
# Plots the tank design check (docs/tank-design.md) from the CSV files that
# korvel_tank_design --csv DIR writes: the stage's output current over the
# switching frequency at a held output voltage (cycle-by-cycle against first
# harmonic), and the first-harmonic gain curves with the gain every corner
# needs at the frequency each model finds for it.
# Usage: plot_tank.py CSV_DIR IMG_DIR
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

F_OPEN = 120e6 / 1410 / 1e3  # the open-loop limit, kHz
F_MAX = 250.0
MARGIN = 1.05


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def limits(ax):
    ax.axvspan(40, F_OPEN, color="0.85")
    ax.axvspan(F_OPEN, F_OPEN * MARGIN, color="0.93")
    ax.axvspan(F_MAX / MARGIN, F_MAX, color="0.93")
    ax.axvspan(F_MAX, 300, color="0.85")


def curves(src, dst):
    data = rows(src + "/tank-curves.csv")
    fig, axes = plt.subplots(2, 3, figsize=(13, 7.5), sharex=True)
    for r, u1 in enumerate(("345", "415")):
        for c, u2 in enumerate(("44", "54", "58")):
            ax = axes[r][c]
            limits(ax)
            for rect, colour in (("diode", "C0"), ("sr", "C1")):
                pts = [d for d in data if d["u1"] == u1 and d["u2"] == u2 and d["rect"] == rect]
                f = [float(d["f_hz"]) / 1e3 for d in pts]
                label = "body diodes" if rect == "diode" else "SRs driven"
                ax.plot(f, [float(d["i_cycle"]) for d in pts], colour, label="cycle, " + label)
                ax.plot(f, [float(d["i_fha"]) for d in pts], colour, ls="--", lw=1,
                        label="FHA, " + label)
            ax.set_xlim(70, 265)
            ax.set_ylim(0, 60)
            ax.set_title(f"U1 {u1} V, U2 {u2} V (held)")
            ax.grid(alpha=0.3)
            if r == 1:
                ax.set_xlabel("switching frequency, kHz")
            if c == 0:
                ax.set_ylabel("stage output current, A")
    axes[0][0].legend(fontsize=8, loc="upper right")
    fig.suptitle("Output current over frequency; grey: outside the controller's range "
                 "(light: the 5 % margin)")
    fig.tight_layout()
    fig.savefig(dst + "/tank-curves.png", dpi=90)


def gain(src, dst):
    g = rows(src + "/tank-gain.csv")
    corners = rows(src + "/tank-corners.csv")
    fig, ax = plt.subplots(figsize=(9, 6))
    limits(ax)
    for i, colour in (("1", "C2"), ("5", "C0"), ("15", "C1"), ("30", "C3")):
        pts = [d for d in g if d["i"] == i]
        ax.plot([float(d["f_hz"]) / 1e3 for d in pts], [float(d["gain"]) for d in pts], colour,
                lw=1, label=f"FHA gain, {i} A at 54 V")
    for i, colour in (("5", "C0"), ("15", "C1"), ("30", "C3")):
        pts = [d for d in corners if d["i"] == i]
        ax.plot([float(d["f_fha_diode"]) / 1e3 for d in pts], [float(d["gain_diode"]) for d in pts],
                "o", mfc="none", color=colour, ms=5)
        ax.plot([float(d["f_cycle_diode"]) / 1e3 for d in pts],
                [float(d["gain_diode"]) for d in pts], "o", color=colour, ms=4,
                label=f"corners at {i} A: cycle (filled), FHA (open)")
    ax.set_xlim(70, 265)
    ax.set_ylim(0.6, 1.8)
    ax.set_xlabel("switching frequency, kHz")
    ax.set_ylabel("gain 2 n U_sec / U1")
    ax.grid(alpha=0.3)
    ax.legend(fontsize=8)
    ax.set_title("Gain curves and the gain each corner needs (body diodes)")
    fig.tight_layout()
    fig.savefig(dst + "/tank-gain.png", dpi=90)


if __name__ == "__main__":
    curves(sys.argv[1], sys.argv[2])
    gain(sys.argv[1], sys.argv[2])
