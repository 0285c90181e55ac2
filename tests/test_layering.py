"""The layering of src/: the runtime stands alone and the includes form no cycle.

The runtime serves any module of the package, so it may include nothing of
src/radiation/; it compiles with the interpreter's headers alone.
"""

import re
import subprocess
import sysconfig
from pathlib import Path

from consumer_support import CXX_COMPILER

SRC = Path(__file__).resolve().parent.parent / "src"
RUNTIME = SRC / "runtime"


def include_graph():
    """Every project include of src/, resolved as the compiler does: next to
    the including file first, then from src/."""
    graph = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".h", ".cpp"):
            continue
        targets = []
        for name in re.findall(r'#include "([^"]+)"', path.read_text()):
            found = next((c for c in (path.parent / name, SRC / name) if c.exists()), None)
            assert found is not None, f"{path}: {name} not found"
            targets.append(found.resolve())
        graph[path.resolve()] = targets
    return graph


def test_the_runtime_includes_nothing_outside_itself():
    graph = include_graph()
    outside = [
        (source.relative_to(SRC), target.relative_to(SRC))
        for source, targets in graph.items()
        if source.is_relative_to(RUNTIME)
        for target in targets
        if not target.is_relative_to(RUNTIME)
    ]
    assert outside == []


def test_the_include_graph_has_no_cycle():
    graph = include_graph()
    done, open_ = set(), []

    def visit(node):
        assert node not in open_, " -> ".join(str(p.relative_to(SRC)) for p in [*open_, node])
        if node in done:
            return
        open_.append(node)
        for target in graph.get(node, []):
            visit(target)
        open_.pop()
        done.add(node)

    for node in graph:
        visit(node)


def test_the_runtime_compiles_with_the_interpreters_headers_alone(tmp_path):
    compile_only = [*CXX_COMPILER, "-Wall", "-Wextra", "-Werror", "-fsyntax-only"]
    python_headers = ["-isystem", sysconfig.get_paths()["include"]]
    for path in sorted(RUNTIME.iterdir()):
        # A header alone: a translation unit that includes it.
        unit = [str(path)] if path.suffix == ".cpp" else ["-include", str(path), "-x", "c++", "/dev/null"]
        subprocess.run([*compile_only, *python_headers, *unit], check=True, cwd=tmp_path)
