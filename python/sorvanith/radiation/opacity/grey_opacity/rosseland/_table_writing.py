"""Tables written in the OPAL Type-1 layout, and the package's own table made
from its analytic laws in that layout, for examples and for tests that must
not depend on downloads.

The layout is that of the distributed files (see ``_table_files``): 60
lines of free text, one summary line a table, blank lines up to a banner
of asterisks around the word ``Tables`` on line 240, then the tables, 77
lines each.  A blank (NaN) is written as ``9.999``, or left out where it and
every value after it in its row are blank, as the files do at the hot, dense
corner.
"""

import math
import os
from collections.abc import Iterable, Sequence
from pathlib import Path
from typing import Any

import numpy as np

__all__ = ["ANALYTIC_COMPOSITIONS", "write_analytic_opal_table", "write_opal_type1"]

PREAMBLE_LINES = 60
BANNER_LINE = 240
# (X, Z) of the package's own table: a few of OPAL's compositions.
ANALYTIC_COMPOSITIONS = tuple((X, Z) for Z in (0.0, 0.01, 0.02, 0.04) for X in (0.0, 0.35, 0.7))
_LN10 = math.log(10.0)
# OPAL's grid: log10 T 3.75 to 6.00 by 0.05, 6.1 to 8.1 by 0.1, then 8.3,
# 8.5, 8.7; log10 R -8.0 to +1.0 by 0.5.
OPAL_LOG10_T = tuple(
    [round(3.75 + 0.05 * i, 2) for i in range(46)]
    + [round(6.1 + 0.1 * i, 1) for i in range(21)]
    + [8.3, 8.5, 8.7]
)
OPAL_LOG10_R = tuple(-8.0 + 0.5 * j for j in range(19))


def _table_line(number: int, name: str, X: float, Z: float) -> str:
    return f"TABLE #{number:3d}  ${name}$ X={X:.4f} Y={1.0 - X - Z:.4f} Z={Z:.4f} dXc=0.0000 dXo=0.0000"


def _row(log10_T: float, values: Sequence[float]) -> str:
    last = max((j for j, value in enumerate(values) if not math.isnan(value)), default=-1)
    entries = "".join(f"{9.999 if math.isnan(value) else value:7.3f}" for value in values[: last + 1])
    return f"{log10_T:4.2f}{entries}"


def write_opal_type1(
    path: str | os.PathLike[str],
    tables: Iterable[tuple[float, float, Any, Any, Any]],
    description: str,
    name: str,
) -> None:
    """Writes `tables`, each (X, Z, log10_T, log10_R, log10_kappa), to `path`
    in the OPAL Type-1 layout, with `description` as the free text and `name`
    as the mixture's name."""
    tables = list(tables)
    lines = description.splitlines()[:PREAMBLE_LINES]
    lines += [""] * (PREAMBLE_LINES - len(lines))
    lines += [_table_line(number, name, X, Z) for number, (X, Z, *_) in enumerate(tables, 1)]
    lines += [""] * (BANNER_LINE - 1 - len(lines))
    lines.append(f"{'*' * 30} Tables {'*' * 30}")
    for number, (X, Z, log10_T, log10_R, log10_kappa) in enumerate(tables, 1):
        lines += [_table_line(number, name, X, Z), "", f"{'log R':>55}", ""]
        lines.append("logT" + "".join(f"{value:7.1f}" for value in log10_R))
        lines.append("")
        lines += [_row(t, row) for t, row in zip(log10_T, np.asarray(log10_kappa, dtype=np.float64))]
        lines.append("")
    Path(path).write_text("\n".join(lines) + "\n", encoding="ascii")


def _analytic_table(X: float, Z: float) -> Any:
    """log10 kappa of KramersFFBFESOpacity(X, Z) on OPAL's grid, blank where
    OPAL's tables are: the cool, dilute corner and the hot, dense one."""
    from sorvanith.radiation.opacity import evaluator

    from ._laws import KramersFFBFESOpacity

    T, R = np.meshgrid(OPAL_LOG10_T, OPAL_LOG10_R, indexing="ij")
    log_T, log_rho = T * _LN10, (R + 3.0 * T - 18.0) * _LN10
    log10_kappa = np.round(evaluator.log_opacity(KramersFFBFESOpacity(X, Z), log_T, log_rho) / _LN10, 3)
    log10_kappa[(T < 3.9) & (R < -6.5)] = np.nan
    log10_kappa[(T > 7.45) & (R > 0.75 - (T - 7.45) * 5.0)] = np.nan
    return log10_kappa


def write_analytic_opal_table(path: str | os.PathLike[str]) -> None:
    """Writes the package's own table to `path`: log10 kappa of
    ``KramersFFBFESOpacity(X, Z)`` (free-free and bound-free Kramers opacity
    with electron scattering) at each (X, Z) of ``ANALYTIC_COMPOSITIONS``,
    rounded to three decimals, on OPAL's grid, in the OPAL Type-1 layout, with
    blanks where OPAL's tables have them.  ``TabulatedOpacity.from_opal``
    reads it as it reads OPAL's files.

    The analytic law is a textbook approximation, off OPAL's tables by up to
    two dex below about 1e5 K: this table is for examples and tests, not for
    stellar models.

    Examples
    --------
    >>> import pathlib, tempfile
    >>> from sorvanith import TabulatedOpacity
    >>> from sorvanith.radiation.opacity.grey_opacity.rosseland import write_analytic_opal_table
    >>> folder = pathlib.Path(tempfile.mkdtemp())
    >>> write_analytic_opal_table(folder / "analytic_opal_type1")
    >>> law = TabulatedOpacity.from_opal(folder / "analytic_opal_type1", X=0.7, Z=0.02)
    >>> round(law.opacity(1e-3, 1e6), 3)      # KramersFFBFESOpacity(0.7, 0.02): 1.877
    1.875
    """
    description = (
        "Rosseland-mean opacity tables made by sorvanith from its analytic laws, in the\n"
        "layout of the OPAL Type-1 files: log10 kappa (cm^2/g) of KramersFFBFESOpacity(X, Z),\n"
        "free-free and bound-free Kramers opacity plus electron scattering, on the grid of\n"
        "log10 T (K) and log10 R = log10(rho / T6^3) (g/cm^3).  9.999 and entries left out\n"
        "at the end of a row mean no value.  Not the OPAL opacities.\n"
    )
    tables = [(X, Z, OPAL_LOG10_T, OPAL_LOG10_R, _analytic_table(X, Z)) for X, Z in ANALYTIC_COMPOSITIONS]
    write_opal_type1(path, tables, description, "Kramers ff+bf+es")
