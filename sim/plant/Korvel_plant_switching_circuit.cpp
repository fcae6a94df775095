#include "Korvel_plant_switching_circuit.h"

#include <cstring>

namespace plant::sw {

namespace {

// Terms of the series for one unit: the largest entry of A u is about 0.45
// (the switch node's capacitance against the tank current), so 16 terms are
// exact to the last bit.
constexpr int SERIES_TERMS = 16;

void clear(Matrix& a) {
    std::memset(a.m, 0, sizeof(a.m));
}

void multiply(const Matrix& a, const Matrix& b, Matrix& c) {
    for (int i = 0; i < N; ++i) {
        for (int j = 0; j < N; ++j) {
            double s = 0.0;
            for (int k = 0; k < N; ++k) {
                s += a.m[i][k] * b.m[k][j];
            }
            c.m[i][j] = s;
        }
    }
}

// The winding voltage of a clamped rectifier as a row over the state:
// v_p = +-n (Uo + V) + n^2 R (i_r - i_m).
void winding_row(const CircuitParams& p, Rect rect, double* row) {
    const bool a = rect_a(rect);
    const bool sr = rect == Rect::ASr || rect == Rect::BSr;
    const double sign = a ? 1.0 : -1.0;
    const double r = sr ? p.r_sr_ohm : p.r_diode_ohm;
    const double v = sr ? 0.0 : p.vf_v;
    row[UO] = sign * p.n;
    row[ONE] = sign * p.n * v;
    row[IR] = p.n * p.n * r;
    row[IM] = -p.n * p.n * r;
}

} // namespace

Matrix system_matrix(const CircuitParams& p, Node node, Rect rect) {
    Matrix a;
    clear(a);
    // The switch node and the winding voltage as rows over the state.
    double vsw[N]{};
    double vp[N]{};
    switch (node) {
    case Node::Top:
        vsw[U1] = 1.0;
        break;
    case Node::Bottom:
        break;
    case Node::Free:
        vsw[VSW] = 1.0;
        break;
    }
    if (rect == Rect::Open) {
        vp[VP] = 1.0;
    } else {
        winding_row(p, rect, vp);
    }
    // Lr di_r/dt = v_sw - R i_r - v_cr - v_p
    for (int j = 0; j < N; ++j) {
        a.m[IR][j] = (vsw[j] - vp[j]) / p.lr_h;
        a.m[IM][j] = vp[j] / p.lm_h;
    }
    a.m[IR][IR] -= p.r_prim_ohm / p.lr_h;
    a.m[IR][VCR] -= 1.0 / p.lr_h;
    a.m[VCR][IR] = 1.0 / p.cr_f;
    if (node == Node::Free) {
        a.m[VSW][IR] = -1.0 / p.c_node_f;
    }
    if (rect == Rect::Open) {
        a.m[VP][IR] = 1.0 / p.c_p_f;
        a.m[VP][IM] = -1.0 / p.c_p_f;
    } else {
        const double sign = rect_a(rect) ? 1.0 : -1.0;
        a.m[QOUT][IR] = sign * p.n;
        a.m[QOUT][IM] = -sign * p.n;
    }
    return a;
}

Transition compact(const Matrix& a) {
    Transition t{};
    for (int i = 0; i < ROWS; ++i) {
        for (int j = 0; j < N; ++j) {
            if (j != QOUT) {
                t.m[i][col(j)] = a.m[i][j];
            }
        }
    }
    return t;
}

void settle_algebraic(const CircuitParams& p, Node node, Rect rect, double* x) {
    if (node == Node::Top) {
        x[VSW] = x[U1];
    } else if (node == Node::Bottom) {
        x[VSW] = 0.0;
    }
    if (rect != Rect::Open) {
        double row[N]{};
        winding_row(p, rect, row);
        x[VP] = row[UO] * x[UO] + row[ONE] * x[ONE] + row[IR] * x[IR] + row[IM] * x[IM];
    }
}

Winding winding_of(const CircuitParams& p, Rect rect) {
    Winding w{};
    if (rect != Rect::Open) {
        double row[N]{};
        winding_row(p, rect, row);
        w.uo = row[UO];
        w.one = row[ONE];
        w.r = row[IR];
    }
    return w;
}

void TransitionCache::configure(const CircuitParams& p) {
    if (p == p_) {
        return;
    }
    p_ = p;
    for (bool& v : valid_) {
        v = false;
    }
}

void TransitionCache::build(int topo) {
    const auto node = static_cast<Node>(topo / RECT_COUNT);
    const auto rect = static_cast<Rect>(topo % RECT_COUNT);
    Matrix a = system_matrix(p_, node, rect);
    for (auto& row : a.m) {
        for (double& v : row) {
            v *= UNIT_S;
        }
    }
    // exp(A u) = sum (A u)^k / k!
    Matrix sum;
    Matrix term;
    Matrix next;
    clear(sum);
    clear(term);
    for (int i = 0; i < N; ++i) {
        sum.m[i][i] = 1.0;
        term.m[i][i] = 1.0;
    }
    for (int k = 1; k <= SERIES_TERMS; ++k) {
        multiply(term, a, next);
        for (int i = 0; i < N; ++i) {
            for (int j = 0; j < N; ++j) {
                term.m[i][j] = next.m[i][j] / k;
                sum.m[i][j] += term.m[i][j];
            }
        }
    }
    // The products in full; only their non-identity part is kept. Each
    // digit's unit is the square of half the previous digit's radix.
    Table& table = t_[topo];
    Matrix unit = sum;
    Matrix half;
    for (int k = 0; k < DIGITS; ++k) {
        if (k > 0) {
            // 32^k units: the square of 16 32^(k-1) units.
            multiply(half, half, unit);
        }
        Matrix t = unit;
        table.step[k][1] = compact(t);
        for (int d = 2; d < RADIX; ++d) {
            Matrix next;
            multiply(t, unit, next);
            t = next;
            table.step[k][d] = compact(t);
            if (d == RADIX / 2) {
                half = t;
            }
        }
    }
    table.rate = compact(a);
    valid_[topo] = true;
}

} // namespace plant::sw
