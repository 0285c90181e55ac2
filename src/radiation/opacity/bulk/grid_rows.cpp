// Grids made flat where the memory allows it (grid_rows.h).
#include "radiation/opacity/bulk/grid_rows.h"

namespace sorvanith::bulk {

namespace {

// True when every operand steps through `outer` as through `inner` times its
// extent: the two are one dimension.
bool steps_as_one(const point_grid &grid, int outer, int inner) noexcept {
    for (int operand = 0; operand < grid_operand_count; ++operand) {
        if (grid.strides[outer][operand] != grid.shape[inner] * grid.strides[inner][operand]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void simplify_grid(point_grid &grid) noexcept {
    int kept = 0;
    for (int axis = 0; axis < grid.ndim; ++axis) {
        if (grid.shape[axis] == 0) {  // no point at all: one empty row
            grid.ndim = 1;
            grid.shape[0] = 0;
            return;
        }
        if (grid.shape[axis] == 1) {
            continue;
        }
        if (kept > 0 && steps_as_one(grid, kept - 1, axis)) {
            grid.shape[kept - 1] *= grid.shape[axis];
            std::copy(grid.strides[axis], grid.strides[axis] + grid_operand_count,
                      grid.strides[kept - 1]);
            continue;
        }
        grid.shape[kept] = grid.shape[axis];
        std::copy(grid.strides[axis], grid.strides[axis] + grid_operand_count, grid.strides[kept]);
        ++kept;
    }
    if (kept == 0) {  // a single point
        grid.shape[0] = 1;
        std::fill(grid.strides[0], grid.strides[0] + grid_operand_count, Py_ssize_t{0});
        kept = 1;
    }
    grid.ndim = kept;
}

}  // namespace sorvanith::bulk
