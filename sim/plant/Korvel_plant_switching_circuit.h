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
// it or by stepping from an interpolated guess, with no step-size error
// anywhere. Transitions are kept for every span of d 16^k units (d = 1..15,
// k = 0..2), so that any span below 4096 units (4.3 us) is at most three
// products.
#pragma once

#include <cstdint>

namespace plant::sw {

// One time unit: an eighth of the 120 MHz timer tick. Every gate, SR and
// capture edge falls on a tick, so every scheduled event falls on a unit, and
// events found by root finding are placed to within one unit (1.04 ns).
inline constexpr int64_t UNITS_PER_TICK = 8;
inline constexpr double UNIT_S = 1.0 / (120e6 * UNITS_PER_TICK);
// Transitions are kept for d 16^k units, d = 1..15, k = 0..DIGITS - 1.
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

// y = T x for the dynamic rows; the input rows are copied. Then the
// algebraic states of the topology (a clamped node, a clamped winding) are
// set from the others, so that a state is always complete.
void propagate(const Matrix& t, Node node, Rect rect, const double* x, double* y);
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
    // The transitions of one topology, worked out on first use: [k][d] is
    // exp(A d 16^k units) ([k][0] is unused).
    using Table = Matrix[DIGITS][16];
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

// y = exp(A units) x, 0 < units <= MAX_SPAN: one product per non-zero digit.
void propagate_units(const TransitionCache::Table& t, Node node, Rect rect, int64_t units,
                     const double* x, double* y);

} // namespace plant::sw
