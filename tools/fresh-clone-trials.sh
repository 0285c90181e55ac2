#!/usr/bin/env bash
# Fresh-clone trials: clones the repository again and again into a temporary
# folder and runs `make test` in each clone on its very first run, as a
# newcomer and CI do (each clone builds its own .venv).  Odd trials run with
# another full `make test` of a second fresh clone at the same time on the
# same machine; even trials are pinned to two cores (taskset -c 0,1).
#
#   tools/fresh-clone-trials.sh [repository] [trials]
#
# The repository defaults to this checkout, the trials to 10.  One line per
# trial (and per concurrent run), logs under the printed folder; the exit
# status is 0 when every first run was green.
set -uo pipefail
repository=${1:-$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)}
trials=${2:-10}
work=$(mktemp -d "${TMPDIR:-/tmp}/fresh-clone-trials.XXXXXX")
echo "fresh-clone trials of $repository ($(git -C "$repository" rev-parse --short HEAD)) in $work"
echo "machine: $(nproc) CPUs"

failures=0

# first_run NAME [PREFIX...]: clones into $work/NAME and runs make test there,
# under PREFIX (e.g. taskset -c 0,1); writes "status seconds summary" to
# $work/NAME.result.
first_run() {
    local name=$1
    shift
    git clone --quiet "$repository" "$work/$name" || { echo "clone-failed 0 -" >"$work/$name.result"; return; }
    local start=$SECONDS status=0
    (cd "$work/$name" && "$@" make test) >"$work/$name.log" 2>&1 || status=$?
    local summary
    summary=$(grep -E "^=+ .*(passed|failed|error).* in " "$work/$name.log" | tail -1 | tr -d '=')
    echo "$status $((SECONDS - start)) ${summary:-no pytest summary}" >"$work/$name.result"
}

report() {
    local label=$1 name=$2 status seconds summary
    read -r status seconds summary <"$work/$name.result"
    printf '%-34s exit %s  %4ss  %s\n' "$label" "$status" "$seconds" "$summary"
    [ "$status" = 0 ] || failures=$((failures + 1))
}

for trial in $(seq 1 "$trials"); do
    if [ $((trial % 2)) = 1 ]; then
        first_run "trial-$trial" &
        trial_job=$!
        first_run "load-$trial" &
        load_job=$!
        wait "$trial_job" "$load_job"
        report "trial $trial (another make test)" "trial-$trial"
        report "  the concurrent make test" "load-$trial"
    else
        first_run "trial-$trial" taskset -c 0,1
        report "trial $trial (taskset -c 0,1)" "trial-$trial"
    fi
    # The clones' environments are large; keep only the logs.
    rm -rf "$work/trial-$trial" "$work/load-$trial"
done

echo "first runs that failed: $failures (logs in $work)"
[ "$failures" = 0 ]
