"""Memory-fault injection with _testcapi.set_nomemory.

For every operation below, allocation k fails, for k = 1, 2, ... until the
operation completes without meeting a failure.  Two kinds of fault: only the
k-th allocation fails (a transient shortage), or every allocation from the
k-th on fails (memory gone).  Each run must end in success, MemoryError, or
the operation's own specified error with its traceback entry: never a crash,
a SystemError about a result without an error (or an error with a result), or
an exception lost where the module keeps it.
"""

import collections
import importlib
import json
import re
import shutil
import subprocess
import sys

import pytest
from argument_messages import positional_count
from kramers_names import CINIT_ENTRY, MODULE_NAME, REFUSAL, SIBLING_NAME
from power_law_names import MODULE_NAME as POWER_LAW_MODULE_NAME
from reliability_support import (
    CAMPAIGN,
    campaign_only,
    last_entry,
    record_figures,
    run_python,
)

_testcapi = pytest.importorskip("_testcapi")
kramers = importlib.import_module(MODULE_NAME)
from _sorvanith_testing import _stress_probe as probe  # noqa: E402

call_dict = probe.call_dict

C = kramers.C_KramersESOpacity
MODES = ("k-th only", "k-th onwards")  # run in reverse: onwards finds the last point
K_LIMIT = 20_000  # far above what any operation here allocates

figures = {}


def faulted(target, args, kwargs, k, onwards):
    """target(*args, **kwargs) with allocation k (and, `onwards`, every later
    one) failing.  The call is made from C and this frame's object exists
    before the faults start, so that no Python frame has to be allocated
    while they last: the interpreter itself loses an exception when the frame
    object of a running Python function cannot be made ("error return without
    exception set"), with or without this module."""
    sys._getframe()
    _testcapi.set_nomemory(k - 1, 0 if onwards else k)
    try:
        result = call_dict(target, args, kwargs)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc
    _testcapi.remove_mem_hooks()
    return result


def judge(outcome, clean, clean_entry):
    """'clean', 'memory', or a description of what went wrong."""
    if isinstance(outcome, SystemError):
        return f"SystemError: {outcome}"
    if isinstance(clean, BaseException):
        if outcome is clean:  # the very exception kept (fast operations)
            if last_entry(outcome) != clean_entry:
                return f"traceback entry lost: {last_entry(outcome)}"
            return "clean"
        if isinstance(outcome, MemoryError):
            return "memory"
        if not isinstance(outcome, BaseException):
            return f"exception lost: got {outcome!r}"
        if type(outcome) is type(clean) and str(outcome) == str(clean):
            if last_entry(outcome)[::2] != last_entry(clean)[::2]:
                return f"traceback entry lost: {last_entry(outcome)}"
            return "clean"
        return f"unexpected {type(outcome).__name__}: {outcome}"
    if isinstance(outcome, MemoryError):
        return "memory"
    if isinstance(outcome, BaseException):
        return f"unexpected {type(outcome).__name__}: {outcome}"
    return "clean"


def campaign(target, args, kwargs, before_each=None):
    """Fault points tried and their outcomes, in both modes."""
    before_each = before_each or (lambda: None)
    before_each()
    clean = clean_outcome(target, args, kwargs)
    clean_entry = last_entry(clean) if isinstance(clean, BaseException) else None
    report = {}
    bad = []
    for mode in reversed(MODES):  # "onwards" first: it finds the last fault point
        onwards = mode == "k-th onwards"
        outcomes = collections.Counter()
        k = 0
        while k < K_LIMIT:
            k += 1
            before_each()
            verdict = judge(faulted(target, args, kwargs, k, onwards), clean, clean_entry)
            outcomes[
                "success"
                if verdict == "clean" and not isinstance(clean, BaseException)
                else "specified error"
                if verdict == "clean"
                else verdict
            ] += 1
            if verdict not in ("clean", "memory"):
                bad.append((mode, k, verdict))
            if onwards and verdict == "clean":
                break  # completed with every allocation from k on failing
            if not onwards and k >= report["k-th onwards"]["fault points"]:
                break
        report[mode] = {"fault points": k, "outcomes": dict(outcomes)}
    return report, bad


k0, kes, state = float("4e25"), float("0.2"), float("1.5")
obj = C(k0)
pending_exc = RuntimeError("left pending by the caller")


def reset_pending():
    pending_exc.__traceback__ = None  # runs must not pile frames up


def clean_outcome(target, args, kwargs):
    try:
        return target(*args, **kwargs)
    except Exception as exc:
        return exc


def fast_failure(index, opacity=obj):
    """The entry with an exception pending: it must come back, or MemoryError."""
    return probe.call_with_pending, (opacity, index, 9.2, -20.7, pending_exc), {}


# The second law module runs the same shared code on its own state and tables.
power_law = importlib.import_module(POWER_LAW_MODULE_NAME)
P = power_law.C_PowerLawESOpacity
power_obj = P(k0, 0.5, -2.0)


OPERATIONS = {
    "construction, positional": (C, (k0,), {}),
    "construction, keywords": (C, (), {"kappa_es": kes, "kappa0": k0}),
    "construction, count error": (C, (), {}),
    "construction, unexpected keyword": (C, (k0,), {"other": kes}),
    "construction, conversion error": (C, ("x",), {}),
    "__reduce__ refusal": (obj.__reduce__, (), {}),
    "__setstate__ refusal": (obj.__setstate__, (state,), {}),
    "__setstate__ keyword refusal": (obj.__setstate__, (), {"__pyx_state": state}),
    "__setstate__ argument error": (obj.__setstate__, (), {}),
    "_opacity failure": fast_failure(0),
    "_dlogkappa_dlogrho failure": fast_failure(2),
    "_dlogkappa_dlogT failure": fast_failure(3),
    "power law: construction, keywords": (P, (k0,), {"T_exponent": -2.0, "rho_exponent": 0.5}),
    "power law: construction, count error": (P, (k0,), {"kappa_es": kes}),
    "power law: construction, conversion error": (P, (k0, 0.5, "x"), {}),
    "power law: __reduce__ refusal": (power_obj.__reduce__, (), {}),
    "power law: __setstate__ argument error": (power_obj.__setstate__, (), {}),
    "power law: _opacity failure": fast_failure(0, power_obj),
    "power law: _dlogkappa_dlogT failure": fast_failure(3, power_obj),
}


@pytest.mark.parametrize("name", OPERATIONS)
def test_every_allocation_fault_is_handled(name):
    target, args, kwargs = OPERATIONS[name]
    report, bad = campaign(target, args, kwargs, reset_pending if "failure" in name else None)
    figures[name] = report
    assert not bad, bad[:5]


# The first report for a line makes and caches its code object; that happens
# once per process, so each fault point runs in a fresh interpreter.
FIRST_REPORT = r"""
import importlib, json, sys, _testcapi
from _sorvanith_testing._stress_probe import call_dict
module = importlib.import_module(sys.argv[1])
k, onwards = int(sys.argv[2]), sys.argv[3] == "1"
C = module.C_KramersESOpacity
no_args, no_keywords = (), {}
sys._getframe()
_testcapi.set_nomemory(k - 1, 0 if onwards else k)
try:
    call_dict(C, no_args, no_keywords)
except BaseException as exc:
    _testcapi.remove_mem_hooks()
    outcome = exc
else:
    _testcapi.remove_mem_hooks()
    outcome = None
entry = None
if outcome is not None and outcome.__traceback__ is not None:
    tb = outcome.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    entry = [tb.tb_frame.f_code.co_name, tb.tb_lineno]
# The cache must serve the next report, whatever happened to this one.
try:
    C()
except TypeError as exc:
    tb = exc.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    again = [tb.tb_frame.f_code.co_name, tb.tb_lineno]
print(json.dumps([type(outcome).__name__, str(outcome), entry, again]))
"""

COUNT_ERROR = positional_count("__cinit__", "at least", 1, 0)


@campaign_only
def test_first_error_location_report_survives_every_fault():
    report, bad = {}, []
    for mode in reversed(MODES):
        outcomes = collections.Counter()
        k = 0
        while k < 2_000:
            k += 1
            done = run_python(FIRST_REPORT, MODULE_NAME, k, int(mode == "k-th onwards"), timeout=120)
            if done.returncode != 0:
                bad.append((mode, k, f"exit {done.returncode}: {done.stderr[-400:]}"))
                break
            kind, text, entry, again = json.loads(done.stdout.strip().splitlines()[-1])
            assert again == [CINIT_ENTRY.name, CINIT_ENTRY.line]
            if kind == "TypeError" and text == COUNT_ERROR and entry == again:
                outcomes["specified error"] += 1
                if mode == "k-th onwards" or k >= report["k-th onwards"]["fault points"]:
                    break
            elif kind == "MemoryError":
                outcomes["memory"] += 1
            else:
                bad.append((mode, k, kind, text, entry))
                outcomes["other"] += 1
        report[mode] = {"fault points": k, "outcomes": dict(outcomes)}
    figures["first error-location report (fresh process per fault point)"] = report
    assert not bad, bad[:5]


# A whole load of the module: the create and exec steps, called from C as
# the import system calls them (_imp.create_dynamic, _imp.exec_dynamic), after
# the module's spec has been found without faults.  The import system's own
# Python code is left out of the fault window: under injected faults it fails
# in ways of its own ("can't allocate lock", a zipimporter returning NULL
# without an exception, even crashes) before this module runs at all.
#
# Each fault point runs in a fresh process.  Retrying in the same process
# after a fault is not sound on this interpreter: CPython 3.13.0's
# PyDict_SetDefaultRef counts an entry that a failed resize never stored
# (see test_interpreter_dict_setdefault_under_faults), so a fault there while
# PyType_Ready fills a type's dictionary corrupts that dictionary, and the next
# readying of the same static type crashes inside the interpreter.  The last
# fault point is the number of allocations of a clean load, counted in a fresh
# process.
LOAD_PREAMBLE = r"""
import _imp, importlib.util, json, sys, _testcapi
from _sorvanith_testing._stress_probe import call_dict, count_allocations, fail_allocation
name, sibling = sys.argv[1], sys.argv[2]
k, onwards, with_sibling = int(sys.argv[3]), sys.argv[4] == "1", sys.argv[5] == "1"
importlib.import_module(name.rpartition(".")[0])
if with_sibling:
    importlib.import_module(sibling)
no_keywords = {}


def load(spec):
    module = call_dict(_imp.create_dynamic, (spec,), no_keywords)
    call_dict(_imp.exec_dynamic, (module,), no_keywords)
    return module


def exception_chain(exc):
    chain = []
    while exc is not None and len(chain) < 8:
        chain.append(type(exc).__name__)
        exc = exc.__cause__ or exc.__context__
    return chain
"""

LOAD_UNDER_FAULTS = (
    LOAD_PREAMBLE
    + rf"""


def attempt(k, spec):
    sys._getframe()
    _testcapi.set_nomemory(k - 1, 0 if onwards else k)
    try:
        load(spec)
    except BaseException as exc:
        _testcapi.remove_mem_hooks()
        return exc
    _testcapi.remove_mem_hooks()
    return None


def check_loaded():
    module = sys.modules[name]
    obj = module.C_KramersESOpacity(2.0, kappa_es=0.2)
    try:
        obj.__reduce__()
    except TypeError as exc:
        assert str(exc) == {REFUSAL!r}


spec = importlib.util.find_spec(name)
if k == 0:
    allocations, module = count_allocations(lambda: load(spec))
    check_loaded()
    print(json.dumps(["count", allocations]))
else:
    outcome = attempt(k, spec)
    if outcome is None:
        check_loaded()
        print(json.dumps(["success", k]))
    else:
        # A failed load leaves no module under its full name behind.
        chain = exception_chain(outcome) + (["left in sys.modules"] if name in sys.modules else [])
        print(json.dumps(["failure", k, chain, str(outcome)[:300]]))
"""
)

# The same load with allocation k failing through the probe's own hook,
# which writes the stack of the failed allocation to stderr as it fails.
LOAD_DIAGNOSIS = (
    LOAD_PREAMBLE
    + r"""
spec = importlib.util.find_spec(name)
allocations, outcome = fail_allocation(lambda: load(spec), k)
chain = exception_chain(outcome) if isinstance(outcome, BaseException) else []
print(json.dumps(["outcome", chain, str(outcome)[:300]]), flush=True)
"""
)

# Where CPython 3.13.0's PyDict_SetDefaultRef goes wrong: a failed resize is
# counted as an insertion and reported as success with MemoryError set.
INTERPRETER_DICT_FAULT = "dict_setdefault_ref_lock_held"


def interpreter_has_dict_fault():
    full = {str(i): i for i in range(5)}  # the next insertion resizes
    outcome = faulted(full.setdefault, ("new key", 1.5), {}, 1, False)
    return isinstance(outcome, SystemError) or "new key" not in full


def failed_allocation_callers(stderr):
    """Function names (inlined ones too) on the stack of the failed allocation."""
    frames = {}
    lines = stderr.split("failed allocation stack:\n", 1)[-1].splitlines()
    for line in lines:
        match = re.match(r"(.+?)\((?:[^)+]*)\+0x([0-9a-f]+)\)\[", line)
        if match:
            frames.setdefault(match.group(1), []).append(hex(int(match.group(2), 16) - 1))
    names = []
    for path, offsets in frames.items():
        done = subprocess.run(["addr2line", "-f", "-i", "-e", path, *offsets], capture_output=True, text=True)
        names += done.stdout.splitlines()[0::2]
    return names


def lands_in_interpreter_dict_fault(k, with_sibling):
    """Whether a bad outcome at fault point k is the interpreter's dictionary
    fault: the probe's own injection at k or next to it (the two hooks may
    count one allocation apart) reproduces a bad outcome with the failed
    allocation inside PyDict_SetDefaultRef's resize."""
    if shutil.which("addr2line") is None:
        return False
    for j in (k - 1, k, k + 1, k + 2):
        if j < 1:
            continue
        done = run_python(LOAD_DIAGNOSIS, MODULE_NAME, SIBLING_NAME, j, 0, int(with_sibling), timeout=120)
        outcome = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
        bad = done.returncode != 0 or not outcome or "SystemError" in outcome[-1][1]
        if bad and INTERPRETER_DICT_FAULT in failed_allocation_callers(done.stderr):
            return True
    return False


def load_campaign(with_sibling, modes):
    def child(k, onwards):
        done = run_python(
            LOAD_UNDER_FAULTS, MODULE_NAME, SIBLING_NAME, k, int(onwards), int(with_sibling), timeout=120
        )
        lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("[")]
        return done, (lines[-1] if lines else None)

    done, last = child(0, False)
    assert done.returncode == 0 and last[0] == "count", done.stderr[-2000:]
    limit = last[1]
    dict_fault = interpreter_has_dict_fault()
    report, bad = {}, []
    for mode in modes:
        onwards = mode == "k-th onwards"
        outcomes = collections.Counter()
        for k in range(1, limit + 2):  # the last one meets no fault
            done, last = child(k, onwards)
            broken = (
                done.returncode != 0 or last is None or (last[0] == "failure" and "SystemError" in last[2])
            )
            if broken and dict_fault and lands_in_interpreter_dict_fault(k, with_sibling):
                outcomes["interpreter's PyDict_SetDefaultRef fault"] += 1
                continue
            if done.returncode != 0 or last is None:
                bad.append((mode, k, f"exit {done.returncode}: {done.stderr[-600:]}"))
                outcomes["crash"] += 1
                continue
            if last[0] == "success":
                outcomes["success"] += 1
                if onwards:
                    break
                continue
            _, _, chain, text = last
            if chain == ["RuntimeError"] and text == "can't allocate lock":
                # The import system's own way of saying MemoryError when
                # the exec step imports the sibling.
                outcomes["interpreter's lock allocation failed"] += 1
            elif "SystemError" in chain or "MemoryError" not in chain or "left in sys.modules" in chain:
                bad.append((mode, k, chain, text))
                outcomes["other"] += 1
            else:
                outcomes["memory"] += 1
        report[mode] = {"fault points": k, "processes": k, "outcomes": dict(outcomes)}
    return report, bad


def test_interpreter_dict_setdefault_under_faults():
    """Records whether the interpreter has the dictionary fault that the load
    campaign must tell apart from this module's own (informational)."""
    figures["interpreter: dict.setdefault with its resize failing"] = {
        "interpreter": sys.version.split()[0],
        "reports a failed insertion as success": interpreter_has_dict_fault(),
    }


@campaign_only
@pytest.mark.parametrize("with_sibling", [True, False], ids=["sibling loaded", "sibling loaded with it"])
def test_module_load_survives_every_fault(with_sibling):
    # With the sibling loaded by the exec step, only the k-th allocation
    # fails: with every allocation from the k-th on failing, the interpreter's
    # exception handling in the Python code of that import loops for ever, as
    # it cannot allocate the ints it pushes for its handlers.
    report, bad = load_campaign(with_sibling, MODES if with_sibling else MODES[:1])
    what = "sibling already loaded" if with_sibling else "sibling loaded by the exec step"
    figures[f"module load ({what})"] = report
    assert not bad, bad[:5]


def teardown_module():
    record_figures("fault_injection", {"campaign": CAMPAIGN, "operations": figures})
