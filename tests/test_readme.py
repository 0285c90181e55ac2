"""The README's Python section: every example in it runs as a doctest."""

import doctest
import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parent.parent / "README.md"


def python_section():
    text = README.read_text()
    start = text.index("\n## From Python\n")
    return text[start : text.index("\n## ", start + 1)]


def examples():
    """The section's ```python blocks, joined into one session."""
    blocks = re.findall(r"^```python\n(.*?)^```$", python_section(), re.MULTILINE | re.DOTALL)
    return "\n".join(blocks)


def test_the_python_section_has_examples():
    assert examples().count(">>> ") >= 10


def test_every_example_in_the_python_section_runs():
    pytest.importorskip("numpy")
    test = doctest.DocTestParser().get_doctest(examples(), {}, "README.md: From Python", str(README), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append)
    assert runner.failures == 0 and runner.tries == len(test.examples), "".join(report)


def test_the_readme_runs_as_a_doctest_file_as_it_is():
    # `python -m doctest README.md`: a closing fence kept apart from the
    # expected output above it, so that it is not read as output.
    pytest.importorskip("numpy")
    failures, tries = doctest.testfile(
        str(README), module_relative=False, optionflags=doctest.ELLIPSIS, report=False
    )
    assert tries >= 10 and failures == 0
