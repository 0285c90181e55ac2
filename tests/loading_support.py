"""Helpers for the load tests of _kramers_es.

The module keeps process-wide state (one interpreter, one module object per
process), so every load scenario runs in a fresh interpreter:
`run_in_fresh_interpreter` starts one with a small script, which imports this
file, arranges a sibling module, imports _kramers_es and `report`s its
findings as one line of JSON on stdout.  The script sees every name of this
file, the modules it imports (sys, types, importlib, warnings) included.

Fake siblings replace `sorvanith.radiation.opacity.opacity_base` in
sys.modules with a plain module object holding the chosen attributes; the
fake base types come from the test-only extension module _fake_sibling.
"""

import ctypes
import importlib
import importlib.util
import json
import os
import subprocess
import sys
import textwrap
import traceback
import types
import warnings

from kramers_names import INIT_NAME, MODULE_NAME, SIBLING_NAME, SOURCE_FILE, STRINGSOURCE

# The base record (object header, vtable_ptr) that the sibling's types are
# measured against.
HEADER = object.__basicsize__
POINTER = ctypes.sizeof(ctypes.c_void_p)
BASE_RECORD = HEADER + POINTER

MISSING = object()  # an attribute left out of a fake sibling

_TESTS_DIR = os.path.dirname(os.path.abspath(__file__))


# Set by tools/sanitize-run.sh: the interpreter's allocations go to malloc,
# where AddressSanitizer watches them.
SANITIZED = os.environ.get("SORVANITH_SANITIZED") == "1"


def run_in_fresh_interpreter(script, *interpreter_options, debug_allocator=False):
    """Runs `script` in a new interpreter; returns what it `report`ed.
    `debug_allocator` runs it with PYTHONMALLOC=debug, which kills the
    process on a block freed twice or written after its end; under the
    sanitizer run the allocations stay with malloc, where ASan does that."""
    prelude = "from loading_support import *\n"
    environment = dict(os.environ)
    if debug_allocator and not SANITIZED:
        environment["PYTHONMALLOC"] = "debug"
    environment["PYTHONPATH"] = os.pathsep.join(
        [_TESTS_DIR] + [p for p in [environment.get("PYTHONPATH")] if p]
    )
    completed = subprocess.run(
        [sys.executable, *interpreter_options, "-c", prelude + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        env=environment,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    lines = completed.stdout.splitlines()
    assert lines, completed.stderr
    return json.loads(lines[-1])


def report(**findings):
    print(json.dumps(findings))


def module_path():
    """The path of the _kramers_es shared library, without importing it."""
    return importlib.util.find_spec(MODULE_NAME).origin


# --- fake siblings -----------------------------------------------------------


def real_sibling():
    return importlib.import_module(SIBLING_NAME)


def fake_base(basicsize=BASE_RECORD, itemsize=0, capsule="own", name="C_GreyOpacityBase"):
    """A fake base type of the given sizes; `capsule` chooses its
    "__pyx_vtable__": "own" (unnamed, valid table), "named", "not a capsule",
    "none", or "inherited" (only its own base has one).  A capsule with a
    NULL pointer cannot be made (PyCapsule_New refuses one), so there is none."""
    from _sorvanith_testing import _fake_sibling

    qualified = f"{SIBLING_NAME}.{name}"
    if capsule == "inherited":
        parent = fake_base(BASE_RECORD, 0, "own", name + "Parent")
        return _fake_sibling.make_type(qualified, basicsize, itemsize, parent)
    made = _fake_sibling.make_type(qualified, basicsize, itemsize)
    if capsule == "own":
        made.__pyx_vtable__ = _fake_sibling.vtable_capsule()
    elif capsule == "named":
        made.__pyx_vtable__ = _fake_sibling.vtable_capsule(named=True)
    elif capsule == "not a capsule":
        made.__pyx_vtable__ = 0
    else:
        assert capsule == "none", capsule
    return made


def install_fake_sibling(**attributes):
    """Puts a fake sibling into sys.modules: the real sibling's two types,
    with `attributes` replacing them (MISSING leaves one out)."""
    real = real_sibling()
    fake = types.ModuleType(SIBLING_NAME)
    chosen = {"C_OpacityBase": real.C_OpacityBase, "C_GreyOpacityBase": real.C_GreyOpacityBase}
    chosen.update(attributes)
    for name, value in chosen.items():
        if value is not MISSING:
            setattr(fake, name, value)
    sys.modules[SIBLING_NAME] = fake
    return fake


def block_sibling():
    """Makes the sibling unimportable."""
    sys.modules[SIBLING_NAME] = None


def restore_real_sibling():
    sys.modules.pop(SIBLING_NAME, None)
    return real_sibling()


# --- attempting the import ---------------------------------------------------

_kept = []  # namespaces of attempts, kept alive so that their ids stay unique


def last_namespace():
    """The module namespace of the latest attempt, failed or not."""
    return _kept[-1]


def own_entries(tb):
    """The traceback entries this module adds: [name, file, line] each."""
    return [
        [entry.name, entry.filename, entry.lineno]
        for entry in traceback.extract_tb(tb)
        if entry.name == INIT_NAME
        or entry.filename in (SOURCE_FILE, STRINGSOURCE)
        or entry.name.startswith(MODULE_NAME)
    ]


def warning_list(caught):
    return [[w.category.__name__, str(w.message)] for w in caught]


def attempt_import(warnings_as_errors=False):
    """Imports _kramers_es.  Reports success, the error, the entries this
    module added to its traceback (and whether its entry is the newest), the
    warnings issued and the id of the module namespace used."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error" if warnings_as_errors else "always")
        try:
            module = importlib.import_module(MODULE_NAME)
        except BaseException as error:
            tb = error.__traceback__
            last = tb
            while last.tb_next is not None:
                last = last.tb_next
            _kept.append(last.tb_frame.f_globals)
            return {
                "ok": False,
                "error": [type(error).__name__, str(error)],
                "entries": own_entries(tb),
                "newest": [last.tb_frame.f_code.co_name, last.tb_frame.f_code.co_filename, last.tb_lineno],
                "namespace": id(last.tb_frame.f_globals),
                "warnings": warning_list(caught),
            }
    _kept.append(module.__dict__)
    return {"ok": True, "namespace": id(module.__dict__), "warnings": warning_list(caught)}


# --- the module definition through ctypes ------------------------------------

PYTHON_API_VERSION = 1013


def module_definition():
    """PyInit__kramers_es() of the library: the address of its definition."""
    entry = ctypes.PyDLL(module_path()).PyInit__kramers_es
    entry.restype = ctypes.c_void_p
    entry.argtypes = []
    return entry()


def create_from_spec(definition, spec):
    """The create step, run by PyModule_FromDefAndSpec2 with any spec."""
    create = ctypes.pythonapi.PyModule_FromDefAndSpec2
    create.restype = ctypes.py_object
    create.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
    return create(definition, spec, PYTHON_API_VERSION)


class _ModuleDefSlot(ctypes.Structure):
    _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]


class _ModuleDef(ctypes.Structure):
    # PyModuleDef: the definition header (an object header, m_init, m_index,
    # m_copy), then the fields up to the slot table.
    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("m_init", ctypes.c_void_p),
        ("m_index", ctypes.c_ssize_t),
        ("m_copy", ctypes.c_void_p),
        ("m_name", ctypes.c_char_p),
        ("m_doc", ctypes.c_char_p),
        ("m_size", ctypes.c_ssize_t),
        ("m_methods", ctypes.c_void_p),
        ("m_slots", ctypes.POINTER(_ModuleDefSlot)),
    ]


PY_MOD_CREATE = 1


def call_create_slot(definition, spec):
    """The definition's Py_mod_create function called directly, as a custom
    loader or an embedding application may call it: no PyModule_FromDefAndSpec2
    around it."""
    slots = _ModuleDef.from_address(definition).m_slots
    index = 0
    while slots[index].slot != PY_MOD_CREATE:
        assert slots[index].slot != 0, "no create slot"
        index += 1
    create = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p)(slots[index].value)
    return create(spec, definition)


def module_state_block(module):
    """The address of the module object's own state block (0 when it has none)."""
    get_state = ctypes.pythonapi.PyModule_GetState
    get_state.restype = ctypes.c_void_p
    get_state.argtypes = [ctypes.py_object]
    return get_state(module) or 0


def exec_definition(module, definition):
    """The exec step run on `module` by PyModule_ExecDef: its status."""
    execute = ctypes.pythonapi.PyModule_ExecDef
    execute.restype = ctypes.c_int
    execute.argtypes = [ctypes.py_object, ctypes.c_void_p]
    return execute(module, definition)
