"""The header's import helper refuses a sibling it cannot trust, and every
refusal gives back every reference it took: a consumer that retries its import
must not leak the version object or the root type on each attempt.

The helper runs inside _opacity_probe, which calls it on every call; the
sibling is replaced in sys.modules for the test.
"""

import sys
import types

import pytest
from kramers_names import SIBLING_NAME

from sorvanith.radiation.opacity import opacity_base
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_OpacityBase

probe = pytest.importorskip("_sorvanith_testing._opacity_probe")

ROUNDS = 64

# What the installed sibling publishes: a stand-in changes one of them, so
# that its refusal is the branch the case names and no earlier one.
PUBLISHED = {
    "C_ABI_VERSION": opacity_base.C_ABI_VERSION,
    "C_FEATURE_VERSION": opacity_base.C_FEATURE_VERSION,
    "C_API_VERSION": opacity_base.C_API_VERSION,
    "C_OpacityBase": C_OpacityBase,
}
ABI, FEATURE = PUBLISHED["C_ABI_VERSION"], PUBLISHED["C_FEATURE_VERSION"]


class Narrow:
    """A root type whose instances end before vtable_ptr would begin."""

    __slots__ = ()


# name: (the attribute changed, its value, the refusal's words)
REFUSED_SIBLINGS = {
    "narrow root": ("C_OpacityBase", Narrow, "smaller than the"),
    "root not a type": ("C_OpacityBase", types.SimpleNamespace(), "is not a type object"),
    "ABI version as text": ("C_ABI_VERSION", str(ABI), "has ABI version"),
    "ABI version too large for a long": ("C_ABI_VERSION", 2**100, "has ABI version"),
    "another ABI version": ("C_ABI_VERSION", ABI + 1000, "has ABI version"),
    "feature version as text": ("C_FEATURE_VERSION", str(FEATURE), "has feature version"),
    "older feature version": ("C_FEATURE_VERSION", FEATURE - 1, "has feature version"),
    "feature version too small for a long": ("C_FEATURE_VERSION", -(2**100), "has feature version"),
}  # fmt: skip


@pytest.mark.parametrize("case", REFUSED_SIBLINGS)
def test_a_refused_sibling_keeps_no_reference_per_refusal(case, monkeypatch):
    changed, value, words = REFUSED_SIBLINGS[case]
    sibling = types.ModuleType(SIBLING_NAME)
    sibling.__dict__.update(PUBLISHED, **{changed: value})
    monkeypatch.setitem(sys.modules, SIBLING_NAME, sibling)
    obj = C_KramersESOpacity(1.0)

    def refusals(count):
        for _ in range(count):
            with pytest.raises((ImportError, TypeError), match=words):
                probe.call_one(obj, 0, 1e-9, 1e4)

    refusals(4)  # warm-up: anything cached on a first refusal is made
    before = sys.getrefcount(value)
    refusals(ROUNDS)
    after = sys.getrefcount(value)  # outside the assert: its rewriting holds values
    assert after - before == 0


def test_the_stand_in_of_the_installed_versions_is_taken():
    # The refusals above differ from an accepted sibling in one attribute.
    sibling = types.ModuleType(SIBLING_NAME)
    sibling.__dict__.update(PUBLISHED)
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(sys.modules, SIBLING_NAME, sibling)
        assert probe.call_one(C_KramersESOpacity(1.0), 0, 1e-9, 1e4)[1] is None
