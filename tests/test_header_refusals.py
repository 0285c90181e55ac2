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

VERSION = opacity_base.C_API_VERSION
ROUNDS = 64


class Narrow:
    """A root type whose instances end before vtable_ptr would begin."""

    __slots__ = ()


# name: (the sibling's attributes, the one whose references are counted)
REFUSED_SIBLINGS = {
    "narrow root": ({"C_API_VERSION": VERSION, "C_OpacityBase": Narrow}, "C_OpacityBase"),
    "version as text": ({"C_API_VERSION": str(VERSION), "C_OpacityBase": C_OpacityBase}, "C_API_VERSION"),
    "version too large for a long": ({"C_API_VERSION": 2**100, "C_OpacityBase": C_OpacityBase}, "C_API_VERSION"),
    "another version": ({"C_API_VERSION": VERSION + 1000, "C_OpacityBase": C_OpacityBase}, "C_API_VERSION"),
    "root not a type": ({"C_API_VERSION": VERSION, "C_OpacityBase": types.SimpleNamespace()}, "C_OpacityBase"),
}  # fmt: skip


@pytest.mark.parametrize("case", REFUSED_SIBLINGS)
def test_a_refused_sibling_keeps_no_reference_per_refusal(case, monkeypatch):
    attributes, counted = REFUSED_SIBLINGS[case]
    sibling = types.ModuleType(SIBLING_NAME)
    sibling.__dict__.update(attributes)
    monkeypatch.setitem(sys.modules, SIBLING_NAME, sibling)
    obj = C_KramersESOpacity(1.0)

    def refusals(count):
        for _ in range(count):
            with pytest.raises((ImportError, TypeError)):
                probe.call_one(obj, 0, 1e-9, 1e4)

    refusals(4)  # warm-up: anything cached on a first refusal is made
    before = sys.getrefcount(attributes[counted])
    refusals(ROUNDS)
    after = sys.getrefcount(attributes[counted])  # outside the assert: its rewriting holds values
    assert after - before == 0
