"""What the tests of the tabulated law share: the grid's coordinates from the
entries' natural logarithms and back, smooth and rough tables on uniform and
non-uniform axes, the one-sided limits of a function at a grid line, and the
tables of rm-tables (an optional test dependency: the tests that read them
skip without it)."""

import math

import numpy as np
import pytest

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import TabulatedOpacity

LN10 = math.log(10.0)

# The OPAL Type-1 grid: log10 T 3.75 to 6.00 by 0.05, 6.1 to 8.1 by 0.1, then
# 8.3, 8.5, 8.7; log10 R -8.0 to +1.0 by 0.5.
OPAL_LOG10_T = np.round(
    np.concatenate([np.arange(3.75, 6.001, 0.05), np.arange(6.1, 8.101, 0.1), [8.3, 8.5, 8.7]]), 2
)
OPAL_LOG10_R = np.arange(-8.0, 1.001, 0.5)


def logs_of(log10_T, log10_R):
    """(ln T, ln rho) of grid coordinates: log10 R = log10 rho - 3 log10 T + 18."""
    log10_T = np.asarray(log10_T, dtype=np.float64)
    return log10_T * LN10, (np.asarray(log10_R) + 3.0 * log10_T - 18.0) * LN10


def values_at(law, log10_T, log10_R):
    """(log10 kappa, d ln kappa / d ln rho, d ln kappa / d ln T) of `law` at
    grid coordinates, through the evaluator's logarithmic functions."""
    log_T, log_rho = logs_of(log10_T, log10_R)
    with np.errstate(invalid="ignore"):
        return (
            evaluator.log_opacity(law, log_T, log_rho) / LN10,
            evaluator.dlogkappa_dlogrho(law, log_T, log_rho),
            evaluator.dlogkappa_dlogT(law, log_T, log_rho),
        )


def rough_table(log10_T, log10_R, seed=27):
    """A table with the structure of opacities: a Kramers-like slope, an
    ionisation bump in log10 T and noise at the level of three decimals."""
    generator = np.random.default_rng(seed)
    T, R = np.meshgrid(log10_T, log10_R, indexing="ij")
    bump = 1.5 * np.exp(-(((T - 4.6) / 0.25) ** 2)) * (1.0 + 0.1 * R)
    return np.round(0.6 * R - 1.2 * (T - 5.0) + bump + 0.01 * generator.standard_normal(T.shape), 3)


def one_sided_limits(function, line, delta=1e-7):
    """The limits of `function` (of one coordinate) at `line` from below and
    from above, by linear extrapolation from two points on each side: the
    error is of order delta^2, far below the jumps the tests look for."""
    below = 2.0 * function(line - delta) - function(line - 2.0 * delta)
    above = 2.0 * function(line + delta) - function(line + 2.0 * delta)
    return below, above


def write_low_temperature_file(path, log10_T, log10_R, table, stated="X=0.7000 Z=0.0200", width=8):
    """A file in the low-temperature tables' layout: a header with the
    composition, the line with 'log T' and the log R values, then rows from
    the hottest down, in fixed-width columns where negative values run
    together when `width` leaves no room."""
    lines = [
        f" Rosseland mean opacities  {stated}",
        "",
        "   log T" + "".join(f"{r:{width}.3f}" for r in log10_R),
    ]
    for t, row in reversed(list(zip(log10_T, table))):
        lines.append(f"{t:8.3f}" + "".join(f"{v:{width}.3f}" for v in row))
    path.write_text("\n".join(lines) + "\n")
    return path


def rm_tables_opal():
    """rm-tables' OPAL module, or a skip."""
    pytest.importorskip("rm_tables")
    from rm_tables.sources import opal

    return opal


def opal_table(X=0.7, Z=0.02, opal_set="GS98hz"):
    """(log10 T, log10 R, log10 kappa) of rm-tables' OPAL table at (X, Z)."""
    opal = rm_tables_opal()
    log10_T, log10_R = (np.asarray(axis, dtype=np.float64) for axis in opal.axes())
    table = np.asarray(opal.table_at(X, Z, opal_set=opal_set), dtype=np.float64)
    # rm-tables keeps float32: its axes to the digits the files print.
    return np.round(log10_T, 4), np.round(log10_R, 4), table


def opal_law(X=0.7, Z=0.02):
    return TabulatedOpacity.from_grid(*opal_table(X, Z))


def ferguson_table(X=0.7, Z=0.02):
    """(log10 T, log10 R, log10 kappa) of rm-tables' low-temperature table
    (Ferguson et al. 2005, GS98 ratios) at (X, Z)."""
    pytest.importorskip("rm_tables")
    from rm_tables.sources import ferguson

    log10_T, log10_R = (np.asarray(axis, dtype=np.float64) for axis in ferguson.axes())
    table = np.asarray(ferguson.table_at(X, Z), dtype=np.float64)
    return np.round(log10_T, 4), np.round(log10_R, 4), table
