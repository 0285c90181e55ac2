"""The leak criterion: growth in every round, not a level.

After a warm-up (which fills the caches the module is meant to keep and lets
the interpreter's free lists and method caches settle), the operation runs
ROUNDS equal rounds of ROUND_LENGTH iterations, and the allocated blocks and
the reference counts of the watched objects are read after each round.  What
the interpreter and the import system do at their own pace (a finder cache
refreshed because some process touched a folder, a dictionary resized once)
moves the count in one round, not in all of them; a leak moves it in every
round, by the same amount.  So a leak of blocks is growth in every round of at
least LEAK_RATE blocks per iteration, half the smallest leak the hunt must
catch (one block per 100 iterations, 20 blocks a round).  References are exact
counts of objects the hunt made itself: any change is a leak.

The blocks are read into an array, so that the readings themselves keep no
int objects alive; under the sanitizer run (PYTHONMALLOC=malloc)
sys.getallocatedblocks() is always 0 and LeakSanitizer judges the blocks.

This file is also the preamble of the hunt's child processes, which run it as
source text (so that they need nothing on their sys.path).
"""

import array
import gc
import sys

WARMUP = 1_000
ROUNDS = 5
ROUND_LENGTH = 2_000
PLANTED_LEAK_INTERVAL = 100  # the smallest leak to catch: one block per this many iterations
LEAK_RATE = 1 / (2 * PLANTED_LEAK_INTERVAL)  # blocks per iteration, in every round


def measure_rounds(run, watched=(), warmup=WARMUP, rounds=ROUNDS, length=ROUND_LENGTH):
    """{"blocks": [growth per round], "references": [[growth per round] per
    watched object]} of `run` over `rounds` rounds after `warmup` calls."""
    for _ in range(warmup):
        run()
    blocks = array.array("q", [0] * (rounds + 1))
    references = [array.array("q", [0] * (rounds + 1)) for _ in watched]
    for round_index in range(rounds + 1):
        if round_index:
            for _ in range(length):
                run()
        gc.collect()
        for counts, obj in zip(references, watched):
            counts[round_index] = sys.getrefcount(obj)
        blocks[round_index] = sys.getallocatedblocks()
    return {
        "round length": length,
        "blocks": [blocks[i + 1] - blocks[i] for i in range(rounds)],
        "references": [[counts[i + 1] - counts[i] for i in range(rounds)] for counts in references],
    }


def leaks_blocks(measured):
    """True when the blocks grew in every round at the leak rate or more."""
    least = LEAK_RATE * measured["round length"]
    return all(growth >= least for growth in measured["blocks"])


def leaks_references(measured):
    return any(growth != 0 for counts in measured["references"] for growth in counts)
