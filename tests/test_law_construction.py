"""The public classes' construction: the quick path (exact floats in range,
built in one C call) and the Python __new__ (everything else) give equal
objects, bit for bit, and the refusals keep the Python checks' messages."""

import pickle
import sys

import pytest
from kramers_class_support import stored_logs
from law_oracle import bit_list as bits

from sorvanith.radiation.opacity.grey_opacity.rosseland import (
    KramersBFESOpacity,
    KramersESOpacity,
    KramersFFBFESOpacity,
    KramersFFESOpacity,
    PowerLawESOpacity,
    _law_construction,
)
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

# id: (class, positional arguments, keyword arguments), all exact floats in range.
QUICK = {
    "es": (KramersESOpacity, (1.0, 0.34), {}),
    "es-default": (KramersESOpacity, (3.68e22,), {}),
    "es-keywords": (KramersESOpacity, (), {"kappa_es": 0.2, "kappa0": 1e-300}),
    "es-extremes": (KramersESOpacity, (5e-324, 1.7976931348623157e308), {}),
    "ff": (KramersFFESOpacity, (0.7, 0.02), {}),
    "ff-keywords": (KramersFFESOpacity, (), {"Z": 0.3, "X": 0.7}),
    "ff-gaunt": (KramersFFESOpacity, (0.7, 0.02, 0.9), {}),
    "ff-gaunt-keyword": (KramersFFESOpacity, (0.1,), {"Z": 0.2, "gaunt_factor": 1.25}),
    "bf": (KramersBFESOpacity, (0.7, 0.02), {}),
    "bf-factors": (KramersBFESOpacity, (0.75, 0.001, 0.8, 10.0), {}),
    "bf-guillotine": (KramersBFESOpacity, (0.7, 0.02), {"guillotine_factor": 2.5}),
    "ffbf": (KramersFFBFESOpacity, (0.7, 0.02), {}),
    "ffbf-factors": (KramersFFBFESOpacity, (0.75, 0.001, 1.1, 0.9, 3.0), {}),
    "ffbf-one-keyword": (KramersFFBFESOpacity, (0.7, 0.02), {"gaunt_factor_bf": 0.5}),
    "ffbf-tiny": (KramersFFBFESOpacity, (1e-300, 5e-324), {}),
    "power": (PowerLawESOpacity, (1.0, 1.0, -3.5, 0.34), {}),
    "power-default": (PowerLawESOpacity, (2.0, 0.0, 0.5), {}),
    "power-keywords": (PowerLawESOpacity, (3.0,), {"T_exponent": -1e300, "rho_exponent": 1e-300}),
}


def state(obj):
    """Everything an object reports and computes with, as bits."""
    return (
        type(obj),
        bits(obj._arguments()),
        bits(stored_logs(obj)) if isinstance(obj, C_KramersESOpacity) else None,
        bits((obj.kappa0, obj.kappa_es)),
        repr(obj),
        hash(obj),
        pickle.dumps(obj),
    )


def python_frames_of(construct):
    """The names of the Python functions that `construct` runs, and its result."""
    called = []

    def profile(frame, event, _):
        if event == "call":
            called.append(frame.f_code.co_qualname)

    sys.setprofile(profile)
    try:
        result = construct()
    finally:
        sys.setprofile(None)
    return called, result


@pytest.mark.parametrize(("cls", "args", "kwargs"), QUICK.values(), ids=QUICK)
def test_quick_path_and_python_new_give_equal_objects(cls, args, kwargs):
    frames, quick = python_frames_of(lambda: cls(*args, **kwargs))
    assert f"{cls.__name__}.__new__" not in frames  # no Python frame on the quick path
    python_frames, slow = python_frames_of(lambda: cls.__new__(cls, *args, **kwargs))
    assert f"{cls.__name__}.__new__" in python_frames
    assert state(quick) == state(slow)
    assert quick == slow
    assert state(pickle.loads(pickle.dumps(quick))) == state(quick)


class Real(float):
    """An exact float's value in a type the quick path leaves to Python."""


# id: (class, arguments that the quick path declines, the same law in exact floats)
DECLINED = {
    "es-int": (KramersESOpacity, (1, 0.34), (1.0, 0.34)),
    "es-float-subclass": (KramersESOpacity, (Real(2.0),), (2.0,)),
    "ff-pure-hydrogen": (KramersFFESOpacity, (1.0, 0.0), None),
    "ff-no-hydrogen": (KramersFFESOpacity, (0.0, 0.5), None),
    "ff-negative-zero": (KramersFFESOpacity, (-0.0, 0.0), None),
    "bf-int-factor": (KramersBFESOpacity, (0.7, 0.02, 2), (0.7, 0.02, 2.0)),
    "ffbf-no-metals": (KramersFFBFESOpacity, (0.7, 0.0), None),
    "power-negative-zero": (PowerLawESOpacity, (1.0, -0.0, -0.0), (1.0, 0.0, 0.0)),
    "power-int": (PowerLawESOpacity, (1, 2, 3, 1), (1.0, 2.0, 3.0, 1.0)),
}


@pytest.mark.parametrize(("cls", "args", "floats"), DECLINED.values(), ids=DECLINED)
def test_inputs_the_quick_path_declines_take_python_new(cls, args, floats):
    frames, obj = python_frames_of(lambda: cls(*args))
    assert f"{cls.__name__}.__new__" in frames
    assert state(obj) == state(cls.__new__(cls, *args))
    if floats is not None:
        assert state(obj) == state(cls(*floats))


# id: (construction, exception, message): what the quick path leaves to the
# Python checks, which raise as they always have.
REFUSALS = {
    "es-negative": (lambda: KramersESOpacity(-1.0), ValueError, "kappa0 must be positive, got -1.0"),
    "es-nan-keyword": (lambda: KramersESOpacity(1.0, kappa_es=float("nan")), ValueError, "kappa_es must be finite, got nan"),
    "es-twice": (lambda: KramersESOpacity(1.0, kappa0=2.0), TypeError, "KramersESOpacity.__new__() got multiple values for argument 'kappa0'"),
    "es-unknown-keyword": (lambda: KramersESOpacity(1.0, X=0.7), TypeError, "KramersESOpacity.__new__() got an unexpected keyword argument 'X'"),
    "es-missing": (lambda: KramersESOpacity(kappa_es=0.3), TypeError, "KramersESOpacity.__new__() missing 1 required positional argument: 'kappa0'"),
    "ff-too-many": (lambda: KramersFFESOpacity(0.7, 0.02, 1.0, 1.0), TypeError, "KramersFFESOpacity.__new__() takes from 3 to 4 positional arguments but 5 were given"),
    "ff-sum": (lambda: KramersFFESOpacity(0.7, 0.5), ValueError, "X + Z must not exceed 1, got X=0.7, Z=0.5"),
    "bf-guillotine-infinite": (lambda: KramersBFESOpacity(0.7, 0.02, guillotine_factor=float("inf")), ValueError, "guillotine_factor must be finite, got inf"),
    "ffbf-gaunt-zero": (lambda: KramersFFBFESOpacity(0.7, 0.02, 0.0), ValueError, "gaunt_factor_ff must be positive, got 0.0"),
    "power-exponent-nan": (lambda: PowerLawESOpacity(1.0, float("nan"), 1.0), ValueError, "rho_exponent must be finite, got nan"),
    "power-text": (lambda: PowerLawESOpacity(1.0, 1.0, "2"), TypeError, "T_exponent must be a real number, not str"),
}  # fmt: skip


@pytest.mark.parametrize(("construct", "error", "message"), REFUSALS.values(), ids=REFUSALS)
def test_refusals_keep_the_python_checks_messages(construct, error, message):
    with pytest.raises(error) as raised:
        construct()
    assert str(raised.value) == message


@pytest.mark.parametrize(("cls", "args", "kwargs"), [QUICK["es"], QUICK["ffbf-factors"], QUICK["power"]])
def test_a_subclass_is_built_by_python_new_with_its_state(cls, args, kwargs):
    subclass = type("Derived", (cls,), {"__slots__": ()})
    obj = subclass(*args, **kwargs)
    assert type(obj) is subclass
    assert bits(obj._arguments()) == bits(cls(*args, **kwargs)._arguments())
    assert repr(obj).startswith("Derived(")


def test_the_extension_types_new_refuses_a_public_class():
    # It would leave the state slot empty; the class's own __new__ is the way.
    with pytest.raises(TypeError, match=r"is not safe, use KramersESOpacity.__new__\(\)"):
        C_KramersESOpacity.__new__(KramersESOpacity, 1.0)


RULES = ("positive", "positive")


@pytest.mark.parametrize(
    "arguments",
    [
        # installed already
        (
            "normalised",
            KramersESOpacity,
            C_KramersESOpacity,
            None,
            ("kappa0", "kappa_es"),
            (0.34,),
            (),
            RULES,
        ),
        # the extension type itself
        (
            "normalised",
            C_KramersESOpacity,
            C_KramersESOpacity,
            None,
            ("kappa0", "kappa_es"),
            (0.34,),
            (),
            RULES,
        ),
    ],
    ids=["installed", "extension type"],
)
def test_install_refuses_what_it_cannot_serve(arguments):
    with pytest.raises(TypeError, match="install"):
        _law_construction.install(*arguments)


def test_build_refuses_a_class_not_installed():
    with pytest.raises(TypeError, match="installed class"):
        _law_construction.build(C_KramersESOpacity, 1.0, 0.34)
