"""Loading _kramers_es as other C code and other loaders may: the create slot
called directly, create steps whose exec never runs, and failed loads under
another spec name.

The state-block scenarios run under PYTHONMALLOC=debug (under the sanitizer
run, under AddressSanitizer): a block freed while a module still points at it
is freed a second time by the next re-import, and either allocator kills the
process for that.
"""

import textwrap

import pytest
from kramers_names import INIT_ENTRY, INIT_SETSTATE_ENTRY
from loading_support import run_in_fresh_interpreter

# Ways of making or handing out a module object of the definition, done
# before each of three re-imports after removal from sys.modules:
#   slot    the Py_mod_create function called directly (the recorded module
#           keeps its state block);
#   create  the import system's create step alone (importlib.util.
#           module_from_spec): the interpreter nulls the recorded module's
#           block pointer and no exec follows;
#   exec    PyModule_ExecDef on the recorded module.
STATE_BLOCK_PATHS = {
    "re-imports only": [],
    "create slot called directly": ["slot", "slot"],
    "create step without exec": ["create", "create"],
    "create step without exec, then the slot": ["create", "slot"],
    "slot, then exec by definition": ["slot", "exec"],
    "create step without exec, then exec by definition": ["create", "exec"],
    "slot, create step, slot": ["slot", "create", "slot"],
}


@pytest.mark.parametrize("path", STATE_BLOCK_PATHS.values(), ids=STATE_BLOCK_PATHS.keys())
def test_no_state_block_is_freed_while_a_module_points_at_it(path):
    found = run_in_fresh_interpreter(
        f"""
        definition = module_definition()
        module = importlib.import_module(MODULE_NAME)
        spec = module.__spec__
        steps = {{
            "slot": lambda: call_create_slot(definition, types.SimpleNamespace(name=MODULE_NAME)) is module,
            "create": lambda: importlib.util.module_from_spec(spec) is module,
            "exec": lambda: exec_definition(module, definition) == 0,
        }}
        outcomes = []
        for _ in range(3):
            outcomes += [steps[step]() for step in {path!r}]
            del sys.modules[MODULE_NAME]
            outcomes.append(importlib.import_module(MODULE_NAME) is module)
        report(
            outcomes=outcomes,
            has_block=module_state_block(module) != 0,
            usable=type(module.C_KramersESOpacity(2.0)).__name__,
        )
        """,
        debug_allocator=True,
    )
    assert found == {
        "outcomes": [True] * (3 * (len(path) + 1)),
        "has_block": True,
        "usable": "C_KramersESOpacity",
    }


# --- failed loads and the full-name entry of sys.modules ---------------------

LOAD_UNDER_ANOTHER_NAME = """
path = module_path()
{setup}
spec = importlib.util.spec_from_file_location("_kramers_es", path)
failed = importlib.util.module_from_spec(spec)
try:
    spec.loader.exec_module(failed)
    error = None
except Exception as exc:
    error = [type(exc).__name__, own_entries(exc.__traceback__)]
entry = sys.modules.get(MODULE_NAME)
left = "failed module" if entry is failed else "occupant" if entry is occupant else repr(entry)
restore_real_sibling()
"""


def sibling_hook():
    # A sibling whose C_GreyOpacityBase lookup puts another object under the
    # module's full name (after the exec step registered the module there)
    # and then fails.
    return """
        fake = install_fake_sibling(C_GreyOpacityBase=MISSING)
        def hook(attribute):
            sys.modules[MODULE_NAME] = occupant
            raise AttributeError(attribute)
        fake.__getattr__ = hook
    """


# setup, what the full-name entry must hold after the failure
FAILED_UNDER_ANOTHER_NAME = {
    "sibling cannot be imported (class linkage)": ("block_sibling()", "None"),
    "grey base is a function (class linkage)": ("install_fake_sibling(C_GreyOpacityBase=len)", "None"),
    "root base missing (root base check)": ("install_fake_sibling(C_OpacityBase=MISSING)", "None"),
    "occupant there before the load": ("sys.modules[MODULE_NAME] = occupant; block_sibling()", "occupant"),
    "occupant put there during the load": (sibling_hook(), "occupant"),
}


@pytest.mark.parametrize(
    "setup, entry", FAILED_UNDER_ANOTHER_NAME.values(), ids=FAILED_UNDER_ANOTHER_NAME.keys()
)
def test_failed_load_under_another_name_takes_out_only_its_own_full_name_entry(setup, entry):
    found = run_in_fresh_interpreter(
        "occupant = types.ModuleType('occupant')\n"
        + LOAD_UNDER_ANOTHER_NAME.format(setup=textwrap.dedent(setup))
        + """
if left == "occupant":
    del sys.modules[MODULE_NAME]
imported = importlib.import_module(MODULE_NAME)
report(
    error=error,
    left=left,
    fresh=imported is not failed,
    class_works=type(imported.C_KramersESOpacity(2.0)).__name__,
)
"""
    )
    assert found["error"][1] == [list(INIT_ENTRY)]
    assert found == {
        "error": found["error"],
        "left": entry,
        "fresh": True,
        "class_works": "C_KramersESOpacity",
    }


def test_exec_failing_at_any_allocation_leaves_no_full_name_entry():
    # Allocation k of the exec step fails, for every k until the step
    # succeeds, each time on a new module object made under another name.
    # The class is readied first by a load that fails at the root base check:
    # on this interpreter a fault while PyType_Ready fills a type's dictionary
    # can corrupt it (see the load campaign of test_fault_injection, which
    # covers the readying in a fresh process per fault point).
    found = run_in_fresh_interpreter("""
        import _imp
        from _sorvanith_testing._stress_probe import fail_allocation
        path = module_path()
        install_fake_sibling(C_OpacityBase=MISSING)
        readied = not attempt_import()["ok"]
        restore_real_sibling()
        spec = importlib.util.spec_from_file_location("elsewhere._kramers_es", path)
        left, locations, k = [], set(), 0
        while True:
            k += 1
            module = importlib.util.module_from_spec(spec)
            _, outcome = fail_allocation(lambda: _imp.exec_dynamic(module), k)
            if not isinstance(outcome, BaseException):
                break
            if MODULE_NAME in sys.modules:
                left.append(k)
            locations.update(tuple(entry[1:]) for entry in own_entries(outcome.__traceback__))
        report(
            readied=readied,
            fault_points=k - 1,
            left=left,
            locations=sorted(locations),
            registered=sys.modules.get(MODULE_NAME) is module,
            class_works=type(module.C_KramersESOpacity(2.0)).__name__,
        )
    """)
    assert found.pop("fault_points") > 10
    # Failures met the steps on both sides of the module-level functions:
    # those that name the source file (registration to the root base check,
    # __test__) and the second function.
    locations = found.pop("locations")
    assert list(INIT_ENTRY[1:]) in locations and list(INIT_SETSTATE_ENTRY[1:]) in locations
    assert found == {"readied": True, "left": [], "registered": True, "class_works": "C_KramersESOpacity"}
