// A bulk request over a grid: the points of a broadcast shape in C order,
// each operand with a byte stride per dimension (0 where it is broadcast).
// A flat request is a grid of one dimension.  The NumPy layer hands whole
// grids over in one request, so that one call shares one team of threads
// however NumPy would have cut the shape into chunks.
#pragma once

#include <Python.h>

#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith::bulk {

// NumPy's own limit on dimensions.
inline constexpr int grid_dimension_limit = 64;

// The operands, in the order of sorvanith_opacity_points.
enum grid_operand : int {
    rho_operand,
    T_operand,
    kappa_operand,
    log_kappa_operand,
    dlnk_dlnrho_operand,
    dlnk_dlnT_operand,
    grid_operand_count,
};

struct point_grid {
    // count (the product of shape), logarithmic, threads, and the operands'
    // base pointers (a null output is not asked for); its strides unused.
    sorvanith_opacity_points points;
    int ndim;  // at least 1
    Py_ssize_t shape[grid_dimension_limit];
    Py_ssize_t strides[grid_dimension_limit][grid_operand_count];
};

// The grid of a flat request: one dimension, the request's strides.
inline void flat_grid(const sorvanith_opacity_points &points, point_grid &grid) noexcept {
    grid.points = points;
    grid.ndim = 1;
    grid.shape[0] = points.count;
    grid.strides[0][rho_operand] = points.rho_stride;
    grid.strides[0][T_operand] = points.T_stride;
    grid.strides[0][kappa_operand] = points.kappa_stride;
    grid.strides[0][log_kappa_operand] = points.log_kappa_stride;
    grid.strides[0][dlnk_dlnrho_operand] = points.dlnk_dlnrho_stride;
    grid.strides[0][dlnk_dlnT_operand] = points.dlnk_dlnT_stride;
}

// What the grid call answers beside its status.
struct grid_report {
    Py_ssize_t written;  // points 0 to written - 1 in C order are filled
    int invalid;         // 1 when a written point had an input out of the law's domain
                         // or the law had no value there (bulk_outcome's invalid)
};

// The grid call, published by _evaluator for the NumPy layer only (a
// private capsule: no C caller depends on its layout).  evaluate_grid: 0, or
// -1 with an error set (a refused request, an entry's error or a signal
// handler's).  takes_kernel: 1 when an opacity object's points are computed
// by its law's kernel (which also tells where the law has no value), 0 when
// by its entries or for what is no opacity object, -1 with an error set
// where its classes could not be looked at.  Both with the lock held.
struct grid_api {
    int (*evaluate_grid)(PyObject *opacity, const point_grid *grid, grid_report *report);
    int (*takes_kernel)(PyObject *opacity);
};

#define SORVANITH_OPACITY_GRID_ATTRIBUTE "_C_GRID_API"
#define SORVANITH_OPACITY_GRID_CAPSULE \
    SORVANITH_OPACITY_BULK_MODULE "." SORVANITH_OPACITY_GRID_ATTRIBUTE

}  // namespace sorvanith::bulk
