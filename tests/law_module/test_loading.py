"""Loading a law module: base-type checks, failed and retried loads, one
module object and one interpreter per process, the version rule.  The
sequence is shared by every law module; the faults and fake siblings run on
_kramers_es and its test-only copies, and the last section runs for each law
module (tests/law_modules.py).

Each load runs in a fresh interpreter (see loading_support).  Sizes are
written in units of the object header and a pointer, so the same table holds
for 4-byte pointers (base record 12: basic 8 fails, 16 warns, 8 with item 1
passes); only the 8-byte cases (base record 24) can run on this machine.
"""

import ctypes
import math
import shutil
import subprocess
import textwrap
import warnings

import pytest
from kramers_names import INIT_ENTRY, MODULE_NAME, SIBLING_NAME
from law_modules import LAW_MODULES, run_fresh
from loading_support import (
    BASE_RECORD,
    HEADER,
    POINTER,
    module_path,
    run_in_fresh_interpreter,
)

from _sorvanith_testing import _fake_sibling

GREY = f"{SIBLING_NAME}.C_GreyOpacityBase"
ROOT = f"{SIBLING_NAME}.C_OpacityBase"


def size_changed(owner, got):
    return (
        f"{owner} size changed, may indicate binary incompatibility. "
        f"Expected {BASE_RECORD} from C header, got {got} from PyObject"
    )


def sibling_with(attribute, base):
    return f"install_fake_sibling({attribute}={base})"


# setup code, warnings as errors, expected error (type name, text)
FAILED_LOADS = {
    "grey base is a function": (
        sibling_with("C_GreyOpacityBase", "len"),
        False,
        ["TypeError", f"{GREY} is not a type object"],
    ),
    "root base is a function": (
        sibling_with("C_OpacityBase", "len"),
        False,
        ["TypeError", f"{ROOT} is not a type object"],
    ),
    "grey base missing": (
        sibling_with("C_GreyOpacityBase", "MISSING"),
        False,
        ["AttributeError", f"module '{SIBLING_NAME}' has no attribute 'C_GreyOpacityBase'"],
    ),
    "root base missing": (
        sibling_with("C_OpacityBase", "MISSING"),
        False,
        ["AttributeError", f"module '{SIBLING_NAME}' has no attribute 'C_OpacityBase'"],
    ),
    "grey base only the object header": (
        sibling_with("C_GreyOpacityBase", f"fake_base({HEADER})"),
        False,
        ["ValueError", size_changed(GREY, HEADER)],
    ),
    # The error reports basic plus item size, item 1 counting as a pointer.
    "grey base below the header with item size 1": (
        sibling_with("C_GreyOpacityBase", f"fake_base({HEADER - POINTER}, 1)"),
        False,
        ["ValueError", size_changed(GREY, HEADER)],
    ),
    "root base only the object header": (
        sibling_with("C_OpacityBase", f"fake_base({HEADER}, name='C_OpacityBase')"),
        False,
        ["ValueError", size_changed(ROOT, HEADER)],
    ),
    "grey base larger, warnings are errors": (
        sibling_with("C_GreyOpacityBase", f"fake_base({BASE_RECORD + POINTER})"),
        True,
        ["RuntimeWarning", size_changed(GREY, BASE_RECORD + POINTER)],
    ),
    "root base larger, warnings are errors": (
        sibling_with("C_OpacityBase", f"fake_base({BASE_RECORD + POINTER}, name='C_OpacityBase')"),
        True,
        ["RuntimeWarning", size_changed(ROOT, BASE_RECORD + POINTER)],
    ),
    "grey capsule only inherited": (
        sibling_with("C_GreyOpacityBase", "fake_base(capsule='inherited')"),
        False,
        ["KeyError", "'__pyx_vtable__'"],
    ),
    "root capsule only inherited": (
        sibling_with("C_OpacityBase", "fake_base(capsule='inherited', name='C_OpacityBase')"),
        False,
        ["KeyError", "'__pyx_vtable__'"],
    ),
    "grey base without capsule": (
        sibling_with("C_GreyOpacityBase", "fake_base(capsule='none')"),
        False,
        ["KeyError", "'__pyx_vtable__'"],
    ),
    "grey capsule named": (
        sibling_with("C_GreyOpacityBase", "fake_base(capsule='named')"),
        False,
        ["ValueError", "PyCapsule_GetPointer called with incorrect name"],
    ),
    "root capsule named": (
        sibling_with("C_OpacityBase", "fake_base(capsule='named', name='C_OpacityBase')"),
        False,
        ["ValueError", "PyCapsule_GetPointer called with incorrect name"],
    ),
    "grey vtable not a capsule": (
        sibling_with("C_GreyOpacityBase", "fake_base(capsule='not a capsule')"),
        False,
        ["ValueError", "PyCapsule_GetPointer called with invalid PyCapsule object"],
    ),
    "sibling cannot be imported": (
        "block_sibling()",
        False,
        ["ModuleNotFoundError", f"import of {SIBLING_NAME} halted; None in sys.modules"],
    ),
}


@pytest.mark.parametrize("setup, warnings_as_errors, error", FAILED_LOADS.values(), ids=FAILED_LOADS.keys())
def test_failed_load_reports_once_and_a_later_import_succeeds(setup, warnings_as_errors, error):
    found = run_in_fresh_interpreter(f"""
        {setup}
        failed = attempt_import(warnings_as_errors={warnings_as_errors})
        restore_real_sibling()
        retried = attempt_import()
        report(failed=failed, retried=retried)
    """)
    failed, retried = found["failed"], found["retried"]
    assert not failed["ok"]
    assert failed["error"] == error
    assert failed["entries"] == [list(INIT_ENTRY)]
    assert failed["newest"] == list(INIT_ENTRY)
    assert retried["ok"], retried
    assert retried["warnings"] == []
    assert retried["namespace"] != failed["namespace"]


# attribute, fake base (basic size, item size), size the warning reports or None
TOLERATED_BASES = {
    "grey base larger warns": ("C_GreyOpacityBase", (BASE_RECORD + POINTER, 0), BASE_RECORD + POINTER),
    "warning reports the basic size alone": (
        "C_GreyOpacityBase",
        (BASE_RECORD + POINTER, 1),
        BASE_RECORD + POINTER,
    ),
    "item size makes up the difference": ("C_GreyOpacityBase", (HEADER, POINTER), None),
    "item size 1 counts as a pointer": ("C_GreyOpacityBase", (HEADER, 1), None),
    "exact basic size, any item size": ("C_GreyOpacityBase", (BASE_RECORD, 1000), None),
    "root base larger warns": ("C_OpacityBase", (BASE_RECORD + POINTER, 0), BASE_RECORD + POINTER),
}


@pytest.mark.parametrize(
    "attribute, sizes, warned_size", TOLERATED_BASES.values(), ids=TOLERATED_BASES.keys()
)
def test_tolerated_base_sizes_load(attribute, sizes, warned_size):
    basic, item = sizes
    found = run_in_fresh_interpreter(f"""
        import math
        from _sorvanith_testing import _fake_sibling as probe
        base = fake_base({basic}, {item}, name={attribute!r})
        sibling = install_fake_sibling({attribute}=base)
        result = attempt_import()
        C = sys.modules[MODULE_NAME].C_KramersESOpacity
        opacity = C(2.0, 0.5)
        table = probe.capsule_pointer(C.__dict__["__pyx_vtable__"])
        slots = probe.table_slots(table)
        results = [probe.call_slot(table, 0, opacity, 1e-9, 1e4)]
        results += [probe.call_slot(table, i, opacity, math.log(1e4), math.log(1e-9))
                    for i in (1, 2, 3)]
        report(
            result=result,
            bases=[b is sibling.C_GreyOpacityBase for b in (C.__base__, *C.__bases__)],
            object_has_class_table=probe.object_vtable(opacity) == table,
            libraries=[probe.library_of(slot) for slot in slots],
            fake_slots_left=sorted(set(slots) & set(probe.table_slots(probe.fake_table()))),
            results=results,
            path=module_path(),
        )
    """)
    result = found["result"]
    assert result["ok"], result
    expected = (
        []
        if warned_size is None
        else [["RuntimeWarning", size_changed(f"{SIBLING_NAME}.{attribute}", warned_size)]]
    )
    assert result["warnings"] == expected
    assert found["bases"] == [True, True]
    # Whatever the base's table holds, the class's table is this module's own.
    assert found["object_has_class_table"]
    assert found["fake_slots_left"] == []
    assert found["libraries"] == [found["path"]] * 4
    log_kr = math.log(1e-9) + math.log(2.0) - 3.5 * math.log(1e4)
    log_kappa = math.log(math.exp(log_kr) + 0.5)
    weight = math.exp(log_kr - log_kappa)
    assert found["results"] == pytest.approx(
        [math.exp(log_kappa), log_kappa, weight, -3.5 * weight], rel=1e-12
    )


def test_retry_after_the_class_was_linked_repeats_the_whole_sequence():
    # The root base check fails after the class was readied and published.
    found = run_in_fresh_interpreter("""
        from _sorvanith_testing import _fake_sibling as probe
        install_fake_sibling(C_OpacityBase=MISSING)
        failed = attempt_import()
        failed_namespace = last_namespace()
        C = failed_namespace["C_KramersESOpacity"]
        first_capsule = C.__dict__["__pyx_vtable__"]
        restore_real_sibling()
        retried = attempt_import()
        module = sys.modules[MODULE_NAME]
        second_capsule = C.__dict__["__pyx_vtable__"]
        report(
            failed=failed,
            retried=retried,
            new_module=module.__dict__ is not failed_namespace,
            published=module.C_KramersESOpacity is C,
            capsule_replaced=second_capsule is not first_capsule,
            same_table=probe.capsule_pointer(second_capsule)
            == probe.capsule_pointer(first_capsule),
            aliases=[C.__reduce__.__name__, C.__setstate__.__name__],
            originals_left=[k for k in ("__reduce_cython__", "__setstate_cython__")
                            if k in C.__dict__],
            functions_bound=[module.__dict__[k].__globals__ is module.__dict__
                             for k in ("__reduce_cython__", "__setstate_cython__")],
            test=module.__test__,
            usable=probe.object_vtable(C(1.0)) == probe.capsule_pointer(second_capsule),
        )
    """)
    assert found["failed"]["error"] == [
        "AttributeError",
        f"module '{SIBLING_NAME}' has no attribute 'C_OpacityBase'",
    ]
    assert found["failed"]["entries"] == [list(INIT_ENTRY)]
    assert found["retried"]["ok"]
    del found["failed"], found["retried"]
    assert found == {
        "new_module": True,
        "published": True,
        "capsule_replaced": True,
        "same_table": True,
        "aliases": ["__reduce_cython__", "__setstate_cython__"],
        "originals_left": [],
        "functions_bound": [True, True],
        "test": {},
        "usable": True,
    }


@pytest.mark.parametrize("enabled", [True, False], ids=["collector on", "collector off"])
def test_collector_state_is_kept_across_the_import(enabled):
    found = run_in_fresh_interpreter(f"""
        import gc
        (gc.enable if {enabled} else gc.disable)()
        result = attempt_import()
        report(result=result, enabled=gc.isenabled())
    """)
    assert found["result"]["ok"]
    assert found["enabled"] is enabled


# The create and exec steps against one module object per process.  Each case
# runs in a fresh interpreter, where `definition` is the library's module
# definition and `loader` a loader object of the test's own; the script
# reports its findings, which must equal the case's.
ONE_MODULE_PRELUDE = """
    from types import SimpleNamespace

    definition = module_definition()
    loader = SimpleNamespace(kind="loader")

    def keys_of(module):
        names = ("__loader__", "__file__", "__package__", "__path__")
        return {k: repr(module.__dict__[k]) for k in names if k in module.__dict__}

    def refusal_of(call):
        try:
            call()
        except Exception as error:
            return [type(error).__name__, str(error), own_entries(error.__traceback__)]
"""
REFUSAL = "Module '_kramers_es' has already been imported. Re-initialisation is not supported."
ONE_MODULE_CASES = {
    "the entry point hands out one definition": (
        "report(same=module_definition() == definition)",
        {"same": True},
    ),
    "create copies the spec's attributes, None skipped only for __path__": (
        """
        class LoaderRaisesAttributeError:
            name = "probe_e._kramers_es"
            @property
            def loader(self):
                raise AttributeError("no loader")

        specs = {
            "no path, no origin": SimpleNamespace(name="probe_a._kramers_es", loader=None,
                                                  parent="probe_a", submodule_search_locations=None),
            "everything": SimpleNamespace(name="probe_b._kramers_es", loader=loader, origin=None,
                                          parent=None, submodule_search_locations=["somewhere"]),
            "name only": SimpleNamespace(name="probe_c"),
            "loader raises AttributeError": LoaderRaisesAttributeError(),
        }
        created = {k: create_from_spec(definition, spec) for k, spec in specs.items()}
        report(**{k: [m.__name__, keys_of(m)] for k, m in created.items()})
        """,
        {
            "no path, no origin": ["probe_a._kramers_es", {"__loader__": "None", "__package__": "'probe_a'"}],
            "everything": [
                "probe_b._kramers_es",
                {"__loader__": "namespace(kind='loader')", "__file__": "None", "__package__": "None", "__path__": "['somewhere']"},
            ],
            # A fresh module object's own defaults: __loader__ and __package__ None.
            "name only": ["probe_c", {"__loader__": "None", "__package__": "None"}],
            "loader raises AttributeError": ["probe_e._kramers_es", {"__loader__": "None", "__package__": "None"}],
        },
    ),
    "create stores the spec's own objects, not copies": (
        """
        spec = SimpleNamespace(name="probe_b._kramers_es", loader=loader, origin="/somewhere/x.so",
                               parent="probe_b", submodule_search_locations=["somewhere"])
        module = create_from_spec(definition, spec)
        report(**{key: module.__dict__[key] is getattr(spec, attribute) for key, attribute in (
            ("__loader__", "loader"), ("__file__", "origin"), ("__package__", "parent"),
            ("__path__", "submodule_search_locations"))})
        """,
        {"__loader__": True, "__file__": True, "__package__": True, "__path__": True},
    ),
    "create fails on an error other than AttributeError": (
        """
        class UnreadableOrigin:
            name = "probe_d._kramers_es"
            @property
            def origin(self):
                raise LookupError("origin unreadable")

        report(errors=[refusal_of(lambda: create_from_spec(definition, spec))
                       for spec in (UnreadableOrigin(), SimpleNamespace())])
        """,
        {
            "errors": [
                ["LookupError", "origin unreadable", []],
                ["AttributeError", "'types.SimpleNamespace' object has no attribute 'name'", []],
            ]
        },
    ),
    "create records nothing: the import makes a module of its own": (
        """
        created = create_from_spec(definition, SimpleNamespace(name="probe_a._kramers_es"))
        module = importlib.import_module(MODULE_NAME)
        report(fresh=module is not created, name=module.__name__, registered=sys.modules[MODULE_NAME] is module)
        """,
        {"fresh": True, "name": MODULE_NAME, "registered": True},
    ),
    "exec on another module object is refused, without a traceback entry": (
        """
        created = create_from_spec(definition, SimpleNamespace(name="probe_a._kramers_es"))
        module = importlib.import_module(MODULE_NAME)
        namespace = dict(vars(module))
        refusals = [refusal_of(lambda: exec_definition(other, definition))
                    for other in (types.ModuleType("other"), created)]
        report(refusals=refusals, untouched=vars(module) == namespace, other_empty=sorted(vars(created)))
        """,
        {
            "refusals": [["RuntimeError", REFUSAL, []]] * 2,
            "untouched": True,
            "other_empty": ["__doc__", "__loader__", "__name__", "__package__", "__spec__"],
        },
    ),
    "exec on the recorded module returns 0 and changes nothing": (
        """
        module = importlib.import_module(MODULE_NAME)
        before = {k: id(v) for k, v in vars(module).items()}
        status = exec_definition(module, definition)
        report(status=status, unchanged={k: id(v) for k, v in vars(module).items()} == before)
        """,
        {"status": 0, "unchanged": True},
    ),
    "create after the import hands out the recorded module unread": (
        """
        class RecordingSpec:
            def __init__(self):
                self.reads = []
            def __getattr__(self, attribute):
                self.reads.append(attribute)
                return "probe_f._kramers_es" if attribute == "name" else None

        module = importlib.import_module(MODULE_NAME)
        spec = RecordingSpec()
        report(recorded=create_from_spec(definition, spec) is module, reads=spec.reads)
        """,
        {"recorded": True, "reads": ["name"]},  # read by the interpreter alone
    ),
    "a re-import after removal from sys.modules is the same module": (
        """
        module = importlib.import_module(MODULE_NAME)
        del sys.modules[MODULE_NAME]
        again = importlib.import_module(MODULE_NAME)
        report(same=again is module, registered=sys.modules[MODULE_NAME] is module)
        """,
        {"same": True, "registered": True},
    ),
    "a reload changes nothing and warns nothing": (
        """
        module = importlib.import_module(MODULE_NAME)
        before = {k: id(v) for k, v in vars(module).items()}
        doc = module.__doc__
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            reloaded = importlib.reload(module) is module
        # The import system sets __doc__ anew from the definition whenever the
        # create step hands out the recorded module: equal text, new object.
        own = ("__builtins__", "C_KramersESOpacity", "__reduce_cython__",
               "__setstate_cython__", "__test__", "__name__")
        report(reloaded=reloaded, warnings=warning_list(caught),
               own_unchanged=[k for k in own if id(module.__dict__[k]) != before[k]],
               same_doc=module.__doc__ == doc)
        """,
        {"reloaded": True, "warnings": [], "own_unchanged": [], "same_doc": True},
    ),
}  # fmt: skip


@pytest.mark.parametrize("case", ONE_MODULE_CASES)
def test_one_module_object_per_process(case):
    script, expected = ONE_MODULE_CASES[case]
    assert run_in_fresh_interpreter(textwrap.dedent(ONE_MODULE_PRELUDE) + textwrap.dedent(script)) == expected


INTERPRETER_CHANGE = (
    "Interpreter change detected - this module can only be loaded into one interpreter per process."
)


def subinterpreter_import(outcome_file):
    """Code for a legacy subinterpreter, which shares the interpreter lock so
    that its import reaches the module's own create step: it writes the
    import's ImportError (or None) to `outcome_file`."""
    return f"""
import json
try:
    import {MODULE_NAME}
    outcome = None
except ImportError as error:
    outcome = [type(error).__name__, str(error)]
with open({str(outcome_file)!r}, "w") as out:
    json.dump(outcome, out)
"""


def test_second_interpreter_is_refused(tmp_path):
    pytest.importorskip("_testcapi")
    outcome_file = tmp_path / "outcome.json"
    found = run_in_fresh_interpreter(f"""
        import json, _testcapi
        first = attempt_import()
        status = _testcapi.run_in_subinterp({subinterpreter_import(outcome_file)!r})
        with open({str(outcome_file)!r}) as source:
            outcome = json.load(source)
        report(first=first, status=status, outcome=outcome,
               still_usable=sys.modules[MODULE_NAME].C_KramersESOpacity(1.0) is not None)
    """)
    assert found["first"]["ok"]
    assert found["status"] == 0
    assert found["outcome"] == ["ImportError", INTERPRETER_CHANGE]
    assert found["still_usable"]


def test_interpreter_change_is_refused_after_the_first_interpreter_is_gone():
    pytest.importorskip("_testcapi")
    found = run_in_fresh_interpreter(f"""
        import _testcapi
        status = _testcapi.run_in_subinterp("import {MODULE_NAME}")
        report(status=status, main=attempt_import())
    """)
    assert found["status"] == 0  # loaded, then the subinterpreter was destroyed
    main = found["main"]
    assert main["error"] == ["ImportError", INTERPRETER_CHANGE]
    assert main["entries"] == []  # the create step adds no traceback entry


@pytest.mark.parametrize("taken", [False, True], ids=["full name free", "full name taken"])
def test_spec_with_another_name_registers_the_full_name_only_when_free(taken):
    found = run_in_fresh_interpreter(f"""
        path = module_path()
        occupant = types.ModuleType("occupant")
        if {taken}:
            sys.modules[MODULE_NAME] = occupant
        # The last component names the entry point, PyInit__kramers_es.
        spec = importlib.util.spec_from_file_location("elsewhere._kramers_es", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        report(
            name=module.__name__,
            package=module.__package__,
            registered=sys.modules.get(MODULE_NAME) is module,
            occupant_kept=sys.modules.get(MODULE_NAME) is occupant,
            own_name_registered="elsewhere._kramers_es" in sys.modules,
            class_published=module.C_KramersESOpacity.__name__,
        )
    """)
    assert found == {
        "name": "elsewhere._kramers_es",
        "package": "elsewhere",
        "registered": not taken,
        "occupant_kept": taken,
        "own_name_registered": False,
        "class_published": "C_KramersESOpacity",
    }


# --- the version rule, fed to this test module's own copy of the check -----


def version_message(minor_text):
    return f"compile time Python version 3.13 of module '{MODULE_NAME}' does not match runtime version {minor_text}"


@pytest.mark.parametrize(
    "version",
    [0x030D0000, 0x030D00A1, 0x030D00B4, 0x030D00C1, 0x030D00F0, 0x030D0CF0, 0x030DFFFF],
    ids=hex,
)
def test_every_313_release_passes_silently(version):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("error")
        assert _fake_sibling.check_runtime_version(version) == (0, None)
    assert caught == []


OTHER_RUNTIMES = {"3.14": 0x030E00F0, "3.12": 0x030C0AF0, "3.14.0a1": 0x030E00A1, "4.0": 0x040000F0}


@pytest.mark.parametrize("shown, version", OTHER_RUNTIMES.items(), ids=OTHER_RUNTIMES.keys())
def test_other_runtimes_warn(shown, version):
    shown = ".".join(shown.split(".")[:2])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert _fake_sibling.check_runtime_version(version) == (0, None)
    # The message is well below the 200-byte cut, so it must arrive whole.
    assert [(w.category, str(w.message)) for w in caught] == [(RuntimeWarning, version_message(shown))]


def test_other_runtime_fails_when_warnings_are_errors():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        status, raised = _fake_sibling.check_runtime_version(0x030E00F0)
    assert status == -1
    assert type(raised) is RuntimeWarning
    assert str(raised) == version_message("3.14")


def test_only_the_entry_point_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", module_path()], capture_output=True, text=True, check=True
    ).stdout
    toolchain = {"_init", "_fini", "_edata", "_end", "__bss_start"}
    symbols = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert symbols - toolchain == {"PyInit__kramers_es"}


# --- every law module alike ---------------------------------------------------------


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
