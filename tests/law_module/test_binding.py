"""Construction and argument binding: C_KramersESOpacity's class attributes,
construction, binding, conversions, subclasses, deallocation, and no leaks on
any of those paths; the last section binds every law module's class alike
(tests/law_modules.py)."""

import ctypes
import gc
import math
import sys
import weakref

import pytest
from argument_messages import multiple_values, positional_count, unexpected_keyword
from doubles import (
    DoubleError,
    EqualToAllStr,
    FloatLike,
    FloatReturnsStr,
    IndexLike,
    OwnHashStr,
    RaisingEqStr,
    RaisingFloat,
    StrSub,
)
from kramers_class_support import (
    Call,
    assert_entry,
    assert_no_block_leak,
    assert_reference_counts_kept,
    log_opacity,
    published_vtable_address,
    runtime_str,
    same_double,
    stored_logs,
    vtable_address,
)
from kramers_names import CINIT_ENTRY, MODULE_NAME
from law_modules import LAW_MODULES

from _sorvanith_testing import _binding_probe, _check_probe
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import (
    C_KramersESOpacity as C,
)
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase

LN2 = math.log(2.0)
LN02 = math.log(0.2)
LN034 = math.log(0.34)

TOO_FEW = positional_count("__cinit__", "at least", 1, 0)
TOO_MANY = positional_count("__cinit__", "at most", 2, "{}")
MULTIPLE = multiple_values("__cinit__", "{}")
UNEXPECTED = unexpected_keyword("__cinit__", "{}")
NOT_STRINGS = "keywords must be strings"  # the interpreter's own validation


def f(text):
    """A float made at run time, so that its reference count means something."""
    return float(text)


def ok(log_kappa0, log_kappa_es=LN034):
    return ("ok", log_kappa0, log_kappa_es)


def fails(exc_type, message, raised_by_module=True):
    return ("fails", exc_type, message, raised_by_module)


# id, builder of a fresh Call, expected outcome
CONSTRUCTOR_CALLS = [
    ("one positional", lambda: Call(C, (f("2"),), {}), ok(LN2)),
    ("two positional", lambda: Call(C, (f("2"), f("0.2")), {}), ok(LN2, LN02)),
    ("kappa0 keyword", lambda: Call(C, (), {"kappa0": f("2")}), ok(LN2)),
    ("mixed", lambda: Call(C, (f("2"),), {"kappa_es": f("0.2")}), ok(LN2, LN02)),
    ("keywords reversed", lambda: Call(C, (), {"kappa_es": f("0.2"), "kappa0": f("2")}), ok(LN2, LN02)),
    (
        "names built at run time",
        lambda: Call(C, (), {runtime_str("kappa_es"): f("0.2"), runtime_str("kappa0"): f("2")}),
        ok(LN2, LN02),
    ),
    (
        "str subclass names",
        lambda: Call(C, (), {StrSub("kappa0"): f("2"), StrSub("kappa_es"): f("0.2")}),
        ok(LN2, LN02),
    ),
    (
        "str subclass after positional",
        lambda: Call(C, (f("2"),), {StrSub("kappa_es"): f("0.2")}),
        ok(LN2, LN02),
    ),
    ("__new__ with kappa0", lambda: Call(C.__new__, (C, f("2")), {}), ok(LN2)),
    ("no arguments", lambda: Call(C, (), {}), fails(TypeError, TOO_FEW)),
    ("only kappa_es", lambda: Call(C, (), {"kappa_es": f("0.2")}), fails(TypeError, TOO_FEW)),
    ("__new__ without arguments", lambda: Call(C.__new__, (C,), {}), fails(TypeError, TOO_FEW)),
    ("three positional", lambda: Call(C, (f("1"), f("2"), f("3")), {}), fails(TypeError, TOO_MANY.format(3))),
    (
        "three positional and kappa0",
        lambda: Call(C, (f("1"), f("2"), f("3")), {"kappa0": f("1")}),
        fails(TypeError, TOO_MANY.format(3)),
    ),
    (
        "five positional and stray keyword",
        lambda: Call(C, (1, 2, 3, 4, 5), {"other": f("1")}),
        fails(TypeError, TOO_MANY.format(5)),
    ),
    (
        "kappa0 twice",
        lambda: Call(C, (f("1"),), {"kappa0": f("2")}),
        fails(TypeError, MULTIPLE.format("kappa0")),
    ),
    (
        "kappa_es twice",
        lambda: Call(C, (f("1"), f("2")), {"kappa_es": f("3")}),
        fails(TypeError, MULTIPLE.format("kappa_es")),
    ),
    (
        "kappa0 twice, name built at run time",
        lambda: Call(C, (f("1"),), {runtime_str("kappa0"): f("2")}),
        fails(TypeError, MULTIPLE.format("kappa0")),
    ),
    (
        "kappa0 twice, str subclass name",
        lambda: Call(C, (f("1"),), {StrSub("kappa0"): f("2")}),
        fails(TypeError, MULTIPLE.format("kappa0")),
    ),
    (
        "unexpected after positional",
        lambda: Call(C, (f("1"),), {"other": f("2")}),
        fails(TypeError, UNEXPECTED.format("other")),
    ),
    (
        "unexpected beside kappa0",
        lambda: Call(C, (), {"kappa0": f("1"), "other": f("2")}),
        fails(TypeError, UNEXPECTED.format("other")),
    ),
    (
        "unexpected beside both parameters",
        lambda: Call(C, (), {"kappa0": f("1"), "kappa_es": f("2"), "extra": f("3")}),
        fails(TypeError, UNEXPECTED.format("extra")),
    ),
    (
        "several unexpected: first in dict order",
        lambda: Call(C, (f("1"),), {"zeta": 1, "kappa_es": f("2"), "alpha": 2}),
        fails(TypeError, UNEXPECTED.format("zeta")),
    ),
    (
        "several unexpected: other dict order",
        lambda: Call(C, (f("1"),), {"alpha": 2, "zeta": 1}),
        fails(TypeError, UNEXPECTED.format("alpha")),
    ),
    (
        "unexpected name built at run time",
        lambda: Call(C, (), {"kappa0": f("1"), runtime_str("kappa_ex"): f("2")}),
        fails(TypeError, UNEXPECTED.format("kappa_ex")),
    ),
    ("non-string key alone", lambda: Call(C, (), {1: f("2")}), fails(TypeError, NOT_STRINGS)),
    (
        "non-string key beside kappa0",
        lambda: Call(C, (f("1"),), {"kappa_es": f("2"), 1: f("2")}),
        fails(TypeError, NOT_STRINGS),
    ),
    # Keys that compare equal to a parameter name that no lookup can find:
    # the binding still fails with an exception, naming the first such key.
    (
        "key equal to kappa0 but hashed apart",
        lambda: Call(C, (), {OwnHashStr("kappa0"): f("1")}),
        fails(TypeError, UNEXPECTED.format("kappa0")),
    ),
    (
        "key equal to kappa_es but hashed apart, beside kappa0",
        lambda: Call(C, (), {OwnHashStr("kappa_es"): f("1"), "kappa0": f("2")}),
        fails(TypeError, UNEXPECTED.format("kappa_es")),
    ),
    (
        "key equal to every name",
        lambda: Call(C, (), {"kappa0": f("1"), EqualToAllStr("zz"): 3}),
        fails(TypeError, UNEXPECTED.format("zz")),
    ),
    (
        "key whose __eq__ raises, on lookup",
        lambda: Call(C, (), {RaisingEqStr("kappa0"): f("1")}),
        fails(DoubleError, "__eq__", raised_by_module=False),
    ),
    (
        "key whose __eq__ raises, on the stray walk",
        lambda: Call(C, (f("1"),), {RaisingEqStr("other"): f("2")}),
        fails(DoubleError, "__eq__", raised_by_module=False),
    ),
]

CONSTRUCTOR_IDS = [case[0] for case in CONSTRUCTOR_CALLS]
FAILING_CALLS = [case for case in CONSTRUCTOR_CALLS if case[2][0] == "fails"]


def check_outcome(call, expected):
    if expected[0] == "ok":
        obj = call.invoke()
        assert type(obj) is C
        lk0, les = stored_logs(obj)
        assert same_double(lk0, expected[1]) and same_double(les, expected[2])
        return obj
    _, exc_type, message, raised_by_module = expected
    with pytest.raises(exc_type) as info:
        call.invoke()
    assert str(info.value) == message
    assert_entry(info.value, CINIT_ENTRY, last=raised_by_module)
    return None


@pytest.mark.parametrize("name, build, expected", CONSTRUCTOR_CALLS, ids=CONSTRUCTOR_IDS)
def test_constructor_call(name, build, expected):
    obj = check_outcome(build(), expected)
    if obj is not None:
        # What a C caller sees: the class's table, and the stored logarithms
        # in the law (kappa_KR vanishes at rho = 0, dominates at rho = e^1000).
        assert vtable_address(obj) == published_vtable_address()
        assert log_opacity(obj, 0.0, -math.inf) == expected[2]
        assert log_opacity(obj, 0.0, 1000.0) == 1000.0 + expected[1]


def test_empty_keyword_dict_counts_as_no_keywords():
    # Unpacking hands the type an empty dict here rather than none.
    assert stored_logs(C(f("2"), **{})) == (LN2, LN034)
    for args in [(), (1, 2, 3)]:
        with pytest.raises(TypeError) as info:
            C(*args, **{})
        assert str(info.value) == (TOO_FEW if not args else TOO_MANY.format(3))
        assert_entry(info.value, CINIT_ENTRY)


@pytest.mark.parametrize("name, build, expected", CONSTRUCTOR_CALLS, ids=CONSTRUCTOR_IDS)
def test_constructor_keeps_argument_reference_counts(name, build, expected):
    assert_reference_counts_kept(build())


@pytest.mark.parametrize("name, build, expected", CONSTRUCTOR_CALLS, ids=CONSTRUCTOR_IDS)
def test_constructor_allocates_nothing_that_stays(name, build, expected):
    assert_no_block_leak(build())


# --- conversions ------------------------------------------------------------


class FloatSubWithOwnFloat(float):
    """Its stored value is what counts; its own __float__ is never asked."""

    calls = 0

    def __float__(self):
        FloatSubWithOwnFloat.calls += 1
        return 5.0


NAN = math.nan
INF = math.inf

# id, builder of (kappa0, kappa_es) or (kappa0,), expected outcome
CONVERSIONS = [
    ("int", lambda: (2,), ok(LN2)),
    ("big int", lambda: (10**20, 1), ok(math.log(1e20), 0.0)),
    ("__float__", lambda: (FloatLike(2.0), FloatLike(0.2)), ok(LN2, LN02)),
    ("__index__", lambda: (IndexLike(2), IndexLike(1)), ok(LN2, 0.0)),
    ("float subclass", lambda: (FloatSubWithOwnFloat(2.0), FloatSubWithOwnFloat(0.2)), ok(LN2, LN02)),
    ("genuine -1.0", lambda: (f("-1"), f("-1")), ok(NAN, NAN)),
    ("-1 int", lambda: (-1,), ok(NAN)),
    ("-1.0 from __float__", lambda: (FloatLike(-1.0),), ok(NAN)),
    ("zero", lambda: (f("0"), f("0")), ok(-INF, -INF)),
    ("negative zero", lambda: (f("-0.0"),), ok(-INF)),
    ("infinity", lambda: (f("inf"), f("inf")), ok(INF, INF)),
    ("nan", lambda: (f("nan"), f("nan")), ok(NAN, NAN)),
    ("string kappa0", lambda: ("1.0",), fails(TypeError, "must be real number, not str")),
    ("None kappa0", lambda: (None,), fails(TypeError, "must be real number, not NoneType")),
    ("None kappa_es", lambda: (f("1"), None), fails(TypeError, "must be real number, not NoneType")),
    ("int too large", lambda: (10**400,), fails(OverflowError, "int too large to convert to float")),
    (
        "__float__ raises",
        lambda: (RaisingFloat(),),
        fails(DoubleError, "__float__", raised_by_module=False),
    ),
    (
        "__float__ returns str",
        lambda: (FloatReturnsStr(),),
        fails(TypeError, "FloatReturnsStr.__float__ returned non-float (type str)"),
    ),
]

CONVERSION_IDS = [case[0] for case in CONVERSIONS]


@pytest.mark.parametrize("name, build, expected", CONVERSIONS, ids=CONVERSION_IDS)
def test_conversion(name, build, expected):
    check_outcome(Call(C, build(), {}), expected)


def test_float_subclass_is_read_without_its_float_method():
    FloatSubWithOwnFloat.calls = 0
    C(FloatSubWithOwnFloat(2.0), kappa_es=FloatSubWithOwnFloat(0.2))
    assert FloatSubWithOwnFloat.calls == 0


class Recorder:
    """Records each conversion it is asked for, in a shared log."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __float__(self):
        self.log.append(self.name)
        if self.value is None:
            raise ValueError(self.name)
        return self.value


@pytest.mark.parametrize(
    "kappa0_value, expected_log",
    [(2.0, ["kappa0", "kappa_es"]), (None, ["kappa0"])],
    ids=["kappa0 first", "kappa_es untouched after kappa0 failed"],
)
def test_conversion_order(kappa0_value, expected_log):
    log = []
    kappa0 = Recorder(log, "kappa0", kappa0_value)
    kappa_es = Recorder(log, "kappa_es", 0.2)
    try:
        C(kappa_es=kappa_es, kappa0=kappa0)
    except ValueError as exc:
        assert_entry(exc, CINIT_ENTRY, last=False)
    assert log == expected_log


@pytest.mark.parametrize("name, build, expected", CONVERSIONS, ids=CONVERSION_IDS)
def test_conversion_keeps_reference_counts(name, build, expected):
    assert_reference_counts_kept(Call(C, build(), {}))


@pytest.mark.parametrize(
    "name, build, expected",
    [case for case in CONVERSIONS if case[2][0] == "fails"],
    ids=[case[0] for case in CONVERSIONS if case[2][0] == "fails"],
)
def test_failed_conversion_allocates_nothing_that_stays(name, build, expected):
    assert_no_block_leak(Call(C, build(), {}))


# --- subclasses and deallocation ---------------------------------------------


class Plain(C):
    pass


class Slotted(C):
    __slots__ = ()


class WithInit(C):
    def __init__(self, kappa0, kappa_es=0.34, label=None):
        self.label = label


@pytest.mark.parametrize("subclass", [Plain, Slotted, WithInit])
def test_subclass_constructs_through_the_same_rules(subclass):
    obj = subclass(f("2"), kappa_es=f("0.2"))
    assert type(obj) is subclass
    assert stored_logs(obj) == (LN2, LN02)
    assert vtable_address(obj) == published_vtable_address()
    for args, kwargs, message in [
        ((), {}, TOO_FEW),
        ((1, 2, 3), {}, TOO_MANY.format(3)),
        ((1.0,), {"label": "x"}, UNEXPECTED.format("label")),
    ]:
        with pytest.raises(TypeError) as info:
            subclass(*args, **kwargs)
        assert str(info.value) == message
        assert_entry(info.value, CINIT_ENTRY)


@pytest.mark.parametrize("subclass", [Plain, WithInit])
def test_subclass_instance_is_released(subclass):
    obj = subclass(2.0)
    ref = weakref.ref(obj)
    del obj
    assert ref() is None


@pytest.mark.parametrize("subclass", [Plain, Slotted])
def test_subclass_paths_allocate_nothing_that_stays(subclass):
    assert_no_block_leak(Call(subclass, (f("2"),), {}))
    assert_no_block_leak(Call(subclass, (), {"other": 1}))


def test_finaliser_runs_once():
    calls = []

    class WithDel(C):
        def __del__(self):
            calls.append(stored_logs(self))

    WithDel(2.0)
    gc.collect()
    assert calls == [(LN2, LN034)]
    with pytest.raises(TypeError):
        WithDel()  # a failed construction is finalised too, then released
    gc.collect()
    assert len(calls) == 2


def test_finaliser_of_a_c_subclass_with_its_own_deallocation_runs_once():
    # Another extension module's subclass runs its finaliser in its own
    # tp_dealloc and then calls this deallocation, which must not run it
    # again.  Not a collected type: no finalised flag stops a second run.
    finalizing = _check_probe.finalizing_subclass(C)
    before = _check_probe.finalizations()
    finalizing(2.0)
    assert _check_probe.finalizations() == before + 1
    with pytest.raises(TypeError):
        finalizing()  # a failed construction goes through the same deallocation
    assert _check_probe.finalizations() == before + 2


def test_resurrecting_finaliser():
    saved = []

    class Resurrecting(C):
        def __del__(self):
            saved.append(self)

    Resurrecting(2.0)
    assert len(saved) == 1
    survivor = saved.pop()
    assert log_opacity(survivor, 0.0, -math.inf) == LN034  # still whole
    ref = weakref.ref(survivor)
    del survivor
    gc.collect()
    assert ref() is None and saved == []  # released the second time, not saved again


# --- the class itself ------------------------------------------------------------

DOC = (
    "Combined Kramers + electron-scattering opacity.\n"
    "\n"
    "    .. math::\n"
    "\n"
    r"        \kappa(\rho, T) = \kappa_{\rm es} + \kappa_0\,\rho\,T^{-3.5}"
    "\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    kappa0 : double\n"
    r"        Kramers normalisation in :math:`\mathrm{cm^5\,g^{-2}\,K^{3.5}}`."
    "\n"
    "    kappa_es : double\n"
    r"        Electron-scattering opacity in :math:`\mathrm{cm^2\,g^{-1}}`."
    "\n"
    "    "
)

TPFLAGS_IMMUTABLETYPE = 1 << 8
TPFLAGS_HEAPTYPE = 1 << 9
TPFLAGS_BASETYPE = 1 << 10
TPFLAGS_READY = 1 << 12
TPFLAGS_HAVE_GC = 1 << 14
TPFLAGS_HAVE_VERSION_TAG = 1 << 18
METH_FASTCALL_KEYWORDS = 0x80 | 0x02


def test_names_and_layout():
    assert C.__name__ == C.__qualname__ == "C_KramersESOpacity"
    assert C.__module__ == MODULE_NAME
    assert C.__bases__ == (C_GreyOpacityBase,)
    # header, vtable_ptr, two doubles
    assert C.__basicsize__ == object.__basicsize__ + ctypes.sizeof(ctypes.c_void_p) + 16 == 40
    assert C.__itemsize__ == 0


def test_flags(law):
    C = law.cls
    assert C.__flags__ & 0x40400 == 0x40400 == TPFLAGS_HAVE_VERSION_TAG | TPFLAGS_BASETYPE
    assert C.__flags__ & (TPFLAGS_READY | TPFLAGS_IMMUTABLETYPE) == (TPFLAGS_READY | TPFLAGS_IMMUTABLETYPE)
    assert C.__flags__ & (TPFLAGS_HEAPTYPE | TPFLAGS_HAVE_GC) == 0
    assert not gc.is_tracked(C(*law.arguments()))


def test_docstring():
    assert C.__doc__ == DOC
    assert len(C.__doc__) == 353 and len(C.__doc__.split("\n")) == 13


def _method_flags(descriptor):
    # PyMethodDescrObject: PyDescr_COMMON (header, d_type, d_name, d_qualname),
    # then d_method, a PyMethodDef {ml_name, ml_meth, ml_flags, ml_doc}.
    pointer = ctypes.sizeof(ctypes.c_void_p)
    method_def = ctypes.c_void_p.from_address(id(descriptor) + object.__basicsize__ + 3 * pointer)
    return ctypes.c_int.from_address(method_def.value + 2 * pointer).value


def test_own_attributes(law):
    own = law.cls.__dict__
    assert "__init__" not in own and "__init__" not in C_GreyOpacityBase.__dict__
    aliases = [("__reduce__", "__reduce_cython__"), ("__setstate__", "__setstate_cython__")]
    for alias, name in aliases:
        method = own[alias]
        assert type(method).__name__ == "method_descriptor"
        assert method.__name__ == name and method.__doc__ is None
        assert _method_flags(method) == METH_FASTCALL_KEYWORDS
    obj = law.cls(*law.arguments())
    for attribute in (*(f"log_{p}" for p in law.parameters), *law.parameters, "__dict__"):
        assert not hasattr(obj, attribute)


# --- the binding helpers where Python cannot reach them -------------------------


PROBE_PARAMETERS = ("alpha", "beta")


@pytest.mark.parametrize(
    "positional, keywords, values, expected_slots, message",
    [
        # A valid keyword, then one that names nothing: the slot it filled is
        # the entry point's to release.
        ((), ("alpha", "zz"), (1.5, 2.5), (1.5, None), unexpected_keyword("probe", "zz")),
        ((), ("alpha", 7), (1.5, 2.5), (1.5, None), "probe() keywords must be strings"),
        (
            (0.5,),
            (runtime_str("alpha"),),
            (1.5,),
            (0.5, None),
            multiple_values("probe", "alpha"),
        ),
        (
            (0.5,),
            (StrSub("alpha"),),
            (1.5,),
            (0.5, None),
            multiple_values("probe", "alpha"),
        ),
        ((0.5,), (runtime_str("beta"),), (1.5,), (0.5, 1.5), None),
        ((), (StrSub("beta"), "alpha"), (1.5, 2.5), (2.5, 1.5), None),
    ],
    ids=[
        "unexpected after valid",
        "not a string",
        "multiple, run-time name",
        "multiple, str subclass",
        "run-time name",
        "str subclass",
    ],
)
def test_fast_call_binding(positional, keywords, values, expected_slots, message):
    result, slots, raised = _binding_probe.bind(PROBE_PARAMETERS, positional, keywords, values)
    assert slots == expected_slots
    if message is None:
        assert (result, raised) == (0, None)
    else:
        assert result == -1 and type(raised) is TypeError and str(raised) == message


def test_fast_call_binding_releases_what_it_bound():
    value, stray, name = f("1.5"), f("2.5"), runtime_str("alpha")
    before = [sys.getrefcount(o) for o in (value, stray, name)]
    for _ in range(3):
        _binding_probe.bind(PROBE_PARAMETERS, (), (name, "zz"), (value, stray))
    assert [sys.getrefcount(o) for o in (value, stray, name)] == before


class NotAnExceptionOnCall(Exception):
    def __new__(cls, *args):
        return 5


class SubclassCheckFails(type):
    def __subclasscheck__(cls, subclass):
        raise RuntimeError("subclass check")


class GuardedError(Exception, metaclass=SubclassCheckFails):
    pass


GIVEN_INSTANCE = KeyError("given")


@pytest.mark.parametrize(
    "exc_type, value, raised_type, check",
    [
        (TypeError, "message", TypeError, lambda e: e.args == ("message",)),
        (TypeError, None, TypeError, lambda e: e.args == ()),
        (TypeError, ("a", "b"), TypeError, lambda e: e.args == ("a", "b")),
        (LookupError, GIVEN_INSTANCE, KeyError, lambda e: e is GIVEN_INSTANCE),
        (ValueError, GIVEN_INSTANCE, ValueError, lambda e: e.args == (GIVEN_INSTANCE,)),
        (GIVEN_INSTANCE, None, KeyError, lambda e: e is GIVEN_INSTANCE),
        (
            GIVEN_INSTANCE,
            "value",
            TypeError,
            lambda e: str(e) == "instance exception may not have a separate value",
        ),
        (
            int,
            None,
            TypeError,
            lambda e: str(e) == "raise: exception class must be a subclass of BaseException",
        ),
        (
            "TypeError",
            None,
            TypeError,
            lambda e: str(e) == "raise: exception class must be a subclass of BaseException",
        ),
        (
            NotAnExceptionOnCall,
            None,
            TypeError,
            lambda e: (
                str(e) == f"calling {NotAnExceptionOnCall!r} should have returned an "
                "instance of BaseException, not <class 'int'>"
            ),
        ),
        (GuardedError, ValueError("v"), RuntimeError, lambda e: str(e) == "subclass check"),
    ],
    ids=[
        "message",
        "no value",
        "tuple of arguments",
        "instance of a subclass",
        "instance of another class",
        "instance alone",
        "instance with a value",
        "class that is no exception",
        "no class",
        "constructor returns no exception",
        "subclass check fails",
    ],
)
def test_raise_with_value(exc_type, value, raised_type, check):
    with pytest.raises(BaseException) as info:
        _binding_probe.raise_with_value(exc_type, value)
    assert type(info.value) is raised_type and check(info.value)


# --- every law module alike ---------------------------------------------------------


def binding_errors(law):
    """(args, kwargs, error, message) of each way the binding refuses."""
    total, required, example = len(law.parameters), law.required, law.arguments()
    at_least = "exactly" if required == total else "at least"
    at_most = "exactly" if required == total else "at most"
    first, others = law.parameters[0], example[1:]
    # A required parameter left out while one after it comes by keyword.
    if total > required:
        given, keyword, value = example[: required - 1], law.parameters[-1], 2.0
    else:
        given, keyword, value = example[: required - 2], law.parameters[required - 1], example[required - 1]
    refusal = law.conversion_refusal
    return [
        ((), {}, TypeError, positional_count("__cinit__", at_least, required, 0)),
        (given, {keyword: value}, TypeError, positional_count("__cinit__", at_least, required, len(given))),
        ((1.0,) * (total + 1), {}, TypeError, positional_count("__cinit__", at_most, total, total + 1)),
        (example, {first: 1.0}, TypeError, multiple_values("__cinit__", first)),
        (example, {"other": 1.0}, TypeError, unexpected_keyword("__cinit__", "other")),
        (("a", *others), {}, TypeError, refusal.format("str")),
        ((None, *others), {}, TypeError, refusal.format("NoneType")),
        ((*example[:-1], "a"), {}, TypeError, refusal.format("str")),
    ]


BINDING_CASES = [
    pytest.param(law, *case, id=f"{key}-{index}")
    for key, law in LAW_MODULES.items()
    for index, case in enumerate(binding_errors(law))
]


@pytest.mark.parametrize("case_law, args, kwargs, error, message", BINDING_CASES)
def test_construction_errors_add_the_cinit_entry(case_law, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        case_law.cls(*args, **kwargs)
    assert message in str(raised.value)
    assert case_law.entries(raised.value) == [tuple(case_law.names.CINIT_ENTRY)]
