// The tank's steady output current from its time-domain solution, for the
// averaged model where the first harmonic fails: below resonance the winding
// voltage carries the square wave's harmonics, the rectifier conducts for a
// resonant half-cycle of Lr and Cr and then rests through a magnetising
// interval, and the first harmonic (which sees only the fundamental) gives a
// fraction of the current or none; far above resonance at light load the
// secondary capacitance's ring carries from one edge to the next.
//
// The circuit is the half-bridge LLC: the switch node with the switches'
// capacitance through the dead time and held at a rail after it, Lr with
// the primary resistance, Cr, Lm, an ideal transformer, the secondary
// capacitance and the rectifier clamping the winding at n (U2 + Vf). In units
// of the tank (time 1 / wr, voltage U1 / 2, current U1 / (2 Z0)) its periodic
// solution depends only on the dead time, fn = f / fr, the gain
// M = 2 n (U2 + Vf) / U1 and the tank's shape (Ln, the resistances over Z0,
// the capacitances over Cr), so one table over (dead time, fn, M) serves
// every input voltage and output voltage of a stage; it is worked out when a
// stage's tank is set (its resonance scale moves Z0 and with it the shape)
// and kept for the process, keyed by the shape, so that the plants of one
// process share it. The step only interpolates.
//
// The periodic solution: the state at the bridge's rising edge x0 such that
// half a period later it is -x0 (half-wave symmetry), by running half
// periods until a block of them repeats its mean; within the half period RK4
// in each mode, the mode's end (the rectifier current's zero, the winding
// reaching the clamp, the node reaching a rail or leaving it) located within
// the step.
#pragma once

#include "Korvel_plant_llc.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace plant {

namespace cycle_detail {

// The grid is llc_cycle's (Korvel_plant_llc.h), where the step reads it.
using llc_cycle::FN_COUNT;
using llc_cycle::FN_MIN;
using llc_cycle::FN_STEP;
using llc_cycle::M_COUNT;
using llc_cycle::TD_COUNT;
using llc_cycle::TD_STEP_TICKS;
inline constexpr int BLOCK_HALVES = 6;
inline constexpr int MAX_BLOCKS = 24;
// Steps per period of the fastest ring of the circuit: the secondary
// capacitance, or the switch node's while it swings, with Lr and Lm (about
// 1 MHz with the default tank).
inline constexpr double STEPS_PER_RING = 12.0;

struct State {
    double ir = 0;  // series current
    double vc = 0;  // resonant capacitor's voltage less its mean
    double im = 0;  // magnetising current
    double vp = 0;  // winding voltage
    double vb = -1; // switch node, -1 .. +1 (U1 / 2 about the mid-point)
    int mode = 0;   // +1 / -1: the rectifier conducts that way; 0: it blocks
    int node = -1;  // +1 / -1: the node held at that rail; 0: it swings
    State mirrored() const { return State{-ir, -vc, -im, -vp, -vb, -mode, -node}; }
};

// While the rectifier conducts it holds the winding at +-M plus its
// resistance's drop and the secondary capacitance carries nothing; while it
// blocks the series and magnetising currents' difference charges the
// capacitance, which rings with Lr and Lm until the winding reaches the clamp.
// Each half period opens with the dead time, in which the switch node is
// held by neither switch: the series current swings it across the two
// switches' capacitance (cn) toward the other rail, where that switch's body
// diode holds it while the current flows that way; when the switch turns on
// the node is at its rail (zero-voltage switching) or is taken there at once.
// At light load above resonance the dead time is a fifth of the half period
// and sets the phase at which the secondary ring meets the next edge, so it
// moves the current as much as the period does.
struct Tank {
    double fn, m, ln, rq, rr, cp;
    double cn = 1; // the switch node's capacitance over Cr
    double td = 0; // dead time, in the tank's time unit
    double winding(const State& x) const {
        return x.mode == 0 ? x.vp : x.mode * m + rr * (x.ir - x.im);
    }
    State slope(const State& x) const {
        const double vp = winding(x);
        return State{
            x.vb - x.vc - rq * x.ir - vp,   x.ir,   vp / ln, x.mode == 0 ? (x.ir - x.im) / cp : 0.0,
            x.node == 0 ? -x.ir / cn : 0.0, x.mode, x.node};
    }
    State rk4(const State& x, double h) const {
        const auto add = [](const State& a, const State& d, double w) {
            return State{a.ir + w * d.ir, a.vc + w * d.vc, a.im + w * d.im, a.vp + w * d.vp,
                         a.vb + w * d.vb, a.mode,          a.node};
        };
        const State a = slope(x);
        const State b = slope(add(x, a, h / 2));
        const State c = slope(add(x, b, h / 2));
        const State e = slope(add(x, c, h));
        return State{x.ir + h / 6 * (a.ir + 2 * b.ir + 2 * c.ir + e.ir),
                     x.vc + h / 6 * (a.vc + 2 * b.vc + 2 * c.vc + e.vc),
                     x.im + h / 6 * (a.im + 2 * b.im + 2 * c.im + e.im),
                     x.vp + h / 6 * (a.vp + 2 * b.vp + 2 * c.vp + e.vp),
                     x.vb + h / 6 * (a.vb + 2 * b.vb + 2 * c.vb + e.vb),
                     x.mode,
                     x.node};
    }
    // How far the rectifier's mode is from its end: > 0 while it lasts.
    double margin(const State& x) const {
        return x.mode == 0 ? m - std::fabs(x.vp) : x.mode * (x.ir - x.im);
    }
    // The same for the switch node within the dead time: a swinging node
    // ends at either rail (one margin each: the node may cross the whole
    // swing within one step, where a single distance to the nearer rail
    // would fall from the rail it leaves and seem to end at once); a held
    // one ends when the current turns to leave the rail.
    static double node_margin(const State& x, int rail) {
        return x.node == 0 ? 1.0 - rail * x.vb : (rail == x.node ? -x.node * x.ir : 1.0);
    }
    // From t0 to t1 of the half period, each mode's end located within its
    // step; the node moves only while free (the dead time).
    State run(State x, double t0, double t1, double h0, bool free, double& charge) const {
        double t = t0;
        for (int guard = 0; t < t1 - 1e-12 && guard < 8 * (static_cast<int>((t1 - t0) / h0) + 8);
             ++guard) {
            double h = std::min(h0, t1 - t);
            State y = rk4(x, h);
            // Which end comes first, and where within the step.
            int ended = 0; // 1: the rectifier's mode, 2: the node's
            double share = 1.0;
            const double r0 = margin(x);
            const double r1 = margin(y);
            if (r0 < 0) {
                ended = 1;
                share = 0;
            } else if (r1 < 0) {
                ended = 1;
                share = r0 / (r0 - r1);
            }
            for (int rail = -1; free && rail <= 1; rail += 2) {
                const double n0 = node_margin(x, rail);
                const double n1 = node_margin(y, rail);
                if (n0 < 0) {
                    ended = 2;
                    share = 0;
                } else if (n1 < 0 && n0 / (n0 - n1) < share) {
                    ended = 2;
                    share = n0 / (n0 - n1);
                }
            }
            if (ended != 0) {
                if (share > 0) {
                    // Time moves on by a little at least, so that a mode that
                    // begins at its own boundary cannot hold the clock.
                    h *= std::clamp(share, 1e-3, 1.0);
                    y = rk4(x, h);
                } else {
                    h = 0;
                    y = x;
                }
            }
            if (x.mode != 0) {
                charge += 0.5 * h * (std::fabs(x.ir - x.im) + std::fabs(y.ir - y.im));
            }
            x = y;
            t += h;
            if (ended == 1) {
                if (x.mode != 0) {
                    x.vp = x.mode * m; // the rectifier current has reached zero
                    x.mode = 0;
                } else {
                    // The winding has reached the clamp: the rectifier
                    // conducts the way the currents' difference drives it.
                    const double d = x.ir - x.im;
                    x.mode = d != 0 ? (d > 0 ? 1 : -1) : (x.vp > 0 ? 1 : -1);
                    x.vp = x.mode * m;
                }
            } else if (ended == 2) {
                if (x.node != 0) {
                    x.node = 0; // the current leaves the rail: the node swings back
                } else {
                    x.node = x.vb > 0 ? 1 : -1;
                    x.vb = x.node;
                }
            }
        }
        return x;
    }
    // Half a period from x, the switch that opens it turning on after the
    // dead time; returned with the rectified charge over it.
    State half(State x, int steps, double& charge) const {
        const double span = PI_ / fn;
        const double h0 = span / steps;
        const double dead = std::min(td, span);
        charge = 0;
        if (dead > 0) {
            x = run(x, 0, dead, h0, true, charge);
        }
        x.vb = 1;
        x.node = 1;
        return run(x, dead, span, h0, false, charge);
    }
    static constexpr double PI_ = 3.14159265358979323846;
};

// Steady mean rectified current over the period, in tank units (primary
// side), from x (the last point's solution, close to this one's): blocks of
// half periods until a block's mean no longer moves from the last one's.
// Near the gain at which conduction ends the solution need not repeat every
// period (the ring of the secondary capacitance meets the next edge at a
// different phase), so the mean of a block is what the output sees.
inline double steady_current(const Tank& tank, State& x, int steps) {
    double last = -1.0;
    double mean = 0;
    for (int b = 0; b < MAX_BLOCKS; ++b) {
        double sum = 0;
        for (int k = 0; k < BLOCK_HALVES; ++k) {
            double q = 0;
            const State y = tank.half(x, steps, q);
            x = y.mirrored();
            sum += q;
        }
        mean = sum / BLOCK_HALVES;
        if (b > 0 && std::fabs(mean - last) < 1e-3 * mean + 1e-4) {
            break;
        }
        last = mean;
    }
    return mean * tank.fn / Tank::PI_;
}

// The table of one tank shape: the steady output current per unit of
// n U1 / (2 Z0) over (fn, dead time, M): for each fn a row of M_COUNT per
// dead-time plane (llc_cycle::row_start). Its storage is made with it; each
// row is worked out when a step first needs it (about 6 ms a row), so that a
// simulated converter that waits, or regulates over a few rows, starts at
// once, and no step allocates. A row depends on nothing but the shape, so
// the values do not depend on the order the rows are asked for in.
//
// The built-in table is used where it lies (2.5 MB, of which a run touches
// the pages of the rows it regulates over), and the single-precision copy is
// made only for a plant that asks for it: a copy of each in every process
// had taken the simulator's heap from 0.2 to 4 MB.
struct Table {
    CycleShape shape{};
    std::vector<double> own;   // the rows worked out here; empty for the built-in table
    const double* d = nullptr; // FN_COUNT x TD_COUNT rows of M_COUNT: own or the built-in
    std::vector<float> f;      // the same, narrowed, once the single-precision plant asks
    std::unique_ptr<std::atomic<bool>[]> ready; // per plane and row
    std::mutex rows;
};

inline constexpr size_t TABLE_SIZE = static_cast<size_t>(FN_COUNT) * TD_COUNT * M_COUNT;

inline void fill_row(Table& t, int plane, int r) {
    const CycleShape& s = t.shape;
    // The fastest ring: the smaller of the two capacitances with Lr and Lm
    // in parallel.
    const double ring = 1.0 / std::sqrt(std::min(s.cp, s.cn) * s.ln / (1.0 + s.ln));
    const double fn = FN_MIN + r * FN_STEP;
    const int steps =
        static_cast<int>(std::ceil(Tank::PI_ / fn * ring * STEPS_PER_RING / (2.0 * Tank::PI_)));
    const size_t at = static_cast<size_t>(llc_cycle::row_start(r, plane));
    State x{};
    for (int c = 0; c < M_COUNT; ++c) {
        const Tank tank{fn,   llc_cycle::m_of(c),          s.ln, s.rq, s.rr, s.cp,
                        s.cn, plane * TD_STEP_TICKS * s.tu};
        t.own[at + c] = steady_current(tank, x, steps);
        if (!t.f.empty()) {
            t.f[at + c] = static_cast<float>(t.own[at + c]);
        }
    }
}

// Rows r and r + 1 of planes p and p + 1 worked out, if they are not yet,
// and one more row on either side: the step's number type may round fn into
// the next row.
inline void ensure_rows(Table& t, int plane, int r) {
    const int last = std::min(r + 2, FN_COUNT - 1);
    for (int p = plane; p <= std::min(plane + 1, TD_COUNT - 1); ++p) {
        for (int k = std::max(r - 1, 0); k <= last; ++k) {
            std::atomic<bool>& ready = t.ready[p * FN_COUNT + k];
            if (!ready.load(std::memory_order_acquire)) {
                const std::lock_guard<std::mutex> guard(t.rows);
                if (!ready.load(std::memory_order_relaxed)) {
                    fill_row(t, p, k);
                    ready.store(true, std::memory_order_release);
                }
            }
        }
    }
}

// The default tank's table, worked out when the simulator is built
// (korvel_cycle_rows.cpp writes it): the usual tank's rows are ready from the
// start, which spares a short run the eighth of its time that its start-up's
// rows would cost. Its shape is the key, compared exactly, so that any other
// tank still has its own rows worked out.
struct DefaultRows {
    CycleShape shape;
    const double* d; // TABLE_SIZE values
};
extern const DefaultRows DEFAULT_ROWS;

// The process's tables, one per tank shape, made on first use (their rows
// later, as the steps need them; the default tank's at once).
inline Table& table_for(const CycleShape& shape) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<Table>> tables;
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto& t : tables) {
        if (t->shape == shape) {
            return *t;
        }
    }
    auto t = std::make_unique<Table>();
    t->shape = shape;
    t->ready = std::make_unique<std::atomic<bool>[]>(static_cast<size_t>(TD_COUNT) * FN_COUNT);
    const bool built_in = shape == DEFAULT_ROWS.shape;
    if (built_in) {
        t->d = DEFAULT_ROWS.d;
    } else {
        t->own.assign(TABLE_SIZE, 0.0);
        t->d = t->own.data();
    }
    for (int r = 0; r < TD_COUNT * FN_COUNT; ++r) {
        t->ready[r].store(built_in);
    }
    tables.push_back(std::move(t));
    return *tables.back();
}

// The row of fn (the lower of the two the step interpolates between).
inline int row_of(double fn) {
    const double pos = std::clamp((fn - FN_MIN) * (1.0 / FN_STEP), 0.0, FN_COUNT - 1 - 1e-3);
    return static_cast<int>(pos);
}

// The plane of a dead time in timer ticks (the lower of the two).
inline int plane_of(double dead_ticks) {
    const double pos = std::clamp(dead_ticks / TD_STEP_TICKS, 0.0, TD_COUNT - 1 - 1e-3);
    return static_cast<int>(pos);
}

// The table in the plant's number type; the single-precision copy is made
// on the first call for it (rows worked out later fill it as well).
template <class T>
const T* table_data(Table& t) {
    if constexpr (sizeof(T) == sizeof(float)) {
        const std::lock_guard<std::mutex> guard(t.rows);
        if (t.f.empty()) {
            t.f.resize(TABLE_SIZE);
            for (size_t i = 0; i < TABLE_SIZE; ++i) {
                t.f[i] = static_cast<float>(t.d[i]);
            }
        }
        return t.f.data();
    } else {
        return t.d;
    }
}

} // namespace cycle_detail

} // namespace plant
