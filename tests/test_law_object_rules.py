"""The public laws' objects keep their own rules: a constructor builds only
objects its checks admit, one refusal reads the same in every law, a reload
leaves the classes working, and equality agrees with hashing across
subclasses."""

import subprocess
import sys
from fractions import Fraction

import pytest

from sorvanith.radiation.opacity.grey_opacity.rosseland import (
    KramersBFESOpacity,
    KramersESOpacity,
    KramersFFBFESOpacity,
    KramersFFESOpacity,
    PowerLawESOpacity,
)

# (the class whose __new__ is called, the class it is asked to build, arguments)
FOREIGN_NEW = {
    "power law's for bound-free": (PowerLawESOpacity, KramersBFESOpacity, (1e24, -1, -3.5, 0.34)),
    "bound-free's for the power law": (KramersBFESOpacity, PowerLawESOpacity, (0.7, 0.02, 1.0, 1.0)),
    "normalised for free-free": (KramersESOpacity, KramersFFESOpacity, (0.7, 0.02)),
    "free-free's for both": (KramersFFESOpacity, KramersFFBFESOpacity, (0.7, 0.02, 1.0)),
    "a parent's for a sibling": (KramersFFESOpacity, KramersESOpacity, (0.7, 0.02)),
}


@pytest.mark.parametrize("case", FOREIGN_NEW)
def test_a_constructor_builds_only_its_own_class(case):
    owner, other, arguments = FOREIGN_NEW[case]
    message = f"^{owner.__name__}.__new__\\({other.__name__}\\): {other.__name__} is not a subtype of {owner.__name__}$"
    with pytest.raises(TypeError, match=message):
        owner.__new__(other, *arguments)
    with pytest.raises(TypeError, match=r"is not a type object \(int\)$"):
        owner.__new__(1, *arguments)


class OwnFreeFree(KramersFFESOpacity):
    pass


@pytest.mark.parametrize(
    "build",
    [
        lambda: KramersFFESOpacity(0.5, 0.5, 1e300),  # the quick path
        lambda: KramersFFESOpacity(0.5, 0.5, Fraction(10**300)),  # the Python path
        lambda: OwnFreeFree(0.5, 0.5, 1e300),  # a subclass: the Python path
        lambda: KramersBFESOpacity(0.7, 0.02, 1e300),
        lambda: KramersBFESOpacity(0.7, 0.02, 1e300, 1e-300),
        lambda: KramersFFBFESOpacity(0.7, 0.02, gaunt_factor_bf=1e299),
        lambda: KramersFFESOpacity(0.0, 1.0, 1e300),  # inf times (1 - Z) = 0: NaN
    ],
)
def test_kappa0_must_be_finite_whatever_the_factors(build):
    with pytest.raises(ValueError, match=r"^kappa0 must be finite, got (inf|nan) from these parameters$"):
        build()


@pytest.mark.parametrize("law", [KramersBFESOpacity(0.7, 0.02), PowerLawESOpacity(1e20, 2.0, -1.0)], ids=type)
def test_every_law_refuses_assignment_in_the_same_words(law):
    name = type(law).__name__
    with pytest.raises(AttributeError, match=f"^{name} objects are immutable: cannot set 'kappa0'$"):
        law.kappa0 = 1.0
    with pytest.raises(AttributeError, match=f"^{name} objects are immutable: cannot delete 'kappa_es'$"):
        del law.kappa_es


RELOAD = """
import importlib, pickle
from sorvanith.radiation.opacity.grey_opacity import rosseland
from sorvanith.radiation.opacity.grey_opacity.rosseland import _laws, _power_law
held = [rosseland.KramersBFESOpacity, rosseland.KramersESOpacity, rosseland.PowerLawESOpacity]
before = [held[0](0.7, 0.02), held[1](1e22), held[2](1e20, 1.0, -3.5)]
importlib.reload(_laws)
importlib.reload(_power_law)
after = [held[0](0.7, 0.02), held[1](kappa0=1e22), held[2](1e20, 1, -3.5)]
assert [type(o) for o in after] == held
assert before == after == [pickle.loads(pickle.dumps(o)) for o in before]
assert rosseland.KramersBFESOpacity is _laws.KramersBFESOpacity is held[0]
assert _power_law.PowerLawESOpacity is held[2]
assert after[0].opacity(1e-9, 1e4) == before[0].opacity(1e-9, 1e4)
print("ok")
"""


def test_a_reload_of_the_laws_modules_leaves_the_classes_held_from_before_working():
    result = subprocess.run([sys.executable, "-c", RELOAD], capture_output=True, text=True, check=False)
    assert result.returncode == 0 and result.stdout == "ok\n", result.stderr


class OwnBoundFree(KramersBFESOpacity):
    pass


class OwnPowerLaw(PowerLawESOpacity):
    pass


def test_equality_agrees_with_hashing_across_subclasses():
    objects = [
        KramersBFESOpacity(0.7, 0.02),
        OwnBoundFree(0.7, 0.02),
        OwnBoundFree(X=0.7, Z=0.02),
        KramersESOpacity(KramersBFESOpacity(0.7, 0.02).kappa0),
        PowerLawESOpacity(1e20, 1.0, -3.5),
        OwnPowerLaw(1e20, 1.0, -3.5),
        OwnPowerLaw(1e20, 1, -3.5),
    ]
    for a in objects:
        for b in objects:
            assert (a == b) == (b == a) == (type(a) is type(b) and a._arguments() == b._arguments())
            if a == b:
                assert hash(a) == hash(b)
    # Sets and dicts see one object per class and parameters.
    assert len(set(objects)) == 5 and len(dict.fromkeys(objects)) == 5
    assert OwnBoundFree(0.7, 0.02) not in {KramersBFESOpacity(0.7, 0.02)}


@pytest.mark.parametrize("bad", ["1e6", None, 1j, True, [1j], ["a"], object()], ids=repr)
def test_holds_refuses_what_the_methods_refuse_in_the_same_words(bad):
    law = KramersBFESOpacity(0.7, 0.02)
    with pytest.raises(TypeError) as by_method:
        law.opacity(bad, 1e4)
    with pytest.raises(TypeError) as by_holds:
        law.holds(bad, 1e4)
    assert str(by_holds.value) == str(by_method.value)
    assert "its items include" not in str(by_method.value)
