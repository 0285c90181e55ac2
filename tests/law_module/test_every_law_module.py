"""What every law module of the package does alike, for each of them: its
namespace after a load, one module object and one interpreter per process, a
failed load naming its own init, its class after linkage, argument binding
with the __cinit__ entry, and the pickling refusals with their entries."""

import builtins
import ctypes
import pickle

import pytest
from argument_messages import multiple_values, needs_an_argument, positional_count, unexpected_keyword
from kramers_names import REFUSAL, SIBLING_NAME, STRINGSOURCE
from law_modules import LAW_MODULES, run_fresh

from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase


@pytest.fixture(params=LAW_MODULES.values(), ids=LAW_MODULES.keys())
def law(request):
    return request.param


# --- loading -------------------------------------------------------------------


def test_the_namespace_after_a_load(law):
    names, module = law.names, law.module
    namespace = vars(module)
    assert {"__builtins__", "__loader__", "__file__", "__package__", names.CLASS_NAME} <= set(namespace)
    assert namespace["__builtins__"] is builtins and namespace["__test__"] == {}
    assert module.__doc__.startswith(law.doc_start)
    for name, first_line, parameters in (
        ("__reduce_cython__", 1, ("self",)),
        ("__setstate_cython__", 3, ("self", "__pyx_state")),
    ):
        function = namespace[name]
        assert (function.__name__, function.__qualname__, function.__module__) == (
            name,
            f"{names.CLASS_NAME}.{name}",
            names.MODULE_NAME,
        )
        code = function.__code__
        assert (code.co_filename, code.co_firstlineno, code.co_varnames) == (
            STRINGSOURCE,
            first_line,
            parameters,
        )
        assert type(function).__module__ == names.SHORT_NAME


def test_a_re_import_gives_the_same_module_and_the_others_load_beside_it(law):
    name = law.names.MODULE_NAME
    others = [other.names.MODULE_NAME for other in LAW_MODULES.values() if other is not law]
    assert (
        run_fresh(f"""
        import importlib, sys
        first = importlib.import_module({name!r})
        del sys.modules[{name!r}]
        again = importlib.import_module({name!r})
        others = [importlib.import_module(other) for other in {others!r}]
        print(again is first, importlib.reload(again) is first, len(others))
    """)
        == f"True True {len(others)}"
    )


@pytest.mark.parametrize(
    "sibling, error",
    [
        ("None", "ModuleNotFoundError"),
        ("types.SimpleNamespace(C_GreyOpacityBase=len, C_OpacityBase=len)", "TypeError"),
    ],
    ids=["sibling unimportable", "base not a type"],
)
def test_a_failed_load_names_its_own_init_and_a_second_attempt_succeeds(law, sibling, error):
    names = law.names
    found = run_fresh(f"""
        import importlib, sys, types, traceback
        real = importlib.import_module({SIBLING_NAME!r})
        sys.modules[{SIBLING_NAME!r}] = {sibling}
        try:
            importlib.import_module({names.MODULE_NAME!r})
        except Exception as exc:
            failed = [type(exc).__name__, [(e.name, e.filename, e.lineno)
                      for e in traceback.extract_tb(exc.__traceback__) if e.name.startswith("init ")]]
        sys.modules[{SIBLING_NAME!r}] = real
        module = importlib.import_module({names.MODULE_NAME!r})
        print(repr([failed, type(module.{names.CLASS_NAME}(*{law.example})).__name__]))
    """)
    assert eval(found) == [[error, [tuple(names.INIT_ENTRY)]], names.CLASS_NAME]


def test_another_interpreter_is_refused(law):
    pytest.importorskip("_testcapi")
    name = law.names.MODULE_NAME
    # A legacy subinterpreter shares the lock, so its import reaches the
    # module's own create step; it prints the refusal on the shared stdout.
    message = run_fresh(f"""
        import {name}, _testcapi
        _testcapi.run_in_subinterp("try:\\n import {name}\\nexcept ImportError as e:\\n print(e)")
    """)
    assert (
        message
        == "Interpreter change detected - this module can only be loaded into one interpreter per process."
    )


def test_a_second_module_object_is_refused(law):
    module = law.module
    definition_of = getattr(ctypes.PyDLL(module.__file__), f"PyInit_{law.names.SHORT_NAME}")
    definition_of.restype = ctypes.c_void_p
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.restype, execute.argtypes = ctypes.c_int, [ctypes.py_object, ctypes.c_void_p]
    other = type(module)("other")
    with pytest.raises(RuntimeError) as raised:
        execute(other, definition_of())
    assert (
        str(raised.value)
        == f"Module '{law.names.SHORT_NAME}' has already been imported. Re-initialisation is not supported."
    )
    assert execute(module, definition_of()) == 0


# --- the class -------------------------------------------------------------------


def test_the_class_after_linkage(law):
    C = law.cls
    assert C.__base__ is C_GreyOpacityBase and C.__module__ == law.names.MODULE_NAME
    assert not C.__flags__ & (1 << 9) and C.__flags__ & (1 << 8)  # not a heap type; immutable
    assert type(C.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert (C.__reduce__.__name__, C.__setstate__.__name__) == ("__reduce_cython__", "__setstate_cython__")
    assert "__reduce_cython__" not in C.__dict__ and "__setstate_cython__" not in C.__dict__
    with pytest.raises(TypeError):
        C.extra = 1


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
