"""Every law module's class refuses to be pickled or copied, and its two
refusal methods check their arguments with exact messages and traceback
entries (each law module of tests/law_modules.py; the leak checks on
C_KramersESOpacity)."""

import copy
import pickle
import sys

import pytest
from argument_messages import multiple_values, needs_an_argument, positional_count, unexpected_keyword
from doubles import DoubleError, RaisingEqStr, StrSub
from kramers_class_support import (
    Call,
    assert_no_block_leak,
    assert_reference_counts_kept,
    runtime_str,
)
from kramers_names import REFUSAL

from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import (
    C_KramersESOpacity as C,
)


@pytest.fixture(params=["class", "subclass"])
def opacity(law, request):
    cls = law.cls if request.param == "class" else type("Plain", (law.cls,), {})
    return cls(*law.arguments())


@pytest.mark.parametrize(
    "refuse",
    [lambda o, p=p: pickle.dumps(o, protocol=p) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    + [copy.copy, copy.deepcopy, lambda o: o.__reduce_ex__(2), lambda o: o.__reduce__()],
    ids=[f"pickle protocol {p}" for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    + ["copy", "deepcopy", "__reduce_ex__", "__reduce__"],
)
def test_pickling_refused(law, opacity, refuse):
    with pytest.raises(TypeError) as info:
        refuse(opacity)
    assert type(info.value) is TypeError and info.value.args == (REFUSAL,)
    law.assert_entry(info.value, law.names.REDUCE_ENTRY)


def test_refusal_methods_are_the_class_aliases(law):
    C = law.cls
    assert C.__reduce__.__name__ == "__reduce_cython__"
    assert C.__setstate__.__name__ == "__setstate_cython__"
    assert "__reduce_cython__" not in C.__dict__
    assert "__setstate_cython__" not in C.__dict__


def count_error(name, expected, given):
    return positional_count(name, "exactly", expected, given)


def state():
    """A state object made at run time, never examined."""
    return ["state"]


REDUCE_UNEXPECTED = unexpected_keyword("__reduce_cython__", "{}")
SETSTATE_UNEXPECTED = unexpected_keyword("__setstate_cython__", "{}")
SETSTATE_MULTIPLE = multiple_values("__setstate_cython__", "__pyx_state")

# id, method name, builder of (args, kwargs), exception type, message, the
# name of the entry in the law's names module (None: no entry)
DIRECT_CALLS = [
    ("reduce: no arguments", "__reduce__", lambda: ((), {}), TypeError, REFUSAL, "REDUCE_ENTRY"),
    (
        "reduce: one positional",
        "__reduce__",
        lambda: ((state(),), {}),
        TypeError,
        count_error("__reduce_cython__", 0, 1),
        None,
    ),
    (
        "reduce: two positional",
        "__reduce__",
        lambda: ((state(), state()), {}),
        TypeError,
        count_error("__reduce_cython__", 0, 2),
        None,
    ),
    (
        "reduce: positional and keyword",
        "__reduce__",
        lambda: ((state(),), {"x": state()}),
        TypeError,
        count_error("__reduce_cython__", 0, 1),
        None,
    ),
    (
        "reduce: keyword",
        "__reduce__",
        lambda: ((), {"x": state()}),
        TypeError,
        REDUCE_UNEXPECTED.format("x"),
        None,
    ),
    (
        "reduce: two keywords, first named",
        "__reduce__",
        lambda: ((), {"y": state(), "x": state()}),
        TypeError,
        REDUCE_UNEXPECTED.format("y"),
        None,
    ),
    (
        "setstate: no arguments",
        "__setstate__",
        lambda: ((), {}),
        TypeError,
        count_error("__setstate_cython__", 1, 0),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: two positional",
        "__setstate__",
        lambda: ((state(), state()), {}),
        TypeError,
        count_error("__setstate_cython__", 1, 2),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: two positional and keyword",
        "__setstate__",
        lambda: ((state(), state()), {"__pyx_state": state()}),
        TypeError,
        count_error("__setstate_cython__", 1, 2),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: positional",
        "__setstate__",
        lambda: ((state(),), {}),
        TypeError,
        REFUSAL,
        "SETSTATE_REFUSAL_ENTRY",
    ),
    (
        "setstate: keyword",
        "__setstate__",
        lambda: ((), {"__pyx_state": state()}),
        TypeError,
        REFUSAL,
        "SETSTATE_REFUSAL_ENTRY",
    ),
    (
        "setstate: keyword built at run time",
        "__setstate__",
        lambda: ((), {runtime_str("__pyx_state"): state()}),
        TypeError,
        REFUSAL,
        "SETSTATE_REFUSAL_ENTRY",
    ),
    (
        "setstate: str subclass keyword",
        "__setstate__",
        lambda: ((), {StrSub("__pyx_state"): state()}),
        TypeError,
        REFUSAL,
        "SETSTATE_REFUSAL_ENTRY",
    ),
    (
        "setstate: positional and keyword",
        "__setstate__",
        lambda: ((state(),), {"__pyx_state": state()}),
        TypeError,
        SETSTATE_MULTIPLE,
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: positional and run-time keyword",
        "__setstate__",
        lambda: ((state(),), {runtime_str("__pyx_state"): state()}),
        TypeError,
        SETSTATE_MULTIPLE,
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: positional and str subclass keyword",
        "__setstate__",
        lambda: ((state(),), {StrSub("__pyx_state"): state()}),
        TypeError,
        SETSTATE_MULTIPLE,
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: unexpected keyword",
        "__setstate__",
        lambda: ((), {"other": state()}),
        TypeError,
        SETSTATE_UNEXPECTED.format("other"),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: positional and unexpected keyword",
        "__setstate__",
        lambda: ((state(),), {"other": state()}),
        TypeError,
        SETSTATE_UNEXPECTED.format("other"),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: unexpected after valid keyword",
        "__setstate__",
        lambda: ((), {"__pyx_state": state(), "other": state()}),
        TypeError,
        SETSTATE_UNEXPECTED.format("other"),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: unexpected before valid keyword",
        "__setstate__",
        lambda: ((), {"other": state(), "__pyx_state": state()}),
        TypeError,
        SETSTATE_UNEXPECTED.format("other"),
        "SETSTATE_ARGUMENT_ENTRY",
    ),
    (
        "setstate: keyword whose __eq__ raises",
        "__setstate__",
        lambda: ((), {RaisingEqStr("__pyx_state"): state()}),
        DoubleError,
        "__eq__",
        "SETSTATE_ARGUMENT_ENTRY",
    ),
]

DIRECT_IDS = [case[0] for case in DIRECT_CALLS]


def direct_call(opacity, method, build):
    args, kwargs = build()
    return Call(getattr(opacity, method), args, kwargs)


@pytest.mark.parametrize("name, method, build, exc_type, message, entry", DIRECT_CALLS, ids=DIRECT_IDS)
def test_direct_call(law, opacity, name, method, build, exc_type, message, entry):
    with pytest.raises(exc_type) as info:
        direct_call(opacity, method, build).invoke()
    assert type(info.value) is exc_type and info.value.args == (message,)
    if entry is None:
        assert law.entries(info.value) == []
    else:
        # A comparison that raises in Python code leaves its own frame newest.
        law.assert_entry(info.value, getattr(law.names, entry), last=exc_type is TypeError)


@pytest.mark.parametrize("name, method, build, exc_type, message, entry", DIRECT_CALLS, ids=DIRECT_IDS)
def test_direct_call_keeps_reference_counts(opacity, name, method, build, exc_type, message, entry):
    call = direct_call(opacity, method, build)
    assert_reference_counts_kept(call)
    before = sys.getrefcount(opacity)  # self is an argument too
    call.run_quietly()
    assert sys.getrefcount(opacity) == before


@pytest.mark.parametrize("name, method, build, exc_type, message, entry", DIRECT_CALLS, ids=DIRECT_IDS)
def test_direct_call_allocates_nothing_that_stays(name, method, build, exc_type, message, entry):
    assert_no_block_leak(direct_call(C(2.0), method, build))


def test_pickle_dumps_allocates_nothing_that_stays():
    assert_no_block_leak(Call(pickle.dumps, (C(2.0),), {}))


def test_pickling_is_refused_with_its_entries(law):
    names, module = law.names, law.module
    obj = law.cls(*law.arguments())
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        pickle.dumps(obj)
    assert law.entries(raised.value) == [tuple(names.REDUCE_ENTRY)]
    with pytest.raises(TypeError) as raised:
        obj.__setstate__()
    assert str(raised.value) == positional_count("__setstate_cython__", "exactly", 1, 0)
    assert law.entries(raised.value) == [tuple(names.SETSTATE_ARGUMENT_ENTRY)]
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        obj.__setstate__(__pyx_state={})
    assert law.entries(raised.value) == [tuple(names.SETSTATE_REFUSAL_ENTRY)]
    with pytest.raises(TypeError, match=REFUSAL) as raised:
        module.__reduce_cython__("not even an opacity")
    assert law.entries(raised.value) == [tuple(names.REDUCE_ENTRY)]
    with pytest.raises(TypeError) as raised:
        module.__setstate_cython__()
    assert str(raised.value) == needs_an_argument("__setstate_cython__")
