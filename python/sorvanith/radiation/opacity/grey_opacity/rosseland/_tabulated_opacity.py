"""Tabulated Rosseland-mean opacities as a public class.

``TabulatedOpacity`` is a subclass of ``C_TabulatedOpacity`` that keeps the
table it was made from, so every C caller, the header's helpers, the
evaluator, its ufuncs and the bulk call take it unchanged, and its results are
bit-identical to those of ``C_TabulatedOpacity(log10_T, log10_R,
log10_kappa)`` with the same arrays.  It shows its table, compares and hashes
by it and travels by it (pickle, copy, multiprocessing), and has the
evaluation methods of the other laws; where the table says nothing (beyond its
edges, in a cell with a blank corner) the results are NaN with NumPy's
invalid-value warning, from the methods as from the evaluator's functions and
ufuncs: the law's bulk kernel tells them.

Tables are made from arrays (``from_grid``), read from the files users
download (``from_opal``, ``from_low_temperature``: ``_table_files``),
interpolated in composition at construction (``_table_mixing``), and blended
across a range of temperature (``blend``).  NumPy is needed.
"""

import math
import os
from typing import TYPE_CHECKING, Any, Self

import numpy as np

from ... import evaluator
from ..._inputs import plain, real_array
from ._law_objects import (
    LOGARITHMIC_FORM,
    EvaluationMethods,
    Immutable,
    document_method,
    first_run_classes,
    own_class,
    seal_slot,
)
from ._table_files import read_low_temperature_tables, read_opal_tables
from ._table_mixing import DEFAULT_BLEND_RANGE, blended_grid, mixed_table
from ._tabulated import C_TabulatedOpacity

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

__all__ = ["TabulatedOpacity"]

# A reload keeps the class of the first run: objects and pickles refer to it.
_FIRST_RUN = first_run_classes(globals(), tuple(__all__))

# Where users import the class from; pickles name it there too.
PUBLIC_MODULE = "sorvanith.radiation.opacity.grey_opacity.rosseland"
TABLE = ("log10_T", "log10_R", "log10_kappa")
_LN10 = math.log(10.0)


def _table_array(name: str, value: object, dimensions: int) -> Any:
    """`value` as a read-only C-contiguous float64 array of its own, with
    -0.0 as 0.0 and every NaN the same NaN, so that equal tables have equal
    bytes (equality and the hash compare them)."""
    array = np.array(real_array(name, value), dtype=np.float64, order="C", copy=True)
    if array.ndim != dimensions:
        raise ValueError(
            f"{name} must have {dimensions} dimension{'s' if dimensions > 1 else ''}, got {array.ndim}"
        )
    array += 0.0
    array[np.isnan(array)] = np.nan
    array.flags.writeable = False
    return array


class TabulatedOpacity(Immutable, EvaluationMethods, C_TabulatedOpacity):
    """A tabulated Rosseland-mean opacity.

    log10 kappa given at the nodes of a grid of log10 T and log10 R, with
    R = rho / T6^3 (rho in g cm^-3, T6 = T / 1e6 K), the layout of the OPAL
    tables, and interpolated between them.

    Parameters
    ----------
    log10_T : array_like, 1-D
        log10 of the temperature in K at the grid's rows, strictly increasing.
    log10_R : array_like, 1-D
        log10 of R in g cm^-3 at the grid's columns, strictly increasing.
    log10_kappa : array_like, 2-D
        log10 of kappa in cm^2 g^-1 at each node, of shape
        ``(len(log10_T), len(log10_R))``; NaN for a blank (no value).

    Notes
    -----
    The interpolant is bicubic Hermite in (log10 T, log10 R), with the node
    derivatives of not-a-knot cubic splines along each row and column (run by
    run between blanks): it equals the table at its nodes, and it and both
    first derivatives are continuous across every grid line.  ln kappa,
    d ln kappa / d ln rho = d log10 kappa / d log10 R and d ln kappa / d ln T
    = d log10 kappa / d log10 T (at fixed R) - 3 d log10 kappa / d log10 R
    all come from it.  Outside the table and in a cell with a blank corner the
    results are NaN, with NumPy's invalid-value warning (from the methods and
    the evaluator's functions alike), and ``holds()`` is False there.

    The object is immutable, compares and hashes by its table, and pickles by
    it.  Raises TypeError for arrays that are not of real numbers, ValueError
    for axes that are not finite and strictly increasing (at least two nodes
    each), a table of another shape, an infinite entry, or a table without a
    complete cell.

    Examples
    --------
    >>> import numpy as np
    >>> from sorvanith import TabulatedOpacity
    >>> log10_T, log10_R = np.linspace(3.0, 8.0, 11), np.linspace(-8.0, 1.0, 19)
    >>> law = TabulatedOpacity.from_grid(log10_T, log10_R, np.add.outer(5.0 - log10_T, 0.5 * log10_R))
    >>> law.evaluate(1e-3, 1e6)
    (0.0031622776601683764, 0.5, -2.5)
    >>> law.holds([1e-3, 1e-3], [1e6, 1e9])
    array([ True, False])
    """

    # The descriptor is taken off the class below: no assignment reaches the slot.
    __slots__ = ("_table",)

    def __new__(cls, log10_T: "ArrayLike", log10_R: "ArrayLike", log10_kappa: "ArrayLike") -> Self:
        own_class(TabulatedOpacity, cls)
        table = (
            _table_array("log10_T", log10_T, 1),
            _table_array("log10_R", log10_R, 1),
            _table_array("log10_kappa", log10_kappa, 2),
        )
        self = C_TabulatedOpacity.__new__(cls, *table)
        _set_table(self, table)
        return self

    @classmethod
    def from_grid(cls, log10_T: "ArrayLike", log10_R: "ArrayLike", log10_kappa: "ArrayLike") -> Self:
        """The table of the given grid: the constructor's arguments."""
        return cls(log10_T, log10_R, log10_kappa)

    @classmethod
    def from_opal(cls, path: str | os.PathLike[str], X: float, Z: float) -> Self:
        """The table at hydrogen and metal mass fractions (X, Z) from an OPAL
        Type-1 file (the GN93 or GS98 sets, 126 tables a file).

        Only the file's tables without excess carbon and oxygen (dXc = dXo =
        0) count.  A composition between them is interpolated linearly in X
        and then in Z (in log10 kappa, node by node, when the object is made);
        a node is blank where a table it is taken from is.  ValueError for a
        composition outside the file's, or naming the file and line of an
        entry that cannot be read.
        """
        tables = read_opal_tables(path)
        return cls(*mixed_table(tables, X, Z, os.fspath(path)))

    @classmethod
    def from_low_temperature(cls, path: str | os.PathLike[str], X: float, Z: float) -> Self:
        """The table at (X, Z) from the low-temperature tables (molecules and
        grains, log10 T about 2.7 to 4.5), one composition a file.

        `path` is a file or a folder.  A file is the table at (X, Z); where its
        header states X= and Z=, they must be those.  In a folder every file
        is read, each must state its composition, and (X, Z) is interpolated
        among them as ``from_opal`` does.  ValueError naming the file and line
        of an entry that cannot be read.
        """
        tables = read_low_temperature_tables(path, X, Z)
        return cls(*mixed_table(tables, X, Z, os.fspath(path)))

    @classmethod
    def blend(
        cls,
        low: "TabulatedOpacity",
        high: "TabulatedOpacity",
        log10_T_range: tuple[float, float] = DEFAULT_BLEND_RANGE,
    ) -> Self:
        """One table of `low` below `log10_T_range` and `high` above it.

        Between the two temperatures log10 kappa is w low + (1 - w) high with
        the weight w falling from 1 to 0 as 1 - s(u), s(u) = 10 u^3 - 15 u^4 +
        6 u^5, u the fraction of the range: smooth, with w' = w'' = 0 at both
        ends.  The result's grid holds every node of both tables' axes where
        its value is needed (each table's values taken from its interpolant
        between its own nodes), the weight is applied at those nodes, and the
        one interpolant spans the whole, so that kappa and both derivatives
        are continuous everywhere.  A node is blank where a table that
        counts there is blank or ends.
        """
        for name, table in (("low", low), ("high", high)):
            if not isinstance(table, TabulatedOpacity):
                raise TypeError(f"{name} must be a TabulatedOpacity, not {type(table).__name__}")
        return cls(*blended_grid(_table_of(low), _table_of(high), log10_T_range, _log10_kappa_at))

    @property
    def log10_T(self) -> "NDArray[np.float64]":
        """The grid's log10 T (T in K), read-only."""
        return _table_of(self)[0]  # type: ignore[no-any-return]

    @property
    def log10_R(self) -> "NDArray[np.float64]":
        """The grid's log10 R (R = rho / T6^3 in g cm^-3), read-only."""
        return _table_of(self)[1]  # type: ignore[no-any-return]

    @property
    def log10_kappa(self) -> "NDArray[np.float64]":
        """log10 kappa (cm^2 g^-1) at the grid's nodes, NaN for a blank; read-only."""
        return _table_of(self)[2]  # type: ignore[no-any-return]

    def holds(self, rho: Any, T: Any) -> Any:
        """Where the table has a value: True at each point of rho and T inside
        the grid and in a cell without a blank corner, False elsewhere (and for
        a non-positive or non-finite rho or T).

        Parameters
        ----------
        rho : float or array_like
            Density, g cm^-3 (a Quantity is converted).
        T : float or array_like
            Temperature, K (a Quantity is converted); broadcast against `rho`.

        Returns
        -------
        bool or ndarray of bool
            A bool for two numbers, else a boolean array of the broadcast
            shape (masked arrays, xarray DataArrays and Dask arrays stay what
            they are).

        Examples
        --------
        >>> import numpy as np
        >>> from sorvanith import TabulatedOpacity
        >>> log10_T, log10_R = np.linspace(3.0, 8.0, 11), np.linspace(-8.0, 1.0, 19)
        >>> law = TabulatedOpacity.from_grid(log10_T, log10_R, np.add.outer(5.0 - log10_T, 0.5 * log10_R))
        >>> law.holds(1e-3, 1e6), law.holds(1e-3, 1e9)
        (True, False)
        """
        with np.errstate(invalid="ignore"):
            kappa = evaluator.opacity(self, rho, T)
        held = kappa == kappa  # NaN where the table says nothing
        return bool(held) if isinstance(held, (bool, np.bool_)) else held

    # --- value behaviour ------------------------------------------------------

    def __repr__(self) -> str:
        log10_T, log10_R, log10_kappa = _table_of(self)
        blanks = int(np.count_nonzero(np.isnan(log10_kappa)))
        return (
            f"<{type(self).__name__}: {log10_T.size} x {log10_R.size} nodes, "
            f"log10 T {plain(float(log10_T[0]))} to {plain(float(log10_T[-1]))}, "
            f"log10 R {plain(float(log10_R[0]))} to {plain(float(log10_R[-1]))}, {blanks} blank>"
        )

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self) or not isinstance(other, TabulatedOpacity):
            return NotImplemented
        return all(
            a.shape == b.shape and a.tobytes() == b.tobytes()
            for a, b in zip(_table_of(self), _table_of(other))
        )

    def __hash__(self) -> int:
        return hash((type(self), *(array.shape for array in _table_of(self)), _table_of(self)[2].tobytes()))

    # The extension type refuses pickling; these objects travel as their class
    # and table, and are built anew on the other side.
    def __reduce__(self) -> tuple[type[Self], tuple[Any, ...]]:  # type: ignore[override]
        return type(self), tuple(_table_of(self))


_EXAMPLE = """>>> import numpy as np
>>> from sorvanith import TabulatedOpacity
>>> log10_T, log10_R = np.linspace(3.0, 8.0, 11), np.linspace(-8.0, 1.0, 19)
>>> law = TabulatedOpacity.from_grid(log10_T, log10_R, np.add.outer(5.0 - log10_T, 0.5 * log10_R))
>>> law.{name}(log_rho=math.log(1e-3), log_T=math.log(1e6))
{value}"""
# kappa and evaluate: the shared methods, in their own words (NaN where the
# table says nothing is the class docstring's); the logarithmic forms: copies
# of the shared ones in this law's words.
for _name, _summary, _returns, _value in (
    (
        "log_opacity",
        "ln kappa",
        "ln kappa (kappa in cm^2 g^-1), as the ``_log_opacity`` entry gives it.",
        "-5.756462732485115",
    ),
    (
        "dlogkappa_dlogrho",
        "d ln kappa / d ln rho",
        "d log10 kappa / d log10 R of the interpolant.",
        "0.5",
    ),
    (
        "dlogkappa_dlogT",
        "d ln kappa / d ln T",
        "d log10 kappa / d log10 T at fixed R, less 3 d log10 kappa / d log10 R, of the\n    interpolant.",
        "-2.5",
    ),
):
    document_method(
        TabulatedOpacity,
        getattr(EvaluationMethods, _name),
        LOGARITHMIC_FORM.format(
            summary=_summary,
            returns=f"{_returns}  NaN where the table says nothing, with NumPy's invalid-value\n    warning.",
            example=_EXAMPLE.format(name=_name, value=_value),
        ),
    )
del _name, _summary, _returns, _value

if _FIRST_RUN:
    globals().update(_FIRST_RUN)
else:
    _table_of, _set_table = seal_slot(TabulatedOpacity, "_table")
    TabulatedOpacity.__module__ = PUBLIC_MODULE


def _log10_kappa_at(table: tuple[Any, Any, Any], log10_T: Any, log10_R: Any) -> Any:
    """log10 kappa of `table` at the points (log10_T, log10_R) by its
    interpolant, NaN where it says nothing: for blending tables."""
    law = C_TabulatedOpacity(*table)
    log_T = log10_T * _LN10
    log_rho = (log10_R + 3.0 * log10_T - 18.0) * _LN10
    with np.errstate(invalid="ignore"):
        return evaluator.log_opacity(law, log_T, log_rho) / _LN10
