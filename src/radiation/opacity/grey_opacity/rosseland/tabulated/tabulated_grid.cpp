// The making of a tabulated grid: the node derivatives from not-a-knot cubic
// splines along each row and column of the table, and each cell's bicubic
// Hermite polynomial from its four nodes (tabulated_interpolant.h).
//
// A blank splits its row and column: each run of consecutive values has a
// spline of its own, so that no value beyond a blank reaches a cell.  A run
// of three nodes takes the parabola through them (the not-a-knot spline of
// three points), a run of two the straight line.  d2p/dxdy is the mean of
// the spline along y of dp/dx and the spline along x of dp/dy, which agree
// where the table has no blank; the mean keeps the two axes on equal terms
// near blanks.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_arithmetic.h"

namespace sorvanith::tabulated {

namespace {

// Slopes of the not-a-knot cubic spline through (x[k], v[k]), k < n, into
// `slopes`.  The spline's equations in the slopes are tridiagonal; their
// end rows are not diagonally dominant, so they are solved by elimination
// with partial pivoting (as LAPACK's dgtsv), which fills one more
// superdiagonal.
void spline_slopes(const double *x, const double *v, std::size_t n, double *slopes) {
    if (n == 1) {
        slopes[0] = 0.0;  // no cell of this run along the axis: never read
        return;
    }
    std::vector<double> h(n - 1);
    std::vector<double> delta(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        h[k] = x[k + 1] - x[k];
        delta[k] = (v[k + 1] - v[k]) / h[k];
    }
    if (n == 2) {
        slopes[0] = delta[0];
        slopes[1] = delta[0];
        return;
    }
    if (n == 3) {  // the parabola through the three nodes
        const double curvature = (delta[1] - delta[0]) / (h[0] + h[1]);
        slopes[0] = delta[0] - curvature * h[0];
        slopes[1] = delta[0] + curvature * h[0];
        slopes[2] = delta[1] + curvature * h[1];
        return;
    }
    // Row k: sub[k - 1] m[k - 1] + diag[k] m[k] + super[k] m[k + 1] = b[k].
    std::vector<double> sub(n - 1);
    std::vector<double> diag(n);
    std::vector<double> super(n - 1);
    std::vector<double> super2(n, 0.0);
    double *b = slopes;
    for (std::size_t k = 1; k + 1 < n; ++k) {
        sub[k - 1] = h[k];
        diag[k] = 2.0 * (h[k - 1] + h[k]);
        super[k] = h[k - 1];
        b[k] = 3.0 * (h[k] * delta[k - 1] + h[k - 1] * delta[k]);
    }
    // Not-a-knot: the third derivative is continuous at the second node and
    // at the last but one.
    diag[0] = h[1];
    super[0] = h[0] + h[1];
    b[0] = ((h[0] + 2.0 * super[0]) * h[1] * delta[0] + h[0] * h[0] * delta[1]) / super[0];
    const std::size_t last = n - 1;
    const double end_sum = h[last - 1] + h[last - 2];
    sub[last - 1] = end_sum;
    diag[last] = h[last - 2];
    b[last] = (h[last - 1] * h[last - 1] * delta[last - 2] +
               (2.0 * end_sum + h[last - 1]) * h[last - 2] * delta[last - 1]) /
              end_sum;
    // Elimination with partial pivoting.
    for (std::size_t k = 0; k + 1 < n; ++k) {
        if (std::fabs(diag[k]) >= std::fabs(sub[k])) {
            const double factor = sub[k] / diag[k];
            diag[k + 1] -= factor * super[k];
            b[k + 1] -= factor * b[k];
        } else {
            const double factor = diag[k] / sub[k];
            diag[k] = sub[k];
            const double below = diag[k + 1];
            diag[k + 1] = super[k] - factor * below;
            if (k + 2 < n) {
                super2[k] = super[k + 1];
                super[k + 1] = -factor * super2[k];
            }
            super[k] = below;
            const double row = b[k];
            b[k] = b[k + 1];
            b[k + 1] = row - factor * b[k + 1];
        }
    }
    b[last] /= diag[last];
    b[last - 1] = (b[last - 1] - super[last - 1] * b[last]) / diag[last - 1];
    for (std::size_t k = last - 1; k-- > 0;) {
        b[k] = (b[k] - super[k] * b[k + 1] - super2[k] * b[k + 2]) / diag[k];
    }
}

// Slopes along one line of the table (a row or a column: `count` values
// `stride` apart) into `out` (same layout), run by run between blanks; NaN
// at the blanks.
void line_slopes(const double *nodes, std::size_t count, const double *values, std::size_t stride,
                 double *out) {
    std::vector<double> run_values;
    std::vector<double> run_slopes;
    std::size_t k = 0;
    while (k < count) {
        if (std::isnan(values[k * stride])) {
            out[k * stride] = not_a_number;
            ++k;
            continue;
        }
        std::size_t end = k;
        run_values.clear();
        while (end < count && !std::isnan(values[end * stride])) {
            run_values.push_back(values[end * stride]);
            ++end;
        }
        run_slopes.resize(run_values.size());
        spline_slopes(nodes + k, run_values.data(), run_values.size(), run_slopes.data());
        for (std::size_t m = k; m < end; ++m) {
            out[m * stride] = run_slopes[m - k];
        }
        k = end;
    }
}

void make_axis(grid_axis &axis, const double *nodes, std::size_t count) {
    axis.nodes.assign(nodes, nodes + count);
    axis.lowest = nodes[0] - edge_slack;
    axis.highest = nodes[count - 1] + edge_slack;
    axis.inverse_widths.resize(count - 1);
    double narrowest = nodes[1] - nodes[0];
    for (std::size_t k = 0; k + 1 < count; ++k) {
        const double width = nodes[k + 1] - nodes[k];
        axis.inverse_widths[k] = 1.0 / width;
        narrowest = std::min(narrowest, width);
    }
    // Bins at most half as wide as the narrowest cell, so that a bin meets
    // at most two cells; beyond 2^16 of them the lookup walks instead.
    constexpr double most_bins = 65536.0;
    const double span = nodes[count - 1] - nodes[0];
    const double wanted = std::ceil(2.0 * span / narrowest);
    const double bins = std::min(wanted, most_bins);
    axis.walks = wanted > most_bins;
    axis.bins_per_unit = bins / span;
    axis.bin_cells.resize(static_cast<std::size_t>(bins) + 1);
    std::int32_t cell = 0;
    const auto last = static_cast<std::int32_t>(count) - 2;
    for (std::size_t bin = 0; bin < axis.bin_cells.size(); ++bin) {
        const double lower_edge = nodes[0] + static_cast<double>(bin) / axis.bins_per_unit;
        while (cell < last && lower_edge >= nodes[cell + 1]) {
            ++cell;
        }
        axis.bin_cells[bin] = cell;
    }
}

// The power-basis coefficients of one cell from its nodes' data: for each
// axis, the Hermite basis (value and width-scaled slope at both ends) in
// powers of t is M below, and a = M G M^T.
void make_cell(cell_polynomial &cell, const double (&g)[4][4]) {
    static constexpr double M[4][4] = {
        {1.0, 0.0, 0.0, 0.0},
        {0.0, 1.0, 0.0, 0.0},
        {-3.0, -2.0, 3.0, -1.0},
        {2.0, 1.0, -2.0, 1.0},
    };
    double mg[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int b = 0; b < 4; ++b) {
            double sum = 0.0;
            for (int a = 0; a < 4; ++a) {
                sum += M[i][a] * g[a][b];
            }
            mg[i][b] = sum;
        }
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            for (int b = 0; b < 4; ++b) {
                sum += mg[i][b] * M[j][b];
            }
            cell.a[i][j] = sum;
        }
    }
}

}  // namespace

void make_grid(tabulated_grid &grid, const double *log10_T, std::size_t T_count,
               const double *log10_R, std::size_t R_count, const double *log10_kappa) {
    make_axis(grid.log10_T, log10_T, T_count);
    make_axis(grid.log10_R, log10_R, R_count);
    const std::size_t nodes = T_count * R_count;
    std::vector<double> dx(nodes);
    std::vector<double> dy(nodes);
    std::vector<double> dxy_from_dx(nodes);
    std::vector<double> dxy_from_dy(nodes);
    for (std::size_t j = 0; j < R_count; ++j) {
        line_slopes(log10_T, T_count, log10_kappa + j, R_count, dx.data() + j);
    }
    for (std::size_t i = 0; i < T_count; ++i) {
        line_slopes(log10_R, R_count, log10_kappa + i * R_count, 1, dy.data() + i * R_count);
        line_slopes(log10_R, R_count, dx.data() + i * R_count, 1, dxy_from_dx.data() + i * R_count);
    }
    for (std::size_t j = 0; j < R_count; ++j) {
        line_slopes(log10_T, T_count, dy.data() + j, R_count, dxy_from_dy.data() + j);
    }
    const std::size_t x_cells = T_count - 1;
    const std::size_t y_cells = R_count - 1;
    grid.cells.resize(x_cells * y_cells);
    for (std::size_t k = 0; k < x_cells; ++k) {
        const double width_x = log10_T[k + 1] - log10_T[k];
        for (std::size_t l = 0; l < y_cells; ++l) {
            const double width_y = log10_R[l + 1] - log10_R[l];
            cell_polynomial &cell = grid.cells[k * y_cells + l];
            // G: rows value and slope at x_k, value and slope at x_k+1;
            // columns the same in y.
            double g[4][4];
            bool blank = false;
            for (int corner_x = 0; corner_x < 2; ++corner_x) {
                for (int corner_y = 0; corner_y < 2; ++corner_y) {
                    const std::size_t node = (k + corner_x) * R_count + l + corner_y;
                    const double value = log10_kappa[node];
                    blank = blank || std::isnan(value);
                    const double twist = (dxy_from_dx[node] + dxy_from_dy[node]) * 0.5;
                    g[2 * corner_x][2 * corner_y] = value;
                    g[2 * corner_x + 1][2 * corner_y] = dx[node] * width_x;
                    g[2 * corner_x][2 * corner_y + 1] = dy[node] * width_y;
                    g[2 * corner_x + 1][2 * corner_y + 1] = twist * width_x * width_y;
                }
            }
            if (blank) {
                for (auto &row : cell.a) {
                    std::fill(std::begin(row), std::end(row), not_a_number);
                }
            } else {
                make_cell(cell, g);
            }
        }
    }
}

}  // namespace sorvanith::tabulated
