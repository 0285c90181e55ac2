"""The package's public names: one list in rosseland/__init__.py, which the
static imports beside it restate for type checkers, and which sorvanith
re-exports whole, lazily."""

import ast
import subprocess
import sys

import sorvanith
from sorvanith.radiation.opacity.grey_opacity import rosseland


def static_imports(path):
    """(module, name) of each import under `if TYPE_CHECKING:`, each checked
    to import the name as itself (the re-export form)."""
    tree = ast.parse(path.read_text())
    [block] = [
        node for node in tree.body if isinstance(node, ast.If) and ast.unparse(node.test) == "TYPE_CHECKING"
    ]
    found = {}
    for node in block.body:
        assert isinstance(node, ast.ImportFrom), ast.unparse(node)
        for alias in node.names:
            assert alias.asname == alias.name, ast.unparse(node)
            found[alias.name] = "." * node.level + (node.module or "")
    return found


def test_the_static_imports_are_the_lazy_list():
    from pathlib import Path

    assert static_imports(Path(rosseland.__file__)) == rosseland._EXPORTS
    assert rosseland.__all__ == list(rosseland._EXPORTS)


def test_sorvanith_reexports_every_name_of_the_list():
    assert sorvanith.__all__ == [*rosseland.__all__, "__version__", "get_include"]
    for name in rosseland.__all__:
        assert getattr(sorvanith, name) is getattr(rosseland, name)
        assert name in dir(sorvanith) and name in dir(rosseland)
        assert getattr(rosseland, name).__module__.startswith(rosseland.__name__)


def test_a_star_import_gives_the_list():
    namespace = {}
    exec("from sorvanith import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(sorvanith.__all__)


def test_each_name_loads_only_its_own_module():
    code = (
        "import sys, sorvanith\n"
        "sorvanith.PowerLawESOpacity\n"
        "print(sorted(m.rpartition('.')[2] for m in sys.modules if m.startswith('sorvanith')))"
    )
    loaded = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert "_power_law_es" in loaded
    assert "_kramers_es" not in loaded and "_tabulated" not in loaded
