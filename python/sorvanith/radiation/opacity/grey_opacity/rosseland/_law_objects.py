"""What the public laws share: their parameter checks on the package's input
rule, their parameters' declaration and the value behaviour made from it
(checks, attributes, repr, equality, hashing, pickling, immutability, the
docstring's parameter list), their evaluation methods, and the sealing of
the slot that keeps their parameters."""

import math
import textwrap
import types
from collections.abc import Callable
from typing import TYPE_CHECKING, Any, Self, dataclass_transform, overload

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
    "PARAMETER_SECTION",
    "EvaluationMethods",
    "Immutable",
    "Parameter",
    "PublicLaw",
    "finite",
    "first_run_classes",
    "own_class",
    "parameter",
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


LOGARITHMIC_FORM = """{summary}, from ln rho and ln T given by keyword, so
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
EvaluationMethods.log_opacity.__doc__ = LOGARITHMIC_FORM.format(
    summary="ln kappa",
    returns="ln kappa (kappa in cm^2 g^-1), as the ``_log_opacity`` entry gives it.",
    example=""">>> from sorvanith import KramersBFESOpacity
>>> KramersBFESOpacity(0.7, 0.02).log_opacity(log_rho=math.log(1e-3), log_T=math.log(1e6))
0.5964159916001731""",
)


def document_method(cls: type, method: Any, doc: str) -> None:
    """Gives `cls` a copy of the shared `method` (the same code, no extra
    call) with the docstring `doc`, true to its law."""
    copy = types.FunctionType(
        method.__code__, method.__globals__, method.__name__, method.__defaults__, method.__closure__
    )
    copy.__kwdefaults__ = method.__kwdefaults__
    copy.__qualname__ = f"{cls.__qualname__}.{method.__name__}"
    copy.__annotations__ = method.__annotations__
    copy.__doc__ = doc
    setattr(cls, method.__name__, copy)


def document_derivatives(cls: type, law: str, by_rho: tuple[str, str], by_T: tuple[str, str]) -> None:
    """Gives `cls` the two derivative methods with docstrings true to its law:
    `by_rho` and `by_T` say what each returns and its range, and the value an
    example gives for ``law`` (an expression that makes an object of `cls`)
    at rho = 1e-3 g cm^-3 and T = 1e6 K (document_method)."""
    for method, summary, (returns, value) in (
        (EvaluationMethods.dlogkappa_dlogrho, "d ln kappa / d ln rho", by_rho),
        (EvaluationMethods.dlogkappa_dlogT, "d ln kappa / d ln T", by_T),
    ):
        example = (
            f">>> from sorvanith import {law.partition('(')[0]}\n"
            f">>> {law}.{method.__name__}(log_rho=math.log(1e-3), log_T=math.log(1e6))\n{value}"
        )
        shown = textwrap.fill(returns, width=76, subsequent_indent="    ")
        document_method(cls, method, LOGARITHMIC_FORM.format(summary=summary, returns=shown, example=example))


# --- the parameters, declared once ----------------------------------------------------

# Where a public law's docstring lists its parameters: the line is replaced by
# the section made from the declaration.
PARAMETER_SECTION = "    <parameters>\n"


class Parameter:
    """One constructor parameter of a public law, declared once, as a class
    attribute in the constructor's order (see `parameter`).  Read on an
    object, it gives the value kept; nothing sets it."""

    def __init__(
        self,
        rule: "Callable[[str, object], float]",
        doc: str,
        summary: str,
        default: float | None,
        unit: str,
        shown_at_default: bool,
        then: "Callable[[list[float]], None] | None",
    ) -> None:
        self.name = ""
        self.rule = rule
        self.doc = doc
        self.default = default
        self.unit = unit
        self.shown_at_default = shown_at_default
        self.then = then
        self.index = -1
        # The quick constructor's rule of the same name stands for it.
        self.quick_rule = rule.__name__.lstrip("_")
        self.__doc__ = f"{summary}, {unit}." if unit else f"{summary}."

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, obj: object, owner: type | None = None) -> Any:
        if obj is None:
            return self
        return obj._arguments()[self.index]  # type: ignore[attr-defined]

    def __set__(self, obj: object, value: object) -> None:
        raise AttributeError(
            f"{type(obj).__name__} objects are immutable: cannot set {str.__repr__(self.name)}"
        )

    def __delete__(self, obj: object) -> None:
        raise AttributeError(
            f"{type(obj).__name__} objects are immutable: cannot delete {str.__repr__(self.name)}"
        )

    def entry(self) -> str:
        """The parameter's entry in its class's docstring."""
        shown = "" if self.default is None else f", default {self.default:g}"
        text = textwrap.indent(self.doc, " " * 8)
        return f"    {self.name} : float{shown}\n{text}\n"


def parameter(
    rule: "Callable[[str, object], float]",
    doc: str,
    *,
    summary: str,
    default: float | None = None,
    unit: str = "",
    shown_at_default: bool = True,
    then: "Callable[[list[float]], None] | None" = None,
) -> Any:
    """Declares one constructor parameter of a public law:

    - `rule`: its check on the package's input rule, giving the float kept;
    - `doc`: its description in the class docstring's parameter list;
    - `summary` and `unit`: its attribute's docstring, "summary, unit.";
    - `default`: None where it is required;
    - `shown_at_default`: whether repr and pickles give it at its default;
    - `then`: a check of the values checked so far, run after its own (the
      sum of two mass fractions, say).

    Declared in the constructor's order, the parameters make the class's
    __new__ (its checks, then the module's build()), its attributes, repr,
    equality, hash, pickling, the parameter list of its docstring, and the
    quick constructor's rules: install() takes each rule's name, and the C
    rule of that name (construction_form.h) stands for it on the quick path."""
    return Parameter(rule, doc, summary, default, unit, shown_at_default, then)


@dataclass_transform(field_specifiers=(parameter,), frozen_default=True)
class PublicLaw(Immutable, EvaluationMethods):
    """What every public law shares: its value behaviour, made from its
    parameters' declaration.  A concrete class says `public=True`; it keeps
    its arguments (in the order declared) where `_arguments()` reads them."""

    __slots__ = ()
    _PARAMETERS: tuple[Parameter, ...] = ()

    def __init_subclass__(cls, *, public: bool = False, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        declared: dict[str, Parameter] = {}
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                if isinstance(value, Parameter):
                    declared[name] = value
        cls._PARAMETERS = tuple(declared.values())
        for index, declaration in enumerate(cls._PARAMETERS):
            if declaration.index not in (-1, index):
                raise TypeError(f"{cls.__name__}.{declaration.name} is declared at another place")
            declaration.index = index
        if public:
            cls.__new__ = staticmethod(_constructor(cls))  # type: ignore[method-assign, assignment]
            if cls.__doc__ is not None:
                section = "    Parameters\n    ----------\n" + "".join(p.entry() for p in cls._PARAMETERS)
                cls.__doc__ = cls.__doc__.replace(PARAMETER_SECTION, section)

    @classmethod
    def _check(cls, *values: object) -> list[float]:
        """The arguments checked in full by each parameter's rule, as floats."""
        checked: list[float] = []
        for declaration, value in zip(cls._PARAMETERS, values, strict=True):
            checked.append(declaration.rule(declaration.name, value))
            if declaration.then is not None:
                declaration.then(checked)
        return checked

    def _arguments(self) -> tuple[float, ...]:
        raise NotImplementedError

    def __repr__(self) -> str:
        shown = ", ".join(
            f"{declaration.name}={value!r}"
            for declaration, value in zip(self._PARAMETERS, self._arguments())
            if declaration.shown_at_default or value != declaration.default
        )
        return f"{type(self).__name__}({shown})"

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self) or not isinstance(other, PublicLaw):
            return NotImplemented
        return self._arguments() == other._arguments()

    def __hash__(self) -> int:
        return hash((type(self), self._arguments()))

    # The extension types refuse pickling; these objects travel as their class
    # and constructor arguments (trailing defaults that repr leaves out, left
    # out too), and are built anew on the other side.
    def __reduce__(self) -> tuple[type[Self], tuple[float, ...]]:  # type: ignore[override]
        arguments = self._arguments()
        given = len(arguments)
        while given:
            declaration = self._PARAMETERS[given - 1]
            if declaration.shown_at_default or arguments[given - 1] != declaration.default:
                break
            given -= 1
        return type(self), arguments[:given]


def _constructor(cls: type[PublicLaw]) -> Callable[..., Any]:
    """cls.__new__ for its declared parameters, with their names and defaults
    (so that signature, help and Python's own argument messages show them):
    the class check, the parameters' checks, then the module's build()."""
    from ._law_construction import build

    parameters = cls._PARAMETERS
    names = ", ".join(p.name for p in parameters)
    signature = ", ".join(
        p.name if p.default is None else f"{p.name}=_defaults[{i}]" for i, p in enumerate(parameters)
    )
    source = (
        f"def __new__(cls, {signature}):\n"
        f"    _own_class(_owner, cls)\n"
        f"    return _build(cls, *_owner._check({names}))\n"
    )
    namespace: dict[str, Any] = {
        "__name__": cls.__module__,
        "_own_class": own_class,
        "_owner": cls,
        "_build": build,
        "_defaults": [p.default for p in parameters],
    }
    exec(source, namespace)
    new = namespace["__new__"]
    new.__qualname__ = f"{cls.__qualname__}.__new__"
    new.__code__ = new.__code__.replace(co_qualname=new.__qualname__)  # as tracebacks name it
    new.__annotations__ = {p.name: float for p in parameters} | {"return": Self}
    return new  # type: ignore[no-any-return]
