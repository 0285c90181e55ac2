"""Errors of entries called without the lock, from threads unknown to the interpreter.

The error indicator lives in the calling thread's thread state.  A thread that
keeps one thread state for its whole batch and takes the lock back to look
finds an entry's error; a thread that lets each entry make a temporary thread
state finds nothing afterwards, the entry having returned 0.0 all the same.
"""

import pytest
from consumer_support import C_COMPILER, REPOSITORY, bits, build, evaluator_values
from kramers_class_support import module_entries
from kramers_names import OPACITY_ENTRY
from law_oracle import ENTRY_NAMES

from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity
from sorvanith.radiation.opacity.opacity_base import C_OpacityBase


@pytest.fixture(scope="module")
def raw_threads(tmp_path_factory):
    source = REPOSITORY / "tests" / "raw_threads" / "raw_thread_calls.c"
    return build("raw_thread_calls", source, C_COMPILER, tmp_path_factory.mktemp("raw"), flags=["-pthread"])


def test_a_thread_that_keeps_its_state_sees_each_entrys_error(raw_threads):
    calls = raw_threads.call_four(C_OpacityBase(), 1e-9, 1e4, True)
    assert [value for value, _ in calls] == [0.0] * 4
    for name, (_, error) in zip(ENTRY_NAMES, calls):
        assert type(error) is NotImplementedError
        assert str(error) == f"{name}() is abstract in the opacity base types"


def test_a_temporary_thread_state_per_call_loses_each_entrys_error(raw_threads):
    assert raw_threads.call_four(C_OpacityBase(), 1e-9, 1e4, False) == [(0.0, None)] * 4


@pytest.mark.parametrize("kept", [True, False])
def test_entries_that_succeed_give_the_same_values_either_way(raw_threads, kept):
    obj = C_KramersESOpacity(3.68e22 * 0.98 * 1.7)
    calls = raw_threads.call_four(obj, 1e-9, 1e4, kept)
    assert [error for _, error in calls] == [None] * 4
    assert bits([value for value, _ in calls]) == bits(evaluator_values(obj, 1e-9, 1e4))


@pytest.fixture
def refusing():
    probe = pytest.importorskip("_sorvanith_testing._opacity_probe")
    replaced = probe.ReplacedLogOpacity(3.68e22)
    replaced.raises = True
    return replaced


def test_a_kept_state_carries_the_error_of_the_class_with_its_traceback_entry(raw_threads, refusing):
    calls = raw_threads.call_four(refusing, 1e-9, 1e4, True)
    assert [value for value, _ in calls] == [0.0] * 4
    assert all(type(error) is ValueError for _, error in calls)
    (_, opacity_error) = calls[0]
    assert module_entries(opacity_error) == [OPACITY_ENTRY]


def test_a_temporary_state_turns_the_error_of_the_class_into_a_plausible_result(raw_threads, refusing):
    # The replaced _log_opacity raises inside a temporary thread state of its
    # own; _opacity's look at the indicator, in another one, finds nothing, and
    # returns e^0 as though the replacement had returned 0.0.
    lost = raw_threads.call_four(refusing, 1e-9, 1e4, False)
    refusing.raises = False
    assert lost == raw_threads.call_four(refusing, 1e-9, 1e4, False)
    assert [error for _, error in lost] == [None] * 4 and lost[0][0] == 1.0
