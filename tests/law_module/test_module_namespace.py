"""What a successful load of each law module leaves behind: the module
namespace and docstring, the class's linkage to its base, its vtable capsule
and pickling aliases, and the module-level functions."""

import builtins
import ctypes
import os
import traceback

import pytest
from argument_messages import needs_an_argument
from kramers_names import REFUSAL, STRINGSOURCE
from loading_support import run_in_fresh_interpreter

from _sorvanith_testing import _fake_sibling
from sorvanith.radiation.opacity.opacity_base import C_GreyOpacityBase, C_OpacityBase

Py_TPFLAGS_IMMUTABLETYPE = 1 << 8
Py_TPFLAGS_HEAPTYPE = 1 << 9


def test_namespace_holds_exactly_the_module_names(law):
    module = law.module
    namespace = vars(module)
    import_system = {"__name__", "__doc__", "__spec__"}
    assert set(namespace) - import_system == {
        "__builtins__",
        "__loader__",
        "__file__",
        "__package__",
        law.names.CLASS_NAME,
        "__reduce_cython__",
        "__setstate_cython__",
        "__test__",
    }
    assert namespace["__builtins__"] is builtins  # the module, not its dictionary
    assert namespace["__loader__"] is module.__spec__.loader
    assert namespace["__file__"] == module.__spec__.origin == law.path
    assert namespace["__package__"] == "sorvanith.radiation.opacity.grey_opacity.rosseland"
    assert "__path__" not in namespace
    assert namespace["__test__"] == {} and type(namespace["__test__"]) is dict
    assert namespace[law.names.CLASS_NAME] is law.cls
    assert module.__doc__.startswith(law.doc_start)


def test_class_is_a_static_immutable_subclass_of_the_grey_base(law):
    C = law.cls
    assert C.__module__ == law.names.MODULE_NAME and C.__name__ == law.names.CLASS_NAME
    assert C.__base__ is C_GreyOpacityBase
    assert C.__bases__ == (C_GreyOpacityBase,)
    assert C.__mro__ == (C, C_GreyOpacityBase, C_OpacityBase, object)
    assert C.__flags__ & Py_TPFLAGS_IMMUTABLETYPE
    assert not C.__flags__ & Py_TPFLAGS_HEAPTYPE


def test_class_attributes_cannot_be_set_or_deleted(law):
    # In a fresh interpreter: a class that wrongly accepted the change would
    # stay broken for every later test.
    found = run_in_fresh_interpreter(f"""
        C = importlib.import_module({law.names.MODULE_NAME!r}).{law.names.CLASS_NAME}
        before = dict(C.__dict__)
        changes = {{
            "set new": lambda: setattr(C, "kappa0", 1.0),
            "set existing": lambda: setattr(C, "__reduce__", None),
            "delete alias": lambda: delattr(C, "__reduce__"),
            "delete capsule": lambda: delattr(C, "__pyx_vtable__"),
        }}
        refused = {{}}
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
    with pytest.raises(TypeError, match="immutable type"):
        law.cls.extra = 1


def test_vtable_capsule_is_unnamed_and_is_the_objects_table(law):
    capsule = law.cls.__dict__["__pyx_vtable__"]
    assert type(capsule).__name__ == "PyCapsule"
    assert _fake_sibling.capsule_name(capsule) is None
    assert repr(capsule).startswith("<capsule object NULL at ")
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype = ctypes.c_char_p
    get_name.argtypes = [ctypes.py_object]
    assert get_name(capsule) is None
    table = _fake_sibling.capsule_pointer(capsule)
    opacity = law.cls(*law.arguments())
    assert _fake_sibling.object_vtable(opacity) == table


def test_all_four_slots_are_this_modules_operations(law):
    table = _fake_sibling.capsule_pointer(law.cls.__dict__["__pyx_vtable__"])
    slots = _fake_sibling.table_slots(table)
    base_table = _fake_sibling.capsule_pointer(C_GreyOpacityBase.__dict__["__pyx_vtable__"])
    assert len(set(slots)) == 4
    assert not set(slots) & set(_fake_sibling.table_slots(base_table))
    library = os.path.realpath(law.path)
    assert [os.path.realpath(_fake_sibling.library_of(s)) for s in slots] == [library] * 4


def test_pickling_aliases_replace_the_original_names(law):
    C = law.cls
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
def test_module_level_function_attributes(law, name, code_facts):
    first_line, parameters = code_facts
    function = vars(law.module)[name]
    assert function.__name__ == name
    assert function.__qualname__ == f"{law.names.CLASS_NAME}.{name}"
    assert function.__module__ == law.names.MODULE_NAME
    assert function.__globals__ is vars(law.module)
    assert type(function).__module__ == law.names.SHORT_NAME
    code = function.__code__
    assert code.co_filename == STRINGSOURCE
    assert code.co_name == name
    assert code.co_firstlineno == first_line
    assert code.co_varnames == parameters
    assert code.co_argcount == len(parameters)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_module_level_function_without_argument_adds_no_entry(law, name):
    with pytest.raises(TypeError) as caught:
        vars(law.module)[name]()
    assert str(caught.value) == needs_an_argument(name)
    assert law.entries(caught.value) == []


@pytest.mark.parametrize(
    "target",
    [None, 1.5, object(), C_OpacityBase, "instance"],
    ids=["None", "float", "object", "type", "instance"],
)
def test_module_level_functions_refuse_any_object(law, target):
    if target == "instance":
        target = law.cls(*law.arguments())
    module, names = law.module, law.names
    calls = [
        (lambda: module.__reduce_cython__(target), names.REDUCE_ENTRY),
        (lambda: module.__setstate_cython__(target, {}), names.SETSTATE_REFUSAL_ENTRY),
    ]
    for call, entry in calls:
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == REFUSAL
        assert law.entries(caught.value) == [tuple(entry)]
        newest = traceback.extract_tb(caught.value.__traceback__)[-1]
        assert (newest.name, newest.filename, newest.lineno) == entry
