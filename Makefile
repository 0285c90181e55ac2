# The two commands: `make test` and `make demo`.  Each sets everything up on
# a fresh machine: Python 3.13, a virtual environment in .venv, the pinned
# build and test tools, and the package itself (rebuilt only where the
# sources changed).

VENV        := .venv
PYTHON      := $(VENV)/bin/python
DEPS_STAMP  := $(VENV)/.deps-installed
BUILD_STAMP := $(VENV)/.package-installed
# An optional extra of pyproject.toml (lower bounds), installed at the
# versions requirements-dev.txt pins.
extra_stamp  = $(VENV)/.extra-$(1)-installed
PLOT_STAMP  := $(call extra_stamp,plot)
DIST_STAMP  := $(call extra_stamp,distributed)
SOURCES     := $(shell find src python tests/native -type f 2>/dev/null) \
               CMakeLists.txt pyproject.toml

# Test builds: warnings are errors, and the test-only modules are built too.
BUILD_FLAGS := -Ccmake.define.SORVANITH_WERROR=ON -Ccmake.define.SORVANITH_TEST_MODULES=ON

.PHONY: test demo bench docs format clean dist

# The Dask test runs on the extra `distributed`.
test: $(BUILD_STAMP) $(DIST_STAMP)
	$(PYTHON) -m pytest

demo: $(BUILD_STAMP) $(PLOT_STAMP)
	$(PYTHON) -m sorvanith.demo --output-dir build/demo

# The Dask figures run on the extra `distributed`.
bench: $(BUILD_STAMP) $(DIST_STAMP)
	tools/install-tools.sh valgrind
	$(PYTHON) bench/run_bench.py --output bench/results.json

# The API reference, from the docstrings of the installed package, in
# build/docs/; a warning is an error, and so is a failing example.  The
# demo's maps are drawn anew for it (build/demo/), never committed.
docs: $(BUILD_STAMP) $(PLOT_STAMP)
	$(PYTHON) -m sorvanith.demo --output-dir build/demo > /dev/null
	$(VENV)/bin/sphinx-build -W --keep-going -q -b html docs/api build/docs
	$(VENV)/bin/sphinx-build -W --keep-going -q -b doctest docs/api build/docs-doctest

# What is published: the sdist and a wheel repaired by auditwheel for the
# most compatible manylinux policy it meets here, in dist/.  Built with the
# pinned tools of requirements-dev.txt (no isolated build environment).
dist: $(DEPS_STAMP)
	rm -rf dist
	$(PYTHON) -m build --no-isolation --outdir dist .
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VENV)/bin/auditwheel repair --wheel-dir dist dist/*-linux_*.whl
	rm dist/*-linux_*.whl

# Reliability: the style check, the API reference, the whole suite under AddressSanitizer and
# UBSan, the valgrind smoke set, and the full leak, fault-injection, thread and
# fuzz campaigns (`make -k check` runs them all even when one fails).
.PHONY: check lint check-sanitizers check-valgrind check-campaigns figures
check: lint docs check-sanitizers check-valgrind check-campaigns

# Style: clang-format and ruff, both pinned in requirements-dev.txt, change
# nothing here; `make format` applies them.
# git ls-files: only the project's own sources, never the build tree.
CXX_SOURCES := $$(git ls-files '*.cpp' '*.h' '*.c')
lint: $(DEPS_STAMP)
	$(VENV)/bin/clang-format --dry-run -Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

check-sanitizers: $(BUILD_STAMP)
	tools/sanitize-run.sh

check-valgrind: $(BUILD_STAMP)
	tools/valgrind-smoke.sh

check-campaigns: $(BUILD_STAMP)
	SORVANITH_CAMPAIGN=1 $(PYTHON) -m pytest tests/reliability

# Runs the same and writes their counts to docs/reliability.md.
figures: $(BUILD_STAMP)
	$(PYTHON) tools/reliability-figures.py

format: $(DEPS_STAMP)
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

$(PYTHON):
	"$$(tools/find-python.sh)" -m venv $(VENV)

$(DEPS_STAMP): requirements-dev.txt | $(PYTHON)
	$(PYTHON) -m pip install --quiet --disable-pip-version-check -r requirements-dev.txt
	touch $@

# The demo's maps need the optional extra `plot`, the Dask test `distributed`.
$(VENV)/.extra-%-installed: pyproject.toml requirements-dev.txt | $(DEPS_STAMP)
	$(PYTHON) -c 'import sys, tomllib; print(*tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"][sys.argv[1]])' $* \
	    | xargs $(PYTHON) -m pip install --quiet --disable-pip-version-check -c requirements-dev.txt
	touch $@

$(BUILD_STAMP): $(DEPS_STAMP) $(SOURCES)
	$(PYTHON) -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
	    $(BUILD_FLAGS) .
	touch $@

# The build trees and every stamp, so that the next command rebuilds and
# reinstalls; the environment itself stays.
clean:
	rm -rf build dist
	rm -f $(DEPS_STAMP) $(BUILD_STAMP) $(VENV)/.extra-*-installed
