// Walking a grid (point_grid.h) in C order, one row of its last dimension at
// a time: each row is a flat request with the row's base pointers and the
// strides along it, so the kernel and the per-point path see only flat rows.
#pragma once

#include <Python.h>

#include <algorithm>

#include "radiation/opacity/bulk/point_grid.h"

namespace sorvanith::bulk {

// Merges neighbouring dimensions that every operand steps through as one
// (stride of the outer = extent times stride of the inner) and drops
// dimensions of extent 1, so that a contiguous array is one long row.
void simplify_grid(point_grid &grid) noexcept;

namespace detail {

inline const char *moved(const char *base, Py_ssize_t offset) noexcept {
    return base == nullptr ? nullptr : base + offset;
}

inline char *moved(char *base, Py_ssize_t offset) noexcept {
    return base == nullptr ? nullptr : base + offset;
}

// Points `row` at the row whose first point lies `offset` bytes into each operand.
inline void place_row(const point_grid &grid, const Py_ssize_t (&offset)[grid_operand_count],
                      sorvanith_opacity_points &row) noexcept {
    const sorvanith_opacity_points &base = grid.points;
    row.rho = moved(base.rho, offset[rho_operand]);
    row.T = moved(base.T, offset[T_operand]);
    row.kappa = moved(base.kappa, offset[kappa_operand]);
    row.log_kappa = moved(base.log_kappa, offset[log_kappa_operand]);
    row.dlnk_dlnrho = moved(base.dlnk_dlnrho, offset[dlnk_dlnrho_operand]);
    row.dlnk_dlnT = moved(base.dlnk_dlnT, offset[dlnk_dlnT_operand]);
}

}  // namespace detail

// Calls row(points, first, last) for the points [begin, end) of `grid`, one
// run per row: `points` is a flat request for the row (count the row's
// length), and [first, last) its part of the run.  Stops early when `row`
// answers false; answers whether it ran to the end.
template <class Row>
bool for_each_row(const point_grid &grid, Py_ssize_t begin, Py_ssize_t end, Row &&row) {
    if (begin >= end) {
        return true;
    }
    const int last = grid.ndim - 1;
    const Py_ssize_t row_length = grid.shape[last];
    Py_ssize_t index[grid_dimension_limit];
    Py_ssize_t offset[grid_operand_count] = {};
    Py_ssize_t outer = begin / row_length;
    for (int axis = last - 1; axis >= 0; --axis) {
        index[axis] = outer % grid.shape[axis];
        outer /= grid.shape[axis];
        for (int operand = 0; operand < grid_operand_count; ++operand) {
            offset[operand] += index[axis] * grid.strides[axis][operand];
        }
    }
    sorvanith_opacity_points points = grid.points;
    points.count = row_length;
    points.rho_stride = grid.strides[last][rho_operand];
    points.T_stride = grid.strides[last][T_operand];
    points.kappa_stride = grid.strides[last][kappa_operand];
    points.log_kappa_stride = grid.strides[last][log_kappa_operand];
    points.dlnk_dlnrho_stride = grid.strides[last][dlnk_dlnrho_operand];
    points.dlnk_dlnT_stride = grid.strides[last][dlnk_dlnT_operand];
    Py_ssize_t column = begin % row_length;
    Py_ssize_t remaining = end - begin;
    for (;;) {
        detail::place_row(grid, offset, points);
        const Py_ssize_t stop = std::min(row_length, column + remaining);
        if (!row(points, column, stop)) {
            return false;
        }
        remaining -= stop - column;
        if (remaining == 0) {
            return true;
        }
        column = 0;
        for (int axis = last - 1; axis >= 0; --axis) {  // the next row, as an odometer
            const Py_ssize_t(&step)[grid_operand_count] = grid.strides[axis];
            if (++index[axis] < grid.shape[axis]) {
                for (int operand = 0; operand < grid_operand_count; ++operand) {
                    offset[operand] += step[operand];
                }
                break;
            }
            index[axis] = 0;
            for (int operand = 0; operand < grid_operand_count; ++operand) {
                offset[operand] -= (grid.shape[axis] - 1) * step[operand];
            }
        }
    }
}

}  // namespace sorvanith::bulk
