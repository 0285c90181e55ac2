// The interpolant of a table of log10 kappa on a (log10 T, log10 R) grid, in
// one place: the four operations (tabulated_type.cpp) and the evaluator's
// bulk kernel (tabulated_kernel.h) both compute a point with locate and
// cell_values, so that their results cannot drift apart.
//
// The interpolant is bicubic Hermite: in each cell a polynomial of degree 3
// in each variable, fixed by the value and the derivatives d/dx, d/dy and
// d2/dxdy at the cell's four nodes.  Neighbouring cells share their nodes'
// data, so the interpolant and both first derivatives are continuous across
// every grid line, and it equals the table at the nodes.  The node
// derivatives are those of the not-a-knot cubic spline through each row and
// column (tabulated_grid.cpp): where the table has no blank, the interpolant
// is the bicubic spline, C2.  The cells' polynomial coefficients are computed
// once, when the grid is made, so that a point costs a cell lookup on each
// axis and one polynomial.
//
// R = rho / T6^3 with rho in g cm^-3 and T6 = T / 1e6 K:
//   log10 R = log10 rho - 3 log10 T + 18.
// From the natural logarithms the entries take:
//   x = ln T * log10(e),  y = (ln rho * log10(e) - x * 3) + 18,
//   ln kappa = p(x, y) * ln 10,
//   d ln kappa / d ln rho = dp/dy,
//   d ln kappa / d ln T = dp/dx - dp/dy * 3  (dp/dx at fixed R).
// Outside the grid, in a cell with a blank corner, and for NaN inputs every
// output is NaN: the table says nothing there, and nothing is extrapolated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

namespace sorvanith::tabulated {

inline constexpr double log10_R_offset = 18.0;  // 3 log10(1e6 K)
inline constexpr double dlogR_per_dlogT = 3.0;  // log10 R falls by 3 per decade of T at fixed rho
// How far beyond an end of an axis, in dex, a point still counts as on the
// end: far above the rounding of ln T and ln rho into the grid's
// coordinates, far below any meaning of the table.
inline constexpr double edge_slack = 1e-12;

// One axis of the grid: its nodes, strictly increasing, and a lookup table
// over bins of equal width that gives, for each bin, the cell holding its
// lower edge.  The bins are at most half as wide as the narrowest cell, so
// that a bin meets at most two cells and finding a cell is a multiplication,
// a load and one comparison, without a branch; an axis whose narrowest cell
// would need too many bins walks instead (`walks`).
struct grid_axis {
    std::vector<double> nodes;
    std::vector<double> inverse_widths;  // 1 / (nodes[k + 1] - nodes[k]), per cell
    std::vector<std::int32_t> bin_cells;
    double bins_per_unit = 0.0;
    bool walks = false;
    // The ends, widened by edge_slack: a point that the rounding of its
    // logarithms puts a hair beyond an edge counts as on it.
    double lowest = 0.0;
    double highest = 0.0;

    std::int32_t cells() const noexcept { return static_cast<std::int32_t>(nodes.size()) - 1; }

    // Whether `v` lies on the axis, its ends included; false for NaN.
    bool holds(double v) const noexcept { return v >= lowest && v <= highest; }

    // The cell [nodes[k], nodes[k + 1]] holding `v` (on the axis): the last
    // cell holds the upper end.  A point within rounding of a node may come
    // out in the cell on its other side, a hair outside it: the cells'
    // polynomials agree there.
    std::int32_t cell_of(double v) const noexcept {
        // Below the lowest node only within the slack: bin 0.
        const double offset = (v - nodes[0]) * bins_per_unit;
        const auto last_bin = static_cast<std::int32_t>(bin_cells.size()) - 1;
        std::int32_t bin = offset > 0.0 ? static_cast<std::int32_t>(offset) : 0;
        bin = bin < last_bin ? bin : last_bin;
        std::int32_t k = bin_cells[static_cast<std::size_t>(bin)];
        const std::int32_t last = cells() - 1;
        if (walks) [[unlikely]] {
            while (k < last && v >= nodes[static_cast<std::size_t>(k) + 1]) {
                ++k;
            }
            return k;
        }
        k += static_cast<std::int32_t>((k < last) & (v >= nodes[static_cast<std::size_t>(k) + 1]));
        return k;
    }
};

// The coefficients of one cell's polynomial, p(t, u) = sum a[i][j] t^i u^j
// with t = (x - x_k) / width_x and u = (y - y_l) / width_y, both in [0, 1].
// A cell with a blank corner holds NaN throughout.
struct cell_polynomial {
    double a[4][4];
};

struct tabulated_grid {
    grid_axis log10_T;                   // x
    grid_axis log10_R;                   // y
    std::vector<cell_polynomial> cells;  // (cell along x) * y cells + (cell along y)

    const cell_polynomial &cell(std::int32_t k, std::int32_t l) const noexcept {
        return cells[static_cast<std::size_t>(k) * static_cast<std::size_t>(log10_R.cells()) +
                     static_cast<std::size_t>(l)];
    }
    bool blank(std::int32_t k, std::int32_t l) const noexcept {
        return cell(k, l).a[0][0] != cell(k, l).a[0][0];  // NaN
    }
};

// A point on an edge of a blank cell (within edge_slack, as rounding may
// put it on either side) also lies on the edge of the neighbouring cell,
// which may be complete: a node or grid line at the border of a blank region
// belongs to the table.  Moves (k, l, t, u) to such a neighbour when there is
// one; leaves them otherwise.
inline int edge_step(std::int32_t cell, std::int32_t cells, double fraction,
                     double slack) noexcept {
    if (cell > 0 && fraction <= slack) {
        return -1;
    }
    if (cell + 1 < cells && fraction >= 1.0 - slack) {
        return 1;
    }
    return 0;
}

inline void move_to_complete_neighbour(const tabulated_grid &grid, std::int32_t &k, std::int32_t &l,
                                       double &t, double &u) noexcept {
    const int step_x =
        edge_step(k, grid.log10_T.cells(), t, edge_slack * grid.log10_T.inverse_widths[k]);
    const int step_y =
        edge_step(l, grid.log10_R.cells(), u, edge_slack * grid.log10_R.inverse_widths[l]);
    const int steps[3][2] = {{step_x, 0}, {0, step_y}, {step_x, step_y}};
    for (const auto &[dk, dl] : steps) {
        if ((dk != 0 || dl != 0) && !grid.blank(k + dk, l + dl)) {
            k += dk;
            l += dl;
            t = dk < 0 ? 1.0 : dk > 0 ? 0.0 : t;
            u = dl < 0 ? 1.0 : dl > 0 ? 0.0 : u;
            return;
        }
    }
}

// What a point's values depend on besides (ln T, ln rho): the grid, which
// its owner keeps alive and unchanged for as long as it computes.
struct tabulated_parameters {
    const tabulated_grid *grid;
};

// The interpolant at one point: log10 kappa and its two partial derivatives
// in (log10 T, log10 R).
struct point_values {
    double log10_kappa;
    double d_dlog10_T;  // at fixed log10 R
    double d_dlog10_R;  // at fixed log10 T
};

inline constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The grid coordinates of (ln T, ln rho).
inline double log10_T_of(double log_T) noexcept {
    return log_T * std::numbers::log10e;
}
inline double log10_R_of(double log10_T, double log_rho) noexcept {
    return (log_rho * std::numbers::log10e - log10_T * dlogR_per_dlogT) + log10_R_offset;
}

// A point found in the grid: its cell and its place in the cell.  Beyond
// the edges (and for NaN inputs) the cell is blank_cell, whose polynomial is
// NaN throughout, as is that of a cell with a blank corner.
struct located_point {
    const cell_polynomial *cell;
    double t;
    double u;
    double inverse_width_T;
    double inverse_width_R;
};

inline constexpr cell_polynomial blank_cell = {{
    {not_a_number, not_a_number, not_a_number, not_a_number},
    {not_a_number, not_a_number, not_a_number, not_a_number},
    {not_a_number, not_a_number, not_a_number, not_a_number},
    {not_a_number, not_a_number, not_a_number, not_a_number},
}};

// The first step of a point: its cell.  The two steps are functions of their
// own so that the bulk kernel can take each over a block of points (their
// loads then overlap in the processor) with the very same expressions.
inline located_point locate(const tabulated_grid &grid, double log_T, double log_rho) noexcept {
    const double x = log10_T_of(log_T);
    const double y = log10_R_of(x, log_rho);
    if (!grid.log10_T.holds(x) || !grid.log10_R.holds(y)) {
        return {&blank_cell, 0.0, 0.0, 0.0, 0.0};
    }
    std::int32_t k = grid.log10_T.cell_of(x);
    std::int32_t l = grid.log10_R.cell_of(y);
    double t = (x - grid.log10_T.nodes[k]) * grid.log10_T.inverse_widths[k];
    double u = (y - grid.log10_R.nodes[l]) * grid.log10_R.inverse_widths[l];
    if (grid.blank(k, l)) [[unlikely]] {
        move_to_complete_neighbour(grid, k, l, t, u);
    }
    return {&grid.cell(k, l), t, u, grid.log10_T.inverse_widths[k], grid.log10_R.inverse_widths[l]};
}

// The second step: p and, when asked, its derivatives.  The value's
// expressions are the same with and without the derivatives, so that every
// caller gets its bits.
template <bool derivatives>
inline point_values cell_values(const located_point &point) noexcept {
    const auto &a = point.cell->a;
    const double t = point.t;
    const double u = point.u;
    double c[4];   // the polynomial in t, its coefficients evaluated at u
    double dc[4];  // their derivatives in u
    for (int i = 0; i < 4; ++i) {
        c[i] = ((a[i][3] * u + a[i][2]) * u + a[i][1]) * u + a[i][0];
        if constexpr (derivatives) {
            dc[i] = (a[i][3] * 3.0 * u + a[i][2] * 2.0) * u + a[i][1];
        }
    }
    point_values values;
    values.log10_kappa = ((c[3] * t + c[2]) * t + c[1]) * t + c[0];
    if constexpr (derivatives) {
        const double p_t = (c[3] * 3.0 * t + c[2] * 2.0) * t + c[1];
        const double p_u = ((dc[3] * t + dc[2]) * t + dc[1]) * t + dc[0];
        values.d_dlog10_T = p_t * point.inverse_width_T;
        values.d_dlog10_R = p_u * point.inverse_width_R;
    } else {
        values.d_dlog10_T = not_a_number;
        values.d_dlog10_R = not_a_number;
    }
    return values;
}

// p and, when asked, its derivatives at (ln T, ln rho): the two steps.
template <bool derivatives>
inline point_values evaluate_point(const tabulated_grid &grid, double log_T,
                                   double log_rho) noexcept {
    return cell_values<derivatives>(locate(grid, log_T, log_rho));
}

// The outputs from the point's values.
inline double log_opacity_of(const point_values &values) noexcept {
    return values.log10_kappa * std::numbers::ln10;
}
inline double dlogkappa_dlogrho_of(const point_values &values) noexcept {
    return values.d_dlog10_R;
}
inline double dlogkappa_dlogT_of(const point_values &values) noexcept {
    return values.d_dlog10_T - values.d_dlog10_R * dlogR_per_dlogT;
}

// Makes `grid` from the nodes of its axes (strictly increasing and finite,
// at least two each) and log10 kappa at every node, row by row (log10_kappa[i
// * R_count + j] at log10_T[i], log10_R[j]; finite, or NaN for a blank).
// Throws std::bad_alloc only.
void make_grid(tabulated_grid &grid, const double *log10_T, std::size_t T_count,
               const double *log10_R, std::size_t R_count, const double *log10_kappa);

}  // namespace sorvanith::tabulated
