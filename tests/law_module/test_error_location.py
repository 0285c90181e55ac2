"""Traceback entries of failing operations, and the per-line cache of their
code objects.  The runtime's reporting is reached through the probe module,
with a cache and globals of the probe's own; the real modules are checked
from the outside, each law module's construction (and the Kramers module's
operations, through the probe) alike."""

import bisect
import builtins
import random
import traceback

import pytest
from kramers_class_support import traceback_entries as entries
from kramers_names import (
    CINIT_ENTRY,
    DLOGKAPPA_DLOGT_ENTRY,
    ENTRY_LINES,
    OPACITY_ENTRY,
    REDUCE_ENTRY,
)
from law_modules import LAW_MODULES

from _sorvanith_testing import _opacity_probe as probe

OPACITY_SLOT = 0  # _opacity's place in the vtable


@pytest.fixture
def namespace():
    """A fresh, empty cache, and a namespace like a module's as the globals
    of the frames."""
    globals_ = {"__name__": "probe_namespace", "__builtins__": builtins}
    probe.set_globals(globals_)
    probe.reset_cache()
    yield globals_
    probe.reset_cache()


def report(line, name="probe.failing", file="probe/source", refuse=None, exception=None):
    """Reports `line` for a pending exception; gives the exception pending
    afterwards (and checks that no allocation was refused unless asked)."""
    if exception is None:
        exception = ValueError("failing")
    pending, refused = probe.report(exception, name, line, file, refuse)
    if refuse is None:
        assert refused == 0
    return pending


def cached_lines():
    return [line for line, _ in probe.cache_state()[2]]


def cached_code(line):
    return dict(probe.cache_state()[2])[line]


# ---------------------------------------------------------------------------
# The entry itself.


def test_entry_shows_name_file_and_line(namespace):
    exception = ValueError("failing")
    pending = report(17, "pkg.mod.C.op", "pkg/mod", exception=exception)
    assert pending is exception
    assert entries(pending) == [("pkg.mod.C.op", "pkg/mod", 17)]
    frame = pending.__traceback__.tb_frame
    assert frame.f_globals is namespace
    assert frame.f_code.co_qualname == "pkg.mod.C.op"
    summary = traceback.extract_tb(pending.__traceback__)[0]
    assert (summary.filename, summary.lineno, summary.name) == ("pkg/mod", 17, "pkg.mod.C.op")


def test_existing_traceback_is_kept_and_the_new_entry_is_newest(namespace):
    try:
        raise KeyError("from Python")
    except KeyError as caught:
        exception = caught
    before = exception.__traceback__
    older = entries(exception)
    pending = report(23, exception=exception)
    assert pending is exception
    assert pending.__traceback__.tb_next is before
    assert entries(pending) == [("probe.failing", "probe/source", 23)] + older


# ---------------------------------------------------------------------------
# The cache.


def test_first_report_allocates_room_for_64(namespace):
    assert probe.cache_state() == (0, 0, [])
    pending = report(17)
    count, capacity, cached = probe.cache_state()
    assert (count, capacity) == (1, 64)
    assert cached == [(17, pending.__traceback__.tb_frame.f_code)]


def test_repeated_report_reuses_the_code_object(namespace):
    first = report(41).__traceback__.tb_frame.f_code
    again = report(41).__traceback__.tb_frame.f_code
    assert again is first
    assert probe.cache_state()[:2] == (1, 64)
    assert cached_code(41) is first


def test_line_zero_caches_nothing_and_makes_a_new_code_object_each_time(namespace):
    first = report(0)
    second = report(0)
    assert probe.cache_state() == (0, 0, [])
    assert first.__traceback__.tb_frame.f_code is not second.__traceback__.tb_frame.f_code
    assert entries(first)[0][:2] == ("probe.failing", "probe/source")
    report(17)
    report(0)
    assert cached_lines() == [17]


def test_reports_are_kept_in_line_order(namespace):
    lines = [e.line for e in (OPACITY_ENTRY, CINIT_ENTRY, DLOGKAPPA_DLOGT_ENTRY, REDUCE_ENTRY)]
    for line in lines:
        report(line, name=f"op{line}")
    assert cached_lines() == sorted(lines)
    for line in lines:
        assert cached_code(line).co_name == f"op{line}"
        assert cached_code(line).co_firstlineno == line


def test_sixty_fifth_line_grows_the_cache_to_128_keeping_order(namespace):
    lines = random.Random(65).sample(range(1, 1000), 65)
    for line in lines[:64]:
        report(line)
    assert probe.cache_state()[:2] == (64, 64)
    codes = {line: cached_code(line) for line in lines[:64]}
    report(lines[64])
    count, capacity, cached = probe.cache_state()
    assert (count, capacity) == (65, 128)
    assert [line for line, _ in cached] == sorted(lines)
    assert all(code is codes[line] for line, code in cached if line in codes)


def test_same_line_shows_the_first_reports_name_and_file(namespace):
    report(3, name="first.name", file="first/file")
    pending = report(3, name="second.name", file="second/file")
    assert entries(pending) == [("first.name", "first/file", 3)]


# ---------------------------------------------------------------------------
# Allocation failures.


def test_cache_that_cannot_be_allocated_still_adds_the_entry(namespace):
    exception = ValueError("failing")
    pending, refused = probe.report(exception, "probe.failing", 17, "probe/source", "cache")
    assert refused == 1
    assert pending is exception
    assert entries(pending) == [("probe.failing", "probe/source", 17)]
    assert probe.cache_state() == (0, 0, [])
    uncached = pending.__traceback__.tb_frame.f_code
    later = report(17).__traceback__.tb_frame.f_code
    assert later is not uncached
    assert probe.cache_state() == (1, 64, [(17, later)])


def test_cache_that_cannot_grow_still_adds_the_entry_and_stays_as_it_was(namespace):
    for line in range(1, 65):
        report(line)
    before = probe.cache_state()
    exception = ValueError("failing")
    pending, refused = probe.report(exception, "probe.failing", 100, "probe/source", "cache")
    assert refused == 1
    assert pending is exception
    assert entries(pending) == [("probe.failing", "probe/source", 100)]
    assert probe.cache_state() == before
    report(100)
    assert probe.cache_state()[:2] == (65, 128)


def test_failed_code_object_creation_leaves_its_error_and_caches_nothing(namespace):
    report(23)
    before = probe.cache_state()
    exception = ValueError("failing")
    pending, refused = probe.report(exception, "probe.failing", 17, "probe/source", "all")
    assert refused >= 1
    assert isinstance(pending, MemoryError)
    assert pending is not exception
    assert ("probe.failing", "probe/source", 17) not in entries(pending)
    assert probe.cache_state() == before


def test_failed_frame_creation_adds_no_entry(namespace):
    report(17)
    before = probe.cache_state()
    pending, refused = probe.report(ValueError("failing"), "probe.failing", 17, "probe/source", "all")
    assert refused >= 1
    assert isinstance(pending, MemoryError)
    assert ("probe.failing", "probe/source", 17) not in entries(pending)
    assert probe.cache_state() == before


# ---------------------------------------------------------------------------
# find_line_slot.


@pytest.mark.parametrize(
    "table",
    [
        [5],
        [5, 23],
        [5, 23, 41],
        [5, 23, 41, 88],
        ENTRY_LINES,
        list(range(3, 400, 4)),
    ],
    ids=lambda table: f"{len(table)}-lines",
)
def test_find_line_slot_is_the_insertion_point(table):
    for line in range(0, table[-1] + 3):
        assert probe.find_line_slot(table, line) == bisect.bisect_left(table, line), line


# ---------------------------------------------------------------------------
# The module's own entries, seen from Python.


def failing_opacity_call(law):
    """The Kramers module's _opacity failing (the probe's class, whose
    _log_opacity raises)."""
    replaced = probe.ReplacedLogOpacity(4e25)
    replaced.raises = True
    return probe.call_one(replaced, OPACITY_SLOT, 1e-9, 1e4)[1]


def failing_construction(law):
    with pytest.raises(TypeError) as caught:
        law.cls("not a number", *law.arguments()[1:])
    return caught.value


def own_frame(law, exception):
    """The frame of the module's own entry in `exception`'s traceback."""
    tb = exception.__traceback__
    while tb.tb_frame.f_code.co_filename != law.names.SOURCE_FILE:
        tb = tb.tb_next
    return tb.tb_frame


# The Kramers module's failing operation, and every law module's failing
# construction: (law module, failure, the name of its entry).
FAILURES = [
    pytest.param(LAW_MODULES["kramers_es"], failing_opacity_call, "OPACITY_ENTRY", id="kramers_es-_opacity")
] + [
    pytest.param(law, failing_construction, "CINIT_ENTRY", id=f"{key}-__cinit__")
    for key, law in LAW_MODULES.items()
]


@pytest.mark.parametrize("case_law, fail, entry", FAILURES)
def test_module_reuses_one_code_object_per_line(case_law, fail, entry):
    entry = getattr(case_law.names, entry)
    first, second = fail(case_law), fail(case_law)
    assert entries(first)[-1] == entry
    assert entries(second)[-1] == entries(first)[-1]
    assert own_frame(case_law, first).f_code is own_frame(case_law, second).f_code


@pytest.mark.parametrize("case_law, fail, entry", FAILURES)
def test_module_entry_has_the_module_namespace_as_globals(case_law, fail, entry):
    assert own_frame(case_law, fail(case_law)).f_globals is vars(case_law.module)


@pytest.mark.parametrize("case_law, fail, entry", FAILURES)
def test_module_entry_in_a_printed_traceback(case_law, fail, entry):
    text = "".join(traceback.format_exception(fail(case_law)))
    name, file, line = getattr(case_law.names, entry)
    assert f'File "{file}", line {line}, in {name}' in text
