"""What a successful load of _kramers_es leaves behind: the module namespace
and docstring, the class's linkage to its base, its vtable capsule and
pickling aliases, and the module-level functions."""

import builtins
import ctypes
import os
import traceback

import pytest
from argument_messages import needs_an_argument
from kramers_names import (
    MODULE_NAME,
    REDUCE_ENTRY,
    REFUSAL,
    SETSTATE_REFUSAL_ENTRY,
    STRINGSOURCE,
)
from loading_support import module_path, own_entries, run_in_fresh_interpreter

import sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es as kramers_es
from _sorvanith_testing import _fake_sibling
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase, C_OpacityBase

C = kramers_es.C_KramersESOpacity
Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_HEAPTYPE = 1 << 9


def test_namespace_holds_exactly_the_module_names():
    namespace = vars(kramers_es)
    import_system = {"__name__", "__doc__", "__spec__"}
    assert set(namespace) - import_system == {
        "__builtins__",
        "__loader__",
        "__file__",
        "__package__",
        "C_KramersESOpacity",
        "__reduce_cython__",
        "__setstate_cython__",
        "__test__",
    }
    assert namespace["__builtins__"] is builtins  # the module, not its dictionary
    assert namespace["__loader__"] is kramers_es.__spec__.loader
    assert namespace["__file__"] == kramers_es.__spec__.origin == module_path()
    assert namespace["__package__"] == "sorvanith.radiation.opacity.grey_opacity.rosseland"
    assert "__path__" not in namespace
    assert namespace["__test__"] == {} and type(namespace["__test__"]) is dict
    assert namespace["C_KramersESOpacity"] is C


def test_docstring_content_and_order():
    doc = kramers_es.__doc__
    assert doc.startswith("\n") and doc.endswith("\n")
    title = doc.strip().splitlines()[0]
    assert "Kramers" in title and "electron-scattering" in title and "opacity" in title
    notes = "Implementation notes\n" + "-" * len("Implementation notes") + "\n"
    ordered = [
        ":class:`C_KramersESOpacity`",
        ".. math::",
        ":class:`KramersFFESOpacity`",
        ":class:`KramersBFESOpacity`",
        ":class:`KramersESOpacity`",
        "``kappa0``",
        notes,
        "_log_opacity",
        ".. math::",
        "chain rule",
        ".. math::",
        "-3.5",
    ]
    position = 0
    for text in ordered:
        position = doc.index(text, position) + len(text)
    assert doc.count(".. math::") == 3
    assert "Thomson" in doc and "overflow" in doc and "cancellation" in doc


def test_class_is_a_static_immutable_subclass_of_the_grey_base():
    assert C.__base__ is C_GreyOpacityBase
    assert C.__bases__ == (C_GreyOpacityBase,)
    assert C.__mro__ == (C, C_GreyOpacityBase, C_OpacityBase, object)
    assert C.__flags__ & Py_TPFLAGS_IMMUTABLETYPE
    assert not C.__flags__ & Py_TPFLAGS_HEAPTYPE


def test_class_attributes_cannot_be_set_or_deleted():
    # In a fresh interpreter: a class that wrongly accepted the change would
    # stay broken for every later test.
    found = run_in_fresh_interpreter("""
        C = importlib.import_module(MODULE_NAME).C_KramersESOpacity
        before = dict(C.__dict__)
        changes = {
            "set new": lambda: setattr(C, "kappa0", 1.0),
            "set existing": lambda: setattr(C, "__reduce__", None),
            "delete alias": lambda: delattr(C, "__reduce__"),
            "delete capsule": lambda: delattr(C, "__pyx_vtable__"),
        }
        refused = {}
        for name, change in changes.items():
            try:
                change()
                refused[name] = None
            except TypeError as error:
                refused[name] = str(error)
        report(refused=refused, unchanged=dict(C.__dict__) == before)
    """)
    assert found["unchanged"]
    for name, message in found["refused"].items():
        assert message is not None and "immutable type" in message, name


def test_vtable_capsule_is_unnamed_and_is_the_objects_table():
    capsule = C.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    assert _fake_sibling.capsule_name(capsule) is None
    assert repr(capsule).startswith("<capsule object NULL at ")
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    assert get_name(capsule) is None
    table = _fake_sibling.capsule_pointer(capsule)
    opacity = C(1.0e22, 0.34)
    assert _fake_sibling.object_vtable(opacity) == table


def test_all_four_slots_are_this_modules_operations():
    table = _fake_sibling.capsule_pointer(C.__dict__["__pyx_vtable__"])
    slots = _fake_sibling.table_slots(table)
    base_table = _fake_sibling.capsule_pointer(C_GreyOpacityBase.__dict__["__pyx_vtable__"])
    assert len(set(slots)) == 4
    assert not set(slots) & set(_fake_sibling.table_slots(base_table))
    library = os.path.realpath(module_path())
    assert [os.path.realpath(_fake_sibling.library_of(s)) for s in slots] == [library] * 4


def test_pickling_aliases_replace_the_original_names():
    assert C.__reduce__.__name__ == "__reduce_cython__"
    assert C.__setstate__.__name__ == "__setstate_cython__"
    assert C.__dict__["__reduce__"] is C.__reduce__
    assert C.__dict__["__setstate__"] is C.__setstate__
    assert "__reduce_cython__" not in C.__dict__
    assert "__setstate_cython__" not in C.__dict__


FUNCTIONS = {
    "__reduce_cython__": (1, ("self",)),
    "__setstate_cython__": (3, ("self", "__pyx_state")),
}


@pytest.mark.parametrize("name, code_facts", FUNCTIONS.items(), ids=FUNCTIONS.keys())
def test_module_level_function_attributes(name, code_facts):
    first_line, parameters = code_facts
    function = vars(kramers_es)[name]
    assert function.__name__ == name
    assert function.__qualname__ == "C_KramersESOpacity." + name
    assert function.__module__ == MODULE_NAME
    assert function.__globals__ is vars(kramers_es)
    code = function.__code__
    assert code.co_filename == STRINGSOURCE
    assert code.co_name == name
    assert code.co_firstlineno == first_line
    assert code.co_varnames == parameters
    assert code.co_argcount == len(parameters)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_level_function_without_argument_adds_no_entry(name):
    with pytest.raises(TypeError) as caught:
        vars(kramers_es)[name]()
    assert str(caught.value) == needs_an_argument(name)
    assert own_entries(caught.value.__traceback__) == []


@pytest.mark.parametrize(
    "target",
    [None, 1.5, object(), C_OpacityBase, "instance"],
    ids=["None", "float", "object", "type", "instance"],
)
def test_module_level_functions_refuse_any_object(target):
    if target == "instance":
        target = C(1.0)
    calls = [
        (lambda: kramers_es.__reduce_cython__(target), REDUCE_ENTRY),
        (lambda: kramers_es.__setstate_cython__(target, {}), SETSTATE_REFUSAL_ENTRY),
    ]
    for call, entry in calls:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == REFUSAL
        assert own_entries(caught.value.__traceback__) == [list(entry)]
        newest = traceback.extract_tb(caught.value.__traceback__)[-1]
        assert (newest.name, newest.filename, newest.lineno) == entry
