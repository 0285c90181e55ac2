"""Property-based fuzzing of every entry point with hypothesis.

Arbitrary argument lists and keyword dictionaries (keys that are not strings
included, through a C-level call that hands the dictionary over as it is),
objects whose conversions, comparisons or hashes raise or misbehave, and
arbitrary doubles for the fast operations.  Never a crash; only the specified
errors, each with the traceback entry the module promises; no reference of an
argument taken or dropped.  Where the inputs are plain, the outcome is
predicted exactly.
"""

import contextlib
import gc
import importlib
import math
import sys

import law_oracle
import pytest
from argument_messages import multiple_values, needs_an_argument, positional_count, unexpected_keyword
from doubles import (
    CollidingRaisingStr,
    DoubleError,
    EqRaisingBoolStr,
    EqualToAllStr,
    FloatLike,
    FloatReturnsStr,
    FloatSub,
    IndexLike,
    IntSub,
    RaisingEqStr,
    RaisingFloat,
    RaisingIndex,
    StrSub,
)
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from kramers_class_support import module_entries
from kramers_names import (
    CINIT_ENTRY,
    MODULE_NAME,
    REDUCE_ENTRY,
    REFUSAL,
    SETSTATE_ARGUMENT_ENTRY,
    SETSTATE_REFUSAL_ENTRY,
)
from reliability_support import (
    CAMPAIGN,
    record_figures,
)

kramers = importlib.import_module(MODULE_NAME)
from _sorvanith_testing import _stress_probe as probe  # noqa: E402

C = kramers.C_KramersESOpacity


def name_and_line(entry):
    return (entry.name, entry.line)


# __float__ returning a float subclass is deprecated, not refused.
pytestmark = pytest.mark.filterwarnings("ignore:.*returned non-float:DeprecationWarning")

EXAMPLES = 10_000 if CAMPAIGN else 150
fuzz = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not CAMPAIGN,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
examples_tried = {}


def count(name):
    examples_tried[name] = examples_tried.get(name, 0) + 1


NAMES = ["kappa0", "kappa_es", "__pyx_state", "other", "x"]

plain_numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2**60), max_value=2**60),
)
values = st.one_of(
    plain_numbers,
    st.integers(),
    st.builds(FloatSub, st.floats()),
    st.builds(IntSub, st.integers(min_value=-(2**70), max_value=2**70)),
    st.builds(FloatLike, st.floats()),
    st.builds(FloatLike, st.builds(FloatSub, st.floats())),
    st.builds(IndexLike, st.integers()),
    st.builds(RaisingFloat),
    st.builds(FloatReturnsStr),
    st.builds(RaisingIndex),
    st.text(max_size=4),
    st.builds(StrSub, st.text(max_size=4)),
    st.none(),
    st.binary(max_size=3),
    st.complex_numbers(),
    st.lists(st.integers(), max_size=2),
)
str_keys = st.one_of(
    st.sampled_from(NAMES),
    st.builds(lambda name: "".join(list(name)), st.sampled_from(NAMES)),  # equal, not identical
    st.text(max_size=6),
    st.builds(StrSub, st.sampled_from(NAMES)),
    st.builds(RaisingEqStr, st.sampled_from(NAMES)),
    st.builds(EqualToAllStr, st.sampled_from(NAMES)),
    st.builds(EqRaisingBoolStr, st.sampled_from(NAMES)),
    st.builds(CollidingRaisingStr, st.sampled_from(NAMES)),
)
any_keys = st.one_of(str_keys, st.integers(), st.none(), st.tuples(st.integers()), st.floats(allow_nan=False))

ALLOWED = (TypeError, OverflowError, DoubleError)


def build_dict(pairs):
    """A keyword dictionary; keys that refuse to be compared while it is built
    are left out (hypothesis's own dictionaries would compare them)."""
    kwargs = {}
    for key, value in pairs:
        try:
            kwargs[key] = value
        except DoubleError:
            pass
    return kwargs


def keyword_dicts(keys, max_size):
    return st.lists(st.tuples(keys, values), max_size=max_size).map(build_dict)


def outcome_of(call):
    """('ok', result) or (exception type, message, module entries)."""
    try:
        return ("ok", call())
    except BaseException as exc:
        return (type(exc), str(exc), [(name, line) for name, _, line in module_entries(exc)])


def references(objects):
    return [sys.getrefcount(o) for o in objects]


@contextlib.contextmanager
def collector_paused():
    """Reference counts are compared across the call: no collection of the
    runner's garbage (which may hold the same constants) in between."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def watched(args, kwargs):
    return list(args) + list(kwargs) + list(kwargs.values())


def is_plain(args, kwargs):
    plain_value = lambda v: type(v) in (float, int) and abs(v) < 2**60 if type(v) is int else type(v) is float  # noqa: E731
    return (
        all(map(plain_value, args))
        and all(type(k) is str for k in kwargs)
        and all(map(plain_value, kwargs.values()))
    )


def predicted_cinit_error(args, kwargs):
    """The message of the construction's failure for plain inputs, or None."""
    n = len(args)
    if n > 2 or (not kwargs and n == 0):
        if n > 2:
            return positional_count("__cinit__", "at most", 2, n)
        return positional_count("__cinit__", "at least", 1, 0)
    if kwargs:
        names = ["kappa0", "kappa_es"]
        open_names = names[n:]
        if sum(1 for k in kwargs if k in open_names) < len(kwargs):
            for key in kwargs:  # the first offending one, in the dictionary's order
                if key in names[:n]:
                    return multiple_values("__cinit__", key)
                if key not in open_names:
                    return unexpected_keyword("__cinit__", key)
        if n == 0 and "kappa0" not in kwargs:
            return positional_count("__cinit__", "at least", 1, 0)
    return None


def log_or_special(x):
    if math.isnan(x) or x < 0:
        return math.nan
    if x == 0:
        return -math.inf
    return math.log(x)


def check_stored_logarithms(obj, args, kwargs):
    """ln kappa at ln T = ln rho = 0 from the stored logarithms."""
    kappa0 = float(args[0]) if args else float(kwargs["kappa0"])
    kappa_es = float(args[1]) if len(args) > 1 else float(kwargs.get("kappa_es", 0.34))
    model = law_oracle.log_opacity(log_or_special(kappa0), log_or_special(kappa_es), 0.0, 0.0)
    assert law_oracle.same(probe.call(obj, 1, 0.0, 0.0), model)


@fuzz
@given(args=st.lists(values, max_size=4).map(tuple), kwargs=keyword_dicts(any_keys, 4))
def test_construction_with_arbitrary_arguments(args, kwargs):
    count("construction")
    with collector_paused():
        check_construction(args, kwargs)


def check_construction(args, kwargs):
    objects = watched(args, kwargs)
    before = references(objects)
    outcome = outcome_of(lambda: probe.call_dict(C, args, kwargs))
    if outcome[0] == "ok":
        assert type(outcome[1]) is C
    else:
        kind, message, entries = outcome
        assert issubclass(kind, ALLOWED), (kind, message)
        assert entries == [name_and_line(CINIT_ENTRY)], (kind, message, entries)
    if is_plain(args, kwargs):
        expected = predicted_cinit_error(args, kwargs)
        if expected is None:
            assert outcome[0] == "ok", outcome
            check_stored_logarithms(outcome[1], args, kwargs)
        else:
            assert outcome[:2] == (TypeError, expected)
    outcome = None
    assert references(objects) == before


@pytest.mark.parametrize("args", [(), (1.0,)])
def test_keyword_equal_only_by_comparison_is_refused(args):
    # Found by the fuzzing: a key that equals every parameter name by __eq__
    # but not by hash escapes the lookups and must still be refused.
    kind, message, entries = outcome_of(lambda: C(*args, **{EqualToAllStr("zz"): 1.0}))
    assert kind is TypeError, (kind, message)
    assert entries == [name_and_line(CINIT_ENTRY)]


def predicted_refusal(method, args, kwargs):
    """(message, module entries) of a refusal method's failure, plain str keys."""
    n = len(args)
    if method == "__reduce__":
        if n:
            return positional_count("__reduce_cython__", "exactly", 0, n), []
        if kwargs:
            return unexpected_keyword("__reduce_cython__", next(iter(kwargs))), []
        return REFUSAL, [name_and_line(REDUCE_ENTRY)]
    argument_error = [name_and_line(SETSTATE_ARGUMENT_ENTRY)]
    if n > 1 or (not kwargs and n != 1):
        return positional_count("__setstate_cython__", "exactly", 1, n), argument_error
    for key in kwargs:
        if key != "__pyx_state":
            return unexpected_keyword("__setstate_cython__", key), argument_error
        if n == 1:
            return multiple_values("__setstate_cython__", key), argument_error
    return REFUSAL, [name_and_line(SETSTATE_REFUSAL_ENTRY)]


@fuzz
@given(
    method=st.sampled_from(["__reduce__", "__setstate__"]),
    args=st.lists(values, max_size=3).map(tuple),
    kwargs=keyword_dicts(str_keys, 3),
)
def test_refusals_with_arbitrary_arguments(method, args, kwargs):
    count("refusals")
    with collector_paused():
        check_refusal(method, args, kwargs)


def check_refusal(method, args, kwargs):
    obj = C(2.0)
    bound = getattr(obj, method)
    objects = watched(args, kwargs)
    before = references(objects)
    kind, message, entries = outcome_of(lambda: bound(*args, **kwargs))
    assert issubclass(kind, (TypeError, DoubleError)), (kind, message)
    if all(type(k) is str for k in kwargs):
        assert (kind, message, entries) == (TypeError, *predicted_refusal(method, args, kwargs))
    else:
        assert len(entries) <= 1
    kind = message = entries = None
    assert references(objects) == before


@fuzz
@given(args=st.lists(values, max_size=3).map(tuple))
def test_module_level_refusals_with_arbitrary_arguments(args):
    count("module-level refusals")
    for function in (kramers.__reduce_cython__, kramers.__setstate_cython__):
        kind, message, _ = outcome_of(lambda: function(*args))
        assert kind is TypeError
        if not args:
            assert message == needs_an_argument(function.__name__)


doubles = st.floats(allow_nan=True, allow_infinity=True, allow_subnormal=True)


@fuzz
@given(kappa0=doubles, kappa_es=doubles, a=doubles, b=doubles)
def test_fast_operations_with_arbitrary_doubles(kappa0, kappa_es, a, b):
    count("fast operations")
    obj = C(kappa0, kappa_es)
    # Never an error: every one of these is an ordinary result.
    log_kappa = probe.call(obj, 1, a, b)
    w = probe.call(obj, 2, a, b)
    dlogT = probe.call(obj, 3, a, b)
    assert law_oracle.same(dlogT, w * -3.5)
    if not math.isnan(w):
        assert 0.0 <= w <= 1.0 or math.isinf(w) is False
    model = law_oracle.log_opacity(log_or_special(kappa0), log_or_special(kappa_es), a, b)
    assert law_oracle.same(log_kappa, model)
    # _opacity(rho, T) is exp of _log_opacity(ln T, ln rho).
    kappa = probe.call(obj, 0, a, b)
    inner = probe.call(obj, 1, log_or_special(b), log_or_special(a))
    assert law_oracle.same(kappa, law_oracle.exp(inner))


def teardown_module():
    record_figures("fuzz", {"examples per test": EXAMPLES, "examples tried": examples_tried})
