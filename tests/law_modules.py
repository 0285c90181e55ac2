"""The package's law modules, for the tests that every law module must pass
(tests/law_module/): one row each, and the helpers those tests share.

A row names the module's fixed names (its names module, in the shape of
kramers_names.py), its constructor's parameters and how many are required, a
valid construction (as source, so that a fresh interpreter can make it too),
its refusal of an argument it cannot convert, and how its docstring begins.
Adding a law adds a row.
"""

import array
import importlib
import importlib.util
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from types import ModuleType

import kramers_names
import numpy
import power_law_names
import tabulated_names


@dataclass(frozen=True)
class LawModule:
    names: ModuleType
    parameters: tuple[str, ...]
    required: int
    example: str  # the arguments of a valid construction, with numpy and array imported
    conversion_refusal: str  # with {} for the type's name
    doc_start: str

    def arguments(self) -> tuple[object, ...]:
        return eval(self.example, {"numpy": numpy, "array": array})  # type: ignore[no-any-return]

    @property
    def module(self) -> ModuleType:
        return importlib.import_module(self.names.MODULE_NAME)

    @property
    def cls(self) -> type:
        return getattr(self.module, self.names.CLASS_NAME)

    @property
    def path(self) -> str:
        """The module's shared library, found without importing it."""
        return importlib.util.find_spec(self.names.MODULE_NAME).origin  # type: ignore[union-attr, return-value]

    def entries(self, exc: BaseException) -> list[tuple[str, str, int]]:
        """(name, file, line) of the traceback entries this module (or, in
        <stringsource>, any law module) added."""
        found = []
        own_files = (self.names.SOURCE_FILE, kramers_names.STRINGSOURCE)
        tb = exc.__traceback__
        while tb is not None:
            code = tb.tb_frame.f_code
            if (
                code.co_name.startswith(self.names.MODULE_NAME)
                or code.co_name == self.names.INIT_NAME
                or code.co_filename in own_files
            ):
                found.append((code.co_name, code.co_filename, tb.tb_lineno))
            tb = tb.tb_next
        return found

    def assert_entry(self, exc: BaseException, entry: tuple[str, str, int], last: bool = True) -> None:
        """Exactly one entry of the module, `entry`; the newest one when the
        error was raised by the module itself rather than by Python code it
        called."""
        assert self.entries(exc) == [tuple(entry)]
        if last:
            tb = exc.__traceback__
            while tb is not None and tb.tb_next is not None:
                tb = tb.tb_next
            assert tb is not None
            assert (tb.tb_frame.f_code.co_name, tb.tb_frame.f_code.co_filename, tb.tb_lineno) == tuple(entry)


LAW_MODULES = {
    "kramers_es": LawModule(
        kramers_names,
        ("kappa0", "kappa_es"),
        1,
        "(1.0,)",
        "must be real number, not {}",
        "\nCombined Kramers plus electron-scattering opacity.",
    ),
    "power_law_es": LawModule(
        power_law_names,
        power_law_names.PARAMETERS,
        3,
        "(1.0, 1.0, -3.5)",
        "must be real number, not {}",
        "\nPower law plus electron-scattering opacity.",
    ),
    "tabulated": LawModule(
        tabulated_names,
        tabulated_names.PARAMETERS,
        3,
        "(numpy.linspace(3.0, 4.5, 4), numpy.linspace(-3.0, -1.5, 4), numpy.zeros((4, 4)))",
        "must be a buffer of float64, not {}",
        "\nTabulated Rosseland-mean opacity.",
    ),
}


def run_fresh(script: str) -> str:
    """`script` in a new interpreter (numpy and array imported); its last line of output."""
    completed = subprocess.run(
        [sys.executable, "-c", "import array, numpy\n" + textwrap.dedent(script)],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.splitlines()[-1]
