"""Tables made from tables, once, when a TabulatedOpacity is made: a
composition between a set's compositions, and two tables blended across a
range of temperature.  The per-point cost stays that of one two-dimensional
table.

Composition: linear in X at each of the two bracketing Z of the set, then
linear in Z, in log10 kappa node by node.  The weights are the same at every
node, so the result is a fixed combination of whole tables and its
interpolant is as smooth in (log10 T, log10 R) as theirs: no stripes along
grid lines, as a cubic in composition with a stencil that changes from point
to point would make.
"""

from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ..._inputs import plain
from ._law_objects import finite
from ._table_files import Table

__all__ = ["DEFAULT_BLEND_RANGE", "blended_grid", "mixed_table"]

# Compositions closer than this count as the same.
SAME_COMPOSITION = 1e-6
# Where stellar codes commonly blend the low-temperature tables into OPAL's:
# both have rows there, and the molecules' and grains' opacity has given way
# to the atoms'.
DEFAULT_BLEND_RANGE = (3.8, 3.9)

_Grid = tuple[Any, Any, Any]


def _mass_fraction(name: str, value: object) -> float:
    number = finite(name, value)
    if not 0.0 <= number <= 1.0:
        raise ValueError(f"{name} must lie in [0, 1], got {plain(value)}")
    return number


def _bracket(values: Sequence[float], wanted: float, name: str, where: str) -> list[tuple[float, float]]:
    """(value, weight) of the one or two of `values` that give `wanted`
    linearly; ValueError naming `name` and `where` when it lies outside them."""
    for value in values:
        if abs(value - wanted) <= SAME_COMPOSITION:
            return [(value, 1.0)]
    below = [value for value in values if value < wanted]
    above = [value for value in values if value > wanted]
    if not below or not above:
        raise ValueError(
            f"{name}={plain(wanted)} lies outside the compositions of {where}: "
            f"{name} from {plain(values[0])} to {plain(values[-1])}"
        )
    lower, upper = max(below), min(above)
    weight = (wanted - lower) / (upper - lower)
    return [(lower, 1.0 - weight), (upper, weight)]


def _same(a: float, b: float) -> bool:
    return abs(a - b) <= SAME_COMPOSITION


def mixed_table(tables: Sequence[Table], X: object, Z: object, where: str) -> _Grid:
    """The grid at (X, Z) from `tables` (one grid for all); ValueError for a
    composition outside theirs or for tables on different grids."""
    hydrogen, metals = _mass_fraction("X", X), _mass_fraction("Z", Z)
    if hydrogen + metals > 1.0:
        raise ValueError(f"X + Z must not exceed 1, got X={plain(hydrogen)}, Z={plain(metals)}")
    first = tables[0]
    for table in tables[1:]:
        if not (
            np.array_equal(table.log10_T, first.log10_T) and np.array_equal(table.log10_R, first.log10_R)
        ):
            raise ValueError(f"{table.where}: the table's grid differs from that of {first.where}")
    log10_kappa = np.zeros_like(first.log10_kappa)
    for z, z_weight in _bracket(sorted({table.Z for table in tables}), metals, "Z", where):
        at_z = [table for table in tables if _same(table.Z, z)]
        for x, x_weight in _bracket(
            sorted({table.X for table in at_z}), hydrogen, "X", f"{where} at Z={plain(z)}"
        ):
            table = next(table for table in at_z if _same(table.X, x))
            log10_kappa = log10_kappa + (z_weight * x_weight) * table.log10_kappa
    return first.log10_T, first.log10_R, log10_kappa


def blend_weight(log10_T: Any, lower: float, upper: float) -> Any:
    """The low table's weight: 1 below `lower`, 0 above `upper`, and between
    them 1 - s(u), s(u) = 10 u^3 - 15 u^4 + 6 u^5 (u from 0 to 1), whose first
    and second derivatives vanish at both ends."""
    u = np.clip((log10_T - lower) / (upper - lower), 0.0, 1.0)
    return 1.0 - u**3 * (10.0 + u * (-15.0 + u * 6.0))


def blended_grid(
    low: _Grid,
    high: _Grid,
    log10_T_range: tuple[float, float],
    log10_kappa_at: Callable[[_Grid, Any, Any], Any],
) -> _Grid:
    """The grid of `low` below `log10_T_range`, `high` above and the weighted
    sum between, at every node of both tables' axes where a value is needed;
    `log10_kappa_at(grid, log10_T, log10_R)` gives a table's interpolant."""
    try:
        lower, upper = (finite("log10_T_range", value) for value in log10_T_range)
    except ValueError:
        raise ValueError("log10_T_range must be two finite numbers") from None
    if not lower < upper:
        raise ValueError(f"log10_T_range must rise, got {plain(lower)} to {plain(upper)}")
    if not (high[0][0] <= lower and upper <= low[0][-1]):
        raise ValueError(
            f"log10_T_range must lie where both tables have rows: log10 T from {plain(float(high[0][0]))} "
            f"to {plain(float(low[0][-1]))}"
        )
    nodes = np.union1d(low[0], high[0])
    log10_T = nodes[(nodes >= low[0][0]) & (nodes <= high[0][-1])]
    log10_R = np.union1d(low[1], high[1])
    weight = blend_weight(log10_T, lower, upper)[:, np.newaxis]
    points_T, points_R = np.meshgrid(log10_T, log10_R, indexing="ij")
    from_low = log10_kappa_at(low, points_T, points_R)
    from_high = log10_kappa_at(high, points_T, points_R)
    log10_kappa = np.where(
        weight == 1.0,
        from_low,
        np.where(weight == 0.0, from_high, weight * from_low + (1.0 - weight) * from_high),
    )
    return log10_T, log10_R, log10_kappa
