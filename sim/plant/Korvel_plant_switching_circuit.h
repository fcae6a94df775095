// The circuit of one LLC half-bridge stage as the switching-cycle model sees
// it: a linear system per topology, and the exact state transition of each
// topology over power-of-two multiples of a small time unit.
//
// Between switching events the stage is linear: the switch node is held at a
// rail (a gate or a body diode conducts) or floats on the switches' output
// capacitance; the rectifier clamps the winding to the output (one half by its
// SR channel or its body diode) or is open and the secondary capacitance
// takes the winding current. With the inputs (U1, the output voltage, the
// diode's forward voltage) carried as constant states, each topology is
// x' = A x, and its transition over 2^k units is exp(A 2^k u), obtained once
// by a series for one unit and repeated squaring. A span of time is then a
// few matrix-vector products, and an event inside a span is found by halving
// it or by stepping from an estimated crossing, with no step-size error
// anywhere. Transitions are kept for every span of d 32^k units (d = 1..31,
// k = 0..2), so that any span below 1024 units (1.1 us) is at most two
// products and any below 4096 units (4.3 us) at most three.
//
// The products are the simulation's inner loop, so a transition is kept only
// by the part that can differ from the identity (the dynamic rows over the
// dynamic and input columns: the output charge feeds nothing back and the
// inputs are constant), and the product is a template on whether the switch
// node and the winding are free, so that each topology's product is a fixed
// sequence of multiply-adds over the columns it has.
#pragma once

#include <cstdint>

namespace plant::sw {

// One time unit: an eighth of the 120 MHz timer tick. Every gate, SR and
// capture edge falls on a tick, so every scheduled event falls on a unit, and
// events found by root finding are placed to within one unit (1.04 ns).
inline constexpr int64_t UNITS_PER_TICK = 8;
inline constexpr double UNIT_S = 1.0 / (120e6 * UNITS_PER_TICK);
// Transitions are kept for d 32^k units, d = 1..31, k = 0..DIGITS - 1.
inline constexpr int RADIX_BITS = 5;
inline constexpr int RADIX = 1 << RADIX_BITS;
inline constexpr int DIGITS = 3;
inline constexpr int64_t MAX_SPAN = 4095;

// State vector: the dynamic states, the output charge and the inputs.
enum Slot : int {
    IR = 0,   // resonant-inductor current, out of the switch node into the tank
    VCR = 1,  // resonant-capacitor voltage
    IM = 2,   // magnetising current
    VSW = 3,  // switch node over the negative rail
    VP = 4,   // primary winding voltage (across Lm)
    QOUT = 5, // charge delivered into the output since it was last cleared
    U1 = 6,   // input voltage (constant over a span)
    UO = 7,   // output voltage the rectifier clamps to (constant over a span)
    ONE = 8,  // 1, for the diode's forward voltage
    N = 9,
};

enum class Node : uint8_t { Top, Bottom, Free };
enum class Rect : uint8_t { ADiode, ASr, BDiode, BSr, Open };
inline constexpr int NODE_COUNT = 3;
inline constexpr int RECT_COUNT = 5;

inline bool rect_a(Rect r) {
    return r == Rect::ADiode || r == Rect::ASr;
}
inline bool rect_b(Rect r) {
    return r == Rect::BDiode || r == Rect::BSr;
}

// The circuit's constants, primary side unless said otherwise.
struct CircuitParams {
    double lr_h = 0;
    double r_prim_ohm = 0;
    double cr_f = 0;
    double lm_h = 0;
    double n = 1;           // primary turns per secondary half-winding
    double c_node_f = 0;    // switch node: both switches' output capacitance
    double c_p_f = 0;       // secondary capacitance referred to the primary winding
    double r_diode_ohm = 0; // secondary path while a body diode conducts (with the ESR)
    double r_sr_ohm = 0;    // secondary path while an SR channel conducts (with the ESR)
    double vf_v = 0;        // body diode forward voltage

    bool operator==(const CircuitParams&) const = default;
};

struct Matrix {
    double m[N][N];
};

// The part of a transition (or of the system matrix) that is not the
// identity: rows IR..QOUT, columns IR..VP and U1..ONE (QOUT's column is zero
// but for its own diagonal, which stays 1).
inline constexpr int ROWS = QOUT + 1;
inline constexpr int COLS = N - 1;
constexpr int col(int slot) {
    return slot < QOUT ? slot : slot - 1;
}
struct Transition {
    double m[ROWS][COLS];
};
Transition compact(const Matrix& a);

// The algebraic states of the topology (a clamped node, a clamped winding)
// set from the others, so that a state is always complete.
void settle_algebraic(const CircuitParams& p, Node node, Rect rect, double* x);

// The clamped winding's voltage as the state's weights: v_p = uo * x[UO] +
// one * x[ONE] + r * (x[IR] - x[IM]).
struct Winding {
    double uo = 0;
    double one = 0;
    double r = 0;
};
Winding winding_of(const CircuitParams& p, Rect rect);

// The system matrix of one topology, for tests and the cache.
Matrix system_matrix(const CircuitParams& p, Node node, Rect rect);

class TransitionCache {
  public:
    void configure(const CircuitParams& p);
    const CircuitParams& params() const { return p_; }
    // The transitions of one topology, worked out on first use: step[k][d]
    // is exp(A d 32^k units) ([k][0] is unused); rate is A times one unit,
    // for the slopes an event search needs.
    struct Table {
        Transition step[DIGITS][RADIX];
        Transition rate;
    };
    const Table& table(Node node, Rect rect) {
        const int topo = static_cast<int>(node) * RECT_COUNT + static_cast<int>(rect);
        if (!valid_[topo]) {
            build(topo);
        }
        return t_[topo];
    }

  private:
    void build(int topo);
    CircuitParams p_{};
    bool valid_[NODE_COUNT * RECT_COUNT]{};
    Table t_[NODE_COUNT * RECT_COUNT]{};
};

// y = T x for the dynamic rows of a topology with the node free or not and
// the winding open or not; the rows and columns of a clamped node or winding
// and the inputs are copied. The sums run in a fixed order (the topology's
// dynamic states, the inputs, then the free node and the open winding).
template <bool Free, bool Open>
inline void apply(const Transition& t, const double* x, double* y) {
    const double x0 = x[IR];
    const double x1 = x[VCR];
    const double x2 = x[IM];
    const double x3 = x[VSW];
    const double x4 = x[VP];
    const double u1 = x[U1];
    const double uo = x[UO];
    const double one = x[ONE];
    const auto row = [&](int i) {
        const double* r = t.m[i];
        double s = r[col(IR)] * x0 + r[col(VCR)] * x1 + r[col(IM)] * x2 + r[col(U1)] * u1 +
                   r[col(UO)] * uo + r[col(ONE)] * one;
        if constexpr (Free) {
            s += r[col(VSW)] * x3;
        }
        if constexpr (Open) {
            s += r[col(VP)] * x4;
        }
        return s;
    };
    const double y0 = row(IR);
    const double y1 = row(VCR);
    const double y2 = row(IM);
    const double y3 = Free ? row(VSW) : x3;
    const double y4 = Open ? row(VP) : x4;
    const double y5 = Open ? x[QOUT] : x[QOUT] + row(QOUT);
    y[IR] = y0;
    y[VCR] = y1;
    y[IM] = y2;
    y[VSW] = y3;
    y[VP] = y4;
    y[QOUT] = y5;
    y[U1] = u1;
    y[UO] = uo;
    y[ONE] = one;
}

// y = exp(A units) x, 0 <= units <= MAX_SPAN: one product per non-zero digit.
template <bool Free, bool Open>
inline void propagate_units(const TransitionCache::Table& t, int64_t units, const double* x,
                            double* y) {
    const auto d2 = static_cast<int>((units >> (2 * RADIX_BITS)) & (RADIX - 1));
    const auto d1 = static_cast<int>((units >> RADIX_BITS) & (RADIX - 1));
    const auto d0 = static_cast<int>(units & (RADIX - 1));
    const double* from = x;
    if (d2 != 0) {
        apply<Free, Open>(t.step[2][d2], from, y);
        from = y;
    }
    if (d1 != 0) {
        apply<Free, Open>(t.step[1][d1], from, y);
        from = y;
    }
    if (d0 != 0) {
        apply<Free, Open>(t.step[0][d0], from, y);
        from = y;
    }
    if (from == x) {
        for (int i = 0; i < N; ++i) {
            y[i] = x[i];
        }
    }
}
static_assert(DIGITS == 3 && MAX_SPAN < (int64_t{1} << (DIGITS * RADIX_BITS)),
              "propagate_units takes three digits");

} // namespace plant::sw
