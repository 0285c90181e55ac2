"""What the public laws share: their parameter checks on the package's input
rule, their evaluation methods, and the sealing of the slot that keeps their
parameters."""

import math
import textwrap
import types
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, overload

from ... import evaluator
from ..._inputs import plain, real_number
from ...opacity_base import C_GreyOpacityBase

if TYPE_CHECKING:
    import numpy as np
    import xarray
    from numpy.typing import ArrayLike, NDArray

    from ...evaluator import _QuantityLike

    _Doubles = NDArray[np.float64]
    _DataArrays = tuple[xarray.DataArray, xarray.DataArray, xarray.DataArray]

__all__ = [
    "EvaluationMethods",
    "Immutable",
    "finite",
    "first_run_classes",
    "own_class",
    "positive",
    "seal_slot",
]


def finite(name: str, value: object) -> float:
    """`value` as a finite float by the package's input rule; -0.0 becomes 0.0."""
    number = real_number(name, value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {plain(value)}")
    return number + 0.0


def positive(name: str, value: object) -> float:
    """`value` as a finite and positive float by the package's input rule."""
    number = finite(name, value)
    if not number > 0.0:
        raise ValueError(f"{name} must be positive, got {plain(value)}")
    return number


def own_class(owner: type, cls: object) -> None:
    """TypeError unless `cls` is `owner` or a subclass of it, in the words of
    object.__new__: owner.__new__ checks its own parameters, and no other class's."""
    if not isinstance(cls, type):
        raise TypeError(f"{owner.__name__}.__new__(X): X is not a type object ({type(cls).__name__})")
    if not issubclass(cls, owner):
        raise TypeError(
            f"{owner.__name__}.__new__({cls.__name__}): {cls.__name__} is not a subtype of {owner.__name__}"
        )


def first_run_classes(namespace: dict[str, Any], names: tuple[str, ...]) -> dict[str, type]:
    """The classes `names` that an earlier run of a module left in its
    `namespace`: importlib.reload runs the module again in the same namespace.
    The module keeps those, since objects, pickles and the quick construction
    (installed once per class) refer to them."""
    return {name: namespace[name] for name in names if isinstance(namespace.get(name), type)}


def seal_slot(cls: type, *names: str) -> tuple[Callable[[Any], Any], Callable[[Any, Any], None]]:
    """Takes the descriptors of the slots `names` off `cls` and returns the
    getter and setter of the first.  Without a descriptor on the class (and
    with no __dict__), neither attribute assignment nor object.__setattr__
    reaches the slot; only the holder of the getter and setter does."""
    descriptors = [cls.__dict__[name] for name in names]
    for name in names:
        delattr(cls, name)
    return descriptors[0].__get__, descriptors[0].__set__


class Immutable:
    """No attribute of a public law can be set or deleted: its record holds
    what the parameters give (logarithms, exponents), which a new value would
    not reach."""

    __slots__ = ()

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} objects are immutable: cannot set {str.__repr__(name)}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(
            f"{type(self).__name__} objects are immutable: cannot delete {str.__repr__(name)}"
        )


class EvaluationMethods(C_GreyOpacityBase):
    """The methods of every public law, through the public functions of the
    evaluator: looked up at each call, out= and threads= passed on."""

    __slots__ = ()

    @overload
    def opacity(self, rho: float, T: float, *, out: None = None, threads: int | None = None) -> float: ...
    @overload
    def opacity(
        self,
        rho: "xarray.DataArray",
        T: "ArrayLike | xarray.DataArray",
        *,
        out: None = None,
        threads: int | None = None,
    ) -> "xarray.DataArray": ...
    @overload
    def opacity(
        self, rho: "ArrayLike", T: "xarray.DataArray", *, out: None = None, threads: int | None = None
    ) -> "xarray.DataArray": ...
    @overload
    def opacity[Q: "_QuantityLike"](
        self, rho: Q, T: "ArrayLike", *, out: None = None, threads: int | None = None
    ) -> Q: ...
    @overload
    def opacity[Q: "_QuantityLike"](
        self, rho: float, T: Q, *, out: None = None, threads: int | None = None
    ) -> Q: ...
    @overload
    def opacity(
        self, rho: "ArrayLike", T: "ArrayLike", *, out: None = None, threads: int | None = None
    ) -> "_Doubles": ...
    @overload
    def opacity[Out](
        self, rho: "ArrayLike", T: "ArrayLike", *, out: Out, threads: int | None = None
    ) -> Out: ...
    def opacity(self, rho: Any, T: Any, *, out: Any = None, threads: int | None = None) -> Any:
        """Opacity kappa at density rho and temperature T.

        Parameters
        ----------
        rho : float or array_like
            Density, g cm^-3.
        T : float or array_like
            Temperature, K; broadcast against `rho`.
        out : ndarray, optional
            Where to write kappa.
        threads : int, optional
            How many threads may share the work; by default the evaluator's.

        Returns
        -------
        float or ndarray
            kappa in cm^2 g^-1, bit-identical to the C-level ``_opacity`` entry.
            See :func:`sorvanith.radiation.opacity.evaluator.opacity` for the
            arrays, units and warnings.

        Examples
        --------
        >>> from sorvanith import KramersBFESOpacity
        >>> sun = KramersBFESOpacity(0.7, 0.02)
        >>> sun.opacity(1e-3, 1e6)
        1.8155999999999992
        >>> sun.opacity([1e-9, 1e-3], 1e6)
        array([0.34000148, 1.8156    ])
        """
        return evaluator.opacity(self, rho, T, out=out, threads=threads)

    @overload
    def log_opacity(
        self,
        *,
        log_rho: "xarray.DataArray",
        log_T: "ArrayLike | xarray.DataArray",
        out: None = None,
        threads: int | None = None,
    ) -> "xarray.DataArray": ...
    @overload
    def log_opacity(
        self, *, log_rho: "ArrayLike", log_T: "xarray.DataArray", out: None = None, threads: int | None = None
    ) -> "xarray.DataArray": ...
    @overload
    def log_opacity(
        self, *, log_rho: float, log_T: float, out: None = None, threads: int | None = None
    ) -> float: ...
    @overload
    def log_opacity(
        self, *, log_rho: "ArrayLike", log_T: "ArrayLike", out: None = None, threads: int | None = None
    ) -> "_Doubles": ...
    @overload
    def log_opacity[Out](
        self, *, log_rho: "ArrayLike", log_T: "ArrayLike", out: Out, threads: int | None = None
    ) -> Out: ...
    def log_opacity(self, *, log_rho: Any, log_T: Any, out: Any = None, threads: int | None = None) -> Any:
        return evaluator.log_opacity(self, log_T, log_rho, out=out, threads=threads)

    @overload
    def dlogkappa_dlogrho(
        self,
        *,
        log_rho: "xarray.DataArray",
        log_T: "ArrayLike | xarray.DataArray",
        out: None = None,
        threads: int | None = None,
    ) -> "xarray.DataArray": ...
    @overload
    def dlogkappa_dlogrho(
        self, *, log_rho: "ArrayLike", log_T: "xarray.DataArray", out: None = None, threads: int | None = None
    ) -> "xarray.DataArray": ...
    @overload
    def dlogkappa_dlogrho(
        self, *, log_rho: float, log_T: float, out: None = None, threads: int | None = None
    ) -> float: ...
    @overload
    def dlogkappa_dlogrho(
        self, *, log_rho: "ArrayLike", log_T: "ArrayLike", out: None = None, threads: int | None = None
    ) -> "_Doubles": ...
    @overload
    def dlogkappa_dlogrho[Out](
        self, *, log_rho: "ArrayLike", log_T: "ArrayLike", out: Out, threads: int | None = None
    ) -> Out: ...
    def dlogkappa_dlogrho(
        self, *, log_rho: Any, log_T: Any, out: Any = None, threads: int | None = None
    ) -> Any:
        return evaluator.dlogkappa_dlogrho(self, log_T, log_rho, out=out, threads=threads)

    @overload
    def dlogkappa_dlogT(
        self,
        *,
        log_rho: "xarray.DataArray",
        log_T: "ArrayLike | xarray.DataArray",
        out: None = None,
        threads: int | None = None,
    ) -> "xarray.DataArray": ...
    @overload
    def dlogkappa_dlogT(
        self, *, log_rho: "ArrayLike", log_T: "xarray.DataArray", out: None = None, threads: int | None = None
    ) -> "xarray.DataArray": ...
    @overload
    def dlogkappa_dlogT(
        self, *, log_rho: float, log_T: float, out: None = None, threads: int | None = None
    ) -> float: ...
    @overload
    def dlogkappa_dlogT(
        self, *, log_rho: "ArrayLike", log_T: "ArrayLike", out: None = None, threads: int | None = None
    ) -> "_Doubles": ...
    @overload
    def dlogkappa_dlogT[Out](
        self, *, log_rho: "ArrayLike", log_T: "ArrayLike", out: Out, threads: int | None = None
    ) -> Out: ...
    def dlogkappa_dlogT(
        self, *, log_rho: Any, log_T: Any, out: Any = None, threads: int | None = None
    ) -> Any:
        return evaluator.dlogkappa_dlogT(self, log_T, log_rho, out=out, threads=threads)

    @overload
    def evaluate(
        self,
        rho: "xarray.DataArray",
        T: "ArrayLike | xarray.DataArray",
        *,
        out: None = None,
        threads: int | None = None,
    ) -> "_DataArrays": ...
    @overload
    def evaluate(
        self, rho: "ArrayLike", T: "xarray.DataArray", *, out: None = None, threads: int | None = None
    ) -> "_DataArrays": ...
    @overload
    def evaluate[Q: "_QuantityLike"](
        self, rho: Q, T: "ArrayLike", *, out: None = None, threads: int | None = None
    ) -> tuple[Q, "_Doubles", "_Doubles"]: ...
    @overload
    def evaluate[Q: "_QuantityLike"](
        self, rho: float, T: Q, *, out: None = None, threads: int | None = None
    ) -> tuple[Q, "_Doubles", "_Doubles"]: ...
    @overload
    def evaluate(
        self, rho: float, T: float, *, out: None = None, threads: int | None = None
    ) -> tuple[float, float, float]: ...
    @overload
    def evaluate(
        self, rho: "ArrayLike", T: "ArrayLike", *, out: None = None, threads: int | None = None
    ) -> tuple["_Doubles", "_Doubles", "_Doubles"]: ...
    @overload
    def evaluate[K, R, T_](
        self, rho: "ArrayLike", T: "ArrayLike", *, out: tuple[K, R, T_], threads: int | None = None
    ) -> tuple[K, R, T_]: ...
    def evaluate(self, rho: Any, T: Any, *, out: Any = None, threads: int | None = None) -> Any:
        """kappa and both logarithmic derivatives at every point of rho and T.

        Parameters
        ----------
        rho : float or array_like
            Density, g cm^-3.
        T : float or array_like
            Temperature, K; broadcast against `rho`.
        out : tuple of three arrays, optional
            Where to write kappa, d ln kappa / d ln rho and d ln kappa / d ln T.
        threads : int, optional
            How many threads may share the work; by default the evaluator's.

        Returns
        -------
        tuple
            ``(kappa, dlnk_dlnrho, dlnk_dlnT)``: floats for two numbers,
            else arrays of the broadcast shape (or `out`), bit-identical to
            per-point calls.  See :func:`sorvanith.radiation.opacity.evaluator.evaluate`.

        Examples
        --------
        >>> from sorvanith import KramersBFESOpacity
        >>> KramersBFESOpacity(0.7, 0.02).evaluate(1e-3, 1e6)
        (1.8155999999999992, 0.8127340823970037, -2.844569288389513)
        """
        return evaluator.evaluate(self, rho, T, out=out, threads=threads)


_LOGARITHMIC_FORM = """{summary}, from ln rho and ln T given by keyword, so
that they cannot be swapped.

Parameters
----------
log_rho : float or array_like
    Natural logarithm of the density in g cm^-3.
log_T : float or array_like
    Natural logarithm of the temperature in K; broadcast against `log_rho`.
out : ndarray, optional
    Where to write the result.
threads : int, optional
    How many threads may share the work; by default the evaluator's.

Returns
-------
float or ndarray
    {returns}

Examples
--------
>>> import math
{example}
"""
EvaluationMethods.log_opacity.__doc__ = _LOGARITHMIC_FORM.format(
    summary="ln kappa",
    returns="ln kappa (kappa in cm^2 g^-1), as the ``_log_opacity`` entry gives it.",
    example=""">>> from sorvanith import KramersBFESOpacity
>>> KramersBFESOpacity(0.7, 0.02).log_opacity(log_rho=math.log(1e-3), log_T=math.log(1e6))
0.5964159916001731""",
)


def document_derivatives(cls: type, law: str, by_rho: tuple[str, str], by_T: tuple[str, str]) -> None:
    """Gives `cls` the two derivative methods with docstrings true to its law:
    `by_rho` and `by_T` say what each returns and its range, and the value an
    example gives for ``law`` (an expression that makes an object of `cls`)
    at rho = 1e-3 g cm^-3 and T = 1e6 K.  The methods are copies of the
    shared ones (the same code, no extra call), each with its own docstring."""
    for method, summary, (returns, value) in (
        (EvaluationMethods.dlogkappa_dlogrho, "d ln kappa / d ln rho", by_rho),
        (EvaluationMethods.dlogkappa_dlogT, "d ln kappa / d ln T", by_T),
    ):
        example = (
            f">>> from sorvanith import {law.partition('(')[0]}\n"
            f">>> {law}.{method.__name__}(log_rho=math.log(1e-3), log_T=math.log(1e6))\n{value}"
        )
        copy = types.FunctionType(
            method.__code__, method.__globals__, method.__name__, method.__defaults__, method.__closure__
        )
        copy.__kwdefaults__ = method.__kwdefaults__
        copy.__qualname__ = f"{cls.__qualname__}.{method.__name__}"
        copy.__annotations__ = method.__annotations__
        shown = textwrap.fill(returns, width=76, subsequent_indent="    ")
        copy.__doc__ = _LOGARITHMIC_FORM.format(summary=summary, returns=shown, example=example)
        setattr(cls, method.__name__, copy)
