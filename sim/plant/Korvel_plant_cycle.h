// The tank's steady output current from its time-domain solution, for the
// averaged model where the first harmonic fails: below resonance the winding
// voltage carries the square wave's harmonics, the rectifier conducts for a
// resonant half-cycle of Lr and Cr and then rests through a magnetising
// interval, and the first harmonic (which sees only the fundamental) gives a
// fraction of the current or none.
//
// The circuit is the ideal half-bridge LLC: the bridge's square wave, Lr with
// the primary resistance, Cr, Lm, an ideal transformer and the rectifier
// clamping the winding at n (U2 + Vf). In units of the tank (time 1 / wr,
// voltage U1 / 2, current U1 / (2 Z0)) its periodic solution depends only on
// fn = f / fr, the gain M = 2 n (U2 + Vf) / U1, Ln = Lm / Lr and R / Z0, so
// one table over (fn, M) serves every input voltage and output voltage of a
// stage; it is worked out when a stage's tank is set (its resonance scale
// moves Z0 and with it R / Z0) and kept for the process, keyed by (Ln, R / Z0),
// so that the plants of one process share it. The step only interpolates.
//
// The periodic solution: the state at the bridge's rising edge x0 such that
// half a period later it is -x0 (half-wave symmetry), by Newton's method on
// that map; within the half period RK4 in each conduction mode, the mode's
// end (the rectifier current's zero, the magnetising voltage reaching the
// clamp) located within the step.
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
using llc_cycle::M_STEP;
inline constexpr int BLOCK_HALVES = 6;
inline constexpr int MAX_BLOCKS = 24;
// Steps per period of the ring of the secondary capacitance with Lr and Lm
// (about 1 MHz with the default tank), the fastest motion of the circuit.
inline constexpr double STEPS_PER_RING = 12.0;

struct State {
    double ir = 0; // series current
    double vc = 0; // resonant capacitor's voltage less its mean
    double im = 0; // magnetising current
    double vp = 0; // winding voltage
    int mode = 0;  // +1 / -1: the rectifier conducts that way; 0: it blocks
};

// While the rectifier conducts it holds the winding at +-M plus its
// resistance's drop and the secondary capacitance carries nothing; while it
// blocks the series and magnetising currents' difference charges the
// capacitance, which rings with Lr and Lm until the winding reaches the clamp.
struct Tank {
    double fn, m, ln, rq, rr, cp;
    double winding(const State& x) const {
        return x.mode == 0 ? x.vp : x.mode * m + rr * (x.ir - x.im);
    }
    State slope(const State& x) const {
        const double vp = winding(x);
        return State{1.0 - x.vc - rq * x.ir - vp, x.ir, vp / ln,
                     x.mode == 0 ? (x.ir - x.im) / cp : 0.0, x.mode};
    }
    State rk4(const State& x, double h) const {
        const auto add = [](const State& a, const State& d, double w) {
            return State{a.ir + w * d.ir, a.vc + w * d.vc, a.im + w * d.im, a.vp + w * d.vp,
                         a.mode};
        };
        const State a = slope(x);
        const State b = slope(add(x, a, h / 2));
        const State c = slope(add(x, b, h / 2));
        const State e = slope(add(x, c, h));
        return State{x.ir + h / 6 * (a.ir + 2 * b.ir + 2 * c.ir + e.ir),
                     x.vc + h / 6 * (a.vc + 2 * b.vc + 2 * c.vc + e.vc),
                     x.im + h / 6 * (a.im + 2 * b.im + 2 * c.im + e.im),
                     x.vp + h / 6 * (a.vp + 2 * b.vp + 2 * c.vp + e.vp), x.mode};
    }
    // How far the mode is from its end: > 0 while it lasts.
    double margin(const State& x) const {
        return x.mode == 0 ? m - std::fabs(x.vp) : x.mode * (x.ir - x.im);
    }
    // Half a period from x with the bridge at +1, each mode's end located
    // within its step; returned with the rectified charge over it.
    State half(State x, int steps, double& charge) const {
        const double span = PI_ / fn;
        const double h0 = span / steps;
        double t = 0;
        charge = 0;
        for (int guard = 0; t < span - 1e-12 && guard < 4 * steps; ++guard) {
            double h = std::min(h0, span - t);
            State y = rk4(x, h);
            const double m0 = margin(x);
            const double m1 = margin(y);
            bool ended = false;
            if (m1 < 0 && m0 >= 0) {
                // Time moves on by a little at least, so that a mode that
                // begins at its own boundary cannot hold the clock.
                h *= std::clamp(m0 / (m0 - m1), 1e-3, 1.0);
                y = rk4(x, h);
                ended = true;
            } else if (m0 < 0) {
                h = 0;
                y = x;
                ended = true;
            }
            if (x.mode != 0) {
                charge += 0.5 * h * (std::fabs(x.ir - x.im) + std::fabs(y.ir - y.im));
            }
            x = y;
            t += h;
            if (ended) {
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
            }
        }
        return x;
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
            x = State{-y.ir, -y.vc, -y.im, -y.vp, -y.mode};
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
// n U1 / (2 Z0) over (fn, M). Its storage is made with it; each fn's row is
// worked out when a step first needs it (about 5 ms a row), so that a
// simulated converter that waits, or regulates over a few rows, starts at
// once, and no step allocates. A row depends on nothing but the shape, so
// the values do not depend on the order the rows are asked for in.
struct Table {
    double ln = 0;
    double rq = 0;
    double rr = 0;
    double cp = 0;
    std::vector<double> d; // FN_COUNT rows of M_COUNT
    std::vector<float> f;  // the same, narrowed for the single-precision plant
    std::unique_ptr<std::atomic<bool>[]> ready;
    std::mutex rows;
};

inline void fill_row(Table& t, int r) {
    const double ring = 1.0 / std::sqrt(t.cp * t.ln / (1.0 + t.ln));
    const double fn = FN_MIN + r * FN_STEP;
    const int steps =
        static_cast<int>(std::ceil(Tank::PI_ / fn * ring * STEPS_PER_RING / (2.0 * Tank::PI_)));
    const size_t at = static_cast<size_t>(r) * M_COUNT;
    State x{};
    for (int c = 0; c < M_COUNT; ++c) {
        const Tank tank{fn, c * M_STEP, t.ln, t.rq, t.rr, t.cp};
        t.d[at + c] = steady_current(tank, x, steps);
        t.f[at + c] = static_cast<float>(t.d[at + c]);
    }
}

// Rows r and r + 1 worked out, if they are not yet, and one more on either
// side: the step's number type may round fn into the next row.
inline void ensure_rows(Table& t, int r) {
    const int last = std::min(r + 2, FN_COUNT - 1);
    for (int k = std::max(r - 1, 0); k <= last; ++k) {
        if (!t.ready[k].load(std::memory_order_acquire)) {
            const std::lock_guard<std::mutex> guard(t.rows);
            if (!t.ready[k].load(std::memory_order_relaxed)) {
                fill_row(t, k);
                t.ready[k].store(true, std::memory_order_release);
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
    double ln, rq, rr, cp;
    const double* d; // FN_COUNT rows of M_COUNT
};
extern const DefaultRows DEFAULT_ROWS;

// The process's tables, one per tank shape, made on first use (their rows
// later, as the steps need them; the default tank's at once).
inline Table& table_for(double ln, double rq, double rr, double cp) {
    static std::mutex lock;
    static std::vector<std::unique_ptr<Table>> tables;
    const std::lock_guard<std::mutex> guard(lock);
    for (const auto& t : tables) {
        if (t->ln == ln && t->rq == rq && t->rr == rr && t->cp == cp) {
            return *t;
        }
    }
    auto t = std::make_unique<Table>();
    t->ln = ln;
    t->rq = rq;
    t->rr = rr;
    t->cp = cp;
    t->d.assign(static_cast<size_t>(FN_COUNT) * M_COUNT, 0.0);
    t->f.assign(t->d.size(), 0.0f);
    t->ready = std::make_unique<std::atomic<bool>[]>(FN_COUNT);
    const DefaultRows& b = DEFAULT_ROWS;
    const bool built_in = ln == b.ln && rq == b.rq && rr == b.rr && cp == b.cp;
    if (built_in) {
        for (size_t i = 0; i < t->d.size(); ++i) {
            t->d[i] = b.d[i];
            t->f[i] = static_cast<float>(b.d[i]);
        }
    }
    for (int r = 0; r < FN_COUNT; ++r) {
        t->ready[r].store(built_in);
    }
    tables.push_back(std::move(t));
    return *tables.back();
}

// The row of fn (the lower of the two the step interpolates between).
inline int row_of(double fn) {
    const double pos = std::clamp((fn - FN_MIN) / FN_STEP, 0.0, FN_COUNT - 1 - 1e-3);
    return static_cast<int>(pos);
}

template <class T>
const T* table_data(const Table& t) {
    if constexpr (sizeof(T) == sizeof(float)) {
        return t.f.data();
    } else {
        return t.d.data();
    }
}

} // namespace cycle_detail

} // namespace plant
