"""Differential fuzzing of the public evaluate() over arrays against per-point
calls, with hypothesis.

rho and T of 0 to 4 axes, broadcastable or not, of every accepted dtype and
byte order, as arrays (C or Fortran order, strided, reversed, misaligned),
lists, memoryviews or numbers, with values among them NaN, infinities,
subnormals and negative zero; out= absent, fresh, strided, misaligned, of a
wrong shape, overlapping an input or another output.  Every call either gives
exactly the per-point results (as bit patterns, NaNs' signs and payloads too) or
is refused with TypeError, ValueError or BufferError having written nothing,
and no input is ever modified.  Calls that must succeed or must be refused are
told apart from those where either answer is sound (a strided out=, say).

Judged on evaluate()'s behaviour alone: results, refusals, untouched inputs,
out untouched on refusal.
"""

import pytest
from hypothesis import HealthCheck, Phase, given, settings
from hypothesis import strategies as st
from law_oracle import log as libm_log
from reliability_support import CAMPAIGN, record_figures

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersFFESOpacity
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

np = pytest.importorskip("numpy")
hnp = pytest.importorskip("hypothesis.extra.numpy")

# Warnings of the conversions (an overflow to infinity, say) are no refusals.
pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


class Subclassed(C_KramersESOpacity):
    """A Python subclass: same record, same table."""


OPACITIES = [
    C_KramersESOpacity(4.34e25 * 0.02 * 1.7),
    C_KramersESOpacity(0.0, 0.34),
    C_KramersESOpacity(1.0, 0.0),
    KramersFFESOpacity(0.7, 0.02),
    Subclassed(3.68e22, 0.2),
]

EXAMPLES = 20_000 if CAMPAIGN else 200
fuzz = settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=not CAMPAIGN,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
    # No explain phase: its line tracer outlives a failure, and the fault
    # injection campaign after this file then loops for ever under
    # exhausted memory instead of running.
    phases=[phase for phase in Phase if phase is not Phase.explain],
)
outcomes = {"results": 0, "refusals": 0}

# Every dtype the NumPy layer converts, in both byte orders.
DTYPES = sorted(
    {
        np.dtype(order + code)
        for code in ("i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8")
        for order in "<>"
    }
    | {np.dtype(np.longdouble)},
    key=str,
)
SPECIAL = [0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 2.2e-308, 1e-9, 1e4, 2.5e5, -1.0, 1e300]
SENTINEL = -7.25  # what out= holds before a call
ARENA = 3**4 * 16 + 64  # bytes: the largest input or out=, and some


def elements(dtype):
    if dtype.kind == "f":
        specials = st.sampled_from(SPECIAL).map(lambda value: dtype.type(value))
        return st.one_of(specials, hnp.from_dtype(dtype))
    return hnp.from_dtype(dtype)


def misaligned_array(dtype, shape):
    """An array of `dtype` and `shape` whose data start off its alignment (for
    items wider than a byte) and the whole memory it lies in."""
    count = int(np.prod(shape))
    owner = np.zeros(count * dtype.itemsize + 16, np.uint8)
    offset = (1 - owner.ctypes.data) % 8 if dtype.itemsize > 1 else 0
    return np.frombuffer(owner.data, dtype, count, offset).reshape(shape), owner


class Memory:
    """Every buffer a call may touch: the inputs' and out='s, snapshot."""

    def __init__(self):
        self.inputs, self.outs = [], []
        self.arenas = {}  # input name: (its zone, the input, its values)

    @staticmethod
    def snapshot(owners):
        return [owner.tobytes() if isinstance(owner, np.ndarray) else repr(owner) for owner in owners]


@st.composite
def operand(draw, name, shape, memory):
    """(what the caller passes, the layout drawn)."""
    dtype = draw(st.sampled_from(DTYPES))
    # Every element drawn on its own (no fill value), so that a point read
    # from the wrong place shows.
    values = draw(hnp.arrays(dtype, shape, elements=elements(dtype), fill=st.nothing()))
    layouts = ["C", "list", "misaligned", "memoryview", "arena", "arena"]
    if values.ndim >= 1:
        layouts += ["strided", "reversed"]
    if values.ndim >= 2:
        layouts.append("F")
    if values.ndim == 0:
        layouts.append("number")
    layout = draw(st.sampled_from(layouts))
    if layout == "number":
        owner = passed = values.item() if dtype.kind in "iu" else float(values)
    elif layout == "list":
        owner = passed = values.astype(np.float64).tolist() if dtype == np.longdouble else values.tolist()
    elif layout == "misaligned":
        passed, owner = misaligned_array(dtype, shape)
        passed[...] = values
        memory.inputs.append(owner)
        return passed, layout
    elif layout == "arena":
        # At the start of a zone large enough for any out= to lie over it.
        owner = np.zeros(ARENA, np.uint8)
        passed = np.frombuffer(owner.data, dtype, values.size).reshape(shape)
        passed[...] = values
        memory.inputs.append(owner)
        memory.arenas[name] = (owner, passed, values)
        return passed, layout
    elif layout == "strided":
        owner = np.zeros((*shape[:-1], 2 * shape[-1]), dtype)
        passed = owner[..., ::2]
        passed[...] = values
        memory.inputs.append(owner)
        return passed, layout
    elif layout == "reversed":
        owner = np.ascontiguousarray(values[::-1])
        passed = owner[::-1]
    elif layout == "F":
        owner = passed = np.asfortranarray(values)
    elif layout == "memoryview" and dtype.isnative and dtype != np.float16:
        owner = np.ascontiguousarray(values)
        passed = memoryview(owner)
    else:
        owner = passed = np.ascontiguousarray(values)
    memory.inputs.append(owner)
    return passed, layout


def logical(passed):
    """The float64 values evaluate() must see for one input."""
    return np.asarray(passed).astype(np.float64)


def broadcast_shape(rho, T):
    try:
        return np.broadcast_shapes(np.shape(logical(rho)), np.shape(logical(T)))
    except ValueError:
        return None


@st.composite
def outputs(draw, shape, memory):
    """(out, what it requires: "succeed", "refuse" or "either")."""
    if shape is None:
        shape = draw(hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3))
    size = int(np.prod(shape))
    modes = ["none", "fresh", "misaligned", "strided", "wrong shape", "outs overlap"]
    if draw(st.booleans()):
        modes = [f"over {name}" for name in memory.arenas] or modes
    mode = draw(st.sampled_from(modes))
    if mode == "none":
        return None, "succeed"
    fresh = [np.full(shape, SENTINEL) for _ in range(3)]
    index = draw(st.integers(0, 2))
    verdict = "succeed"
    if mode == "misaligned":
        fresh[index], owner = misaligned_array(np.dtype(np.float64), shape)
        fresh[index][...] = SENTINEL
        memory.outs.append(owner)
        verdict = "refuse" if size else "either"
    elif mode == "strided" and len(shape) >= 1:
        owner = np.full((*shape[:-1], 2 * shape[-1]), SENTINEL)
        fresh[index] = owner[..., ::2]
        memory.outs.append(owner)
        verdict = "either"
    elif mode == "wrong shape":
        verdict = "refuse"
        wider = [axis for axis, extent in enumerate(shape) if extent != 1]
        if wider and draw(st.booleans()):
            axis = draw(st.sampled_from(wider))
            fresh[index] = np.full((*shape[:axis], shape[axis] + 1, *shape[axis + 1 :]), SENTINEL)
        elif len(shape) >= 1:
            fresh[index] = np.full(shape[1:], SENTINEL)  # one axis fewer
        else:
            verdict = "succeed"
    elif mode == "outs overlap" and size:
        other = draw(st.sampled_from([i for i in range(3) if i != index]))
        fresh[index] = fresh[other]
        verdict = "refuse"
    elif mode.startswith("over "):
        # out[index] from the first byte of an input's zone on.
        name = mode.removeprefix("over ")
        zone, passed, values = memory.arenas[name]
        fresh[index] = np.frombuffer(zone.data, np.float64, size).reshape(shape)
        fresh[index][...] = SENTINEL
        passed[...] = values  # the input as the caller made it, over part of out
        verdict = "refuse" if size and values.size else "either"
    memory.outs.extend(o for o in fresh if o.base is None)
    return tuple(fresh), verdict


@st.composite
def calls(draw):
    memory = Memory()
    if draw(st.integers(0, 4)):
        shapes = draw(
            hnp.mutually_broadcastable_shapes(num_shapes=2, min_dims=0, max_dims=4, max_side=3)
        ).input_shapes
    else:
        shape = hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=3)
        shapes = (draw(shape), draw(shape))
    rho, rho_layout = draw(operand("rho", shapes[0], memory))
    T, T_layout = draw(operand("T", shapes[1], memory))
    shape = broadcast_shape(rho, T)
    out, verdict = draw(outputs(shape, memory))
    if shape is None:
        verdict = "refuse"
    numbers = not isinstance(rho, (np.ndarray, memoryview, list)) and not isinstance(
        T, (np.ndarray, memoryview, list)
    )
    if numbers and out is not None:
        verdict = "either"  # out= for two numbers
    return draw(st.sampled_from(OPACITIES)), rho, T, out, verdict, memory


def per_point(obj, rho, T, shape):
    """(kappa, dlnk/dlnrho, dlnk/dlnT) by one scalar call per entry and point."""
    rho = np.broadcast_to(logical(rho), shape)
    T = np.broadcast_to(logical(T), shape)
    results = np.empty((3, *shape))
    for index in np.ndindex(*shape):
        r, t = float(rho[index]), float(T[index])
        log_T, log_rho = libm_log(t), libm_log(r)
        results[(0, *index)] = evaluator.opacity(obj, r, t)
        results[(1, *index)] = evaluator.dlogkappa_dlogrho(obj, log_T, log_rho)
        results[(2, *index)] = evaluator.dlogkappa_dlogT(obj, log_T, log_rho)
    return results


def same_bits(got, want):
    """Every bit, a NaN's sign and payload too: the per-point calls' bits."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    return got.shape == want.shape and bool(np.all(got.view(np.uint64) == want.view(np.uint64)))


@fuzz
@given(calls())
def test_evaluate_is_per_point_calls_or_a_refusal_that_writes_nothing(call):
    obj, rho, T, out, verdict, memory = call
    inputs_before = memory.snapshot(memory.inputs)
    outs_before = memory.snapshot(memory.outs)
    try:
        results = evaluator.evaluate(obj, rho, T, out=out)
    except (TypeError, ValueError, BufferError) as refusal:
        assert verdict != "succeed", f"refused: {refusal!r}"
        assert memory.snapshot(memory.outs) == outs_before, "out= written before a refusal"
        assert memory.snapshot(memory.inputs) == inputs_before, "an input written before a refusal"
        outcomes["refusals"] += 1
        return
    assert verdict != "refuse", "accepted"
    assert memory.snapshot(memory.inputs) == inputs_before, "an input modified"
    shape = broadcast_shape(rho, T)
    expected = per_point(obj, rho, T, shape)
    assert len(results) == 3
    for index, (got, want) in enumerate(zip(results, expected)):
        if out is not None:
            assert got is out[index]
        elif shape == () and isinstance(got, float):
            pass  # two numbers give floats
        else:
            assert isinstance(got, np.ndarray) and got.dtype == np.float64
        assert same_bits(got, want), (index, got, want)
    outcomes["results"] += 1


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_every_accepted_dtype_is_evaluated_at_its_float64_values(dtype):
    values = np.array([[1, 2, 100], [3, 50, 120]], dtype)
    got = evaluator.evaluate(OPACITIES[0], values, values[::-1])
    want = per_point(OPACITIES[0], values, values[::-1], values.shape)
    assert all(same_bits(g, w) for g, w in zip(got, want, strict=True))


def test_the_campaign_tried_both_outcomes():
    """Runs after the fuzz: both answers were met, so neither was skipped."""
    record_figures("array_fuzz", {"examples": EXAMPLES, **outcomes})
    assert outcomes["results"] > 0 and outcomes["refusals"] > 0
