"""The Examples sections of the API reference: every docstring the reference
shows runs as a doctest (make docs runs them again through Sphinx)."""

import doctest

import pytest

import sorvanith
from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity import rosseland
from sorvanith.radiation.opacity.grey_opacity.rosseland import _law_objects, _laws

pytest.importorskip("numpy")

DOCUMENTED = {
    "sorvanith.get_include": sorvanith.get_include,
    "EvaluationMethods": _law_objects.EvaluationMethods,
    "the Kramers laws": _laws._KramersLaw,
    **{name: getattr(rosseland, name) for name in rosseland.__all__},
    **{f"evaluator.{name}": getattr(evaluator, name) for name in evaluator.__all__},
}


def examples():
    finder = doctest.DocTestFinder(exclude_empty=True)
    return [test for name, item in DOCUMENTED.items() for test in finder.find(item, name, globs={})]


def test_the_reference_has_examples_for_every_method_and_function():
    tested = {test.name.rpartition(".")[2] for test in examples()}
    needed = {
        "get_include",
        "opacity",
        "log_opacity",
        "dlogkappa_dlogrho",
        "dlogkappa_dlogT",
        "evaluate",
        "holds",
    }
    assert needed | set(rosseland.__all__) <= tested


@pytest.mark.parametrize("test", examples(), ids=lambda test: test.name)
def test_every_example_runs(test):
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
