#!/usr/bin/env bash
# Runs the smoke set tests/reliability/valgrind_smoke.py under valgrind
# memcheck, with PYTHONMALLOC=malloc so that memcheck sees every block, and
# tests/ on the path for the support modules the tests share.
# Fails on any memcheck error that the suppression file does not explain.
# Leaks are not judged here: CPython 3.13 leaves its immortal objects for the
# OS at exit; LeakSanitizer (tools/sanitize-run.sh) and the leak hunt judge
# leaks instead.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-.venv/bin/python}
tools/install-tools.sh valgrind
mkdir -p build/valgrind
log=build/valgrind/memcheck.log
status=0
PYTHONMALLOC=malloc PYTHONPATH=tests valgrind --tool=memcheck --error-exitcode=99 --leak-check=no \
    --num-callers=40 --suppressions=tests/reliability/valgrind.supp --log-file="$log" \
    "$python" tests/reliability/valgrind_smoke.py || status=$?
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -1)
suppressed=$(sed -n 's/.*suppressed: \([0-9]*\) (.*/\1/p' "$log" | tail -1)
echo "valgrind memcheck: ${errors:-?} errors, ${suppressed:-0} suppressed (log: $log)"
printf '{"errors": %s, "suppressed": %s}\n' "${errors:-null}" "${suppressed:-0}" > build/valgrind/summary.json
[ "$status" = 0 ] && [ "${errors:-1}" = 0 ]
