"""Buffers a hostile caller hands to evaluate(): misaligned ones, exporters whose
byte length disagrees with their shape, outputs that overlap an input the
NumPy layer converts, outputs with fewer axes than the inputs.

Each is refused with a clear error before anything is written: every output
and every input holds afterwards exactly the bytes it held before.  Both
layers are tried, the C layer itself and the public evaluate() in front of it.
"""

import pytest

from sorvanith.radiation.opacity import _evaluator, evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland._kramers_es import C_KramersESOpacity

np = pytest.importorskip("numpy")
LyingBuffer = pytest.importorskip("_sorvanith_testing._lying_buffer").LyingBuffer

OBJ = C_KramersESOpacity(4.34e25 * 0.02 * 1.7)
SENTINEL = 7.0


def misaligned(n, kind="array"):
    """n float64 starting one byte past an 8-byte boundary, filled with SENTINEL."""
    storage = bytearray(8 * n + 16)
    base = np.frombuffer(storage, np.uint8).ctypes.data
    offset = (1 - base) % 8
    array = np.frombuffer(storage, np.float64, n, offset)
    view = memoryview(storage)[offset : offset + 8 * n].cast("d")
    view[:] = memoryview(np.full(n, SENTINEL).tobytes()).cast("d")
    return array if kind == "array" else view


def full(shape, value=SENTINEL):
    return np.full(shape, value)


def lying(items, shape):
    """An exporter of `items` doubles that claims the given shape."""
    return LyingBuffer(items, shape)


def snapshot(value):
    if isinstance(value, LyingBuffer):
        return value.values()  # its export would be read past its end
    if isinstance(value, (np.ndarray, memoryview)):
        return value.tobytes()
    return repr(value)


def geometric(n, dtype=np.float64):
    return np.geomspace(1e-9, 1e2, n).astype(dtype)


def float32_inside(doubles):
    """The first len(doubles) float32 of a float64 array's own memory."""
    view = doubles.view(np.float32)[: doubles.size]
    view[:] = geometric(doubles.size, np.float32)
    return view


def fewer_axes_case(out_shape, function=evaluator.evaluate):
    """Inputs of shape (3, 4), out=(...) of `out_shape`, each the front of a
    larger zone of SENTINELs, so that a write past an out's end shows."""
    zones = [full(24) for _ in range(3)]
    size = int(np.prod(out_shape))
    outs = tuple(zone[:size].reshape(out_shape) for zone in zones)
    return (function, (OBJ, full((3, 4), 1e-9), full((3, 4), 1e4)), outs, zones)


def issue_overlap():
    t = geometric(10)
    return (evaluator.evaluate, (OBJ, t[::2], 2.5e5), (full(5), full(5), t[:5]), [t])


def float32_overlap():
    doubles = full(10)
    rho = float32_inside(doubles)
    return (evaluator.evaluate, (OBJ, rho, 1e4), (doubles, full(10), full(10)), [doubles])


def broadcast_overlap():
    """rho of one value, broadcast by a copy; out[2] covers it."""
    zone = full(6)
    zone[0] = 1e-9
    return (
        evaluator.evaluate,
        (OBJ, zone[:1], full((3, 2), 1e4)),
        (full((3, 2)), full((3, 2)), zone.reshape(3, 2)),
        [zone],
    )


def c_layer(rho, T, out):
    return (_evaluator.evaluate, (OBJ, rho, T), out, [])


# name: (builder of (function, args, out, other buffers to watch), error, message)
CASES = {
    "C: misaligned rho": (lambda: c_layer(misaligned(4, "view"), full(4, 1e4), (full(4), full(4), full(4))), ValueError, r"^rho must be aligned to 8 bytes"),
    "C: misaligned T array": (lambda: c_layer(full(4, 1e-9), misaligned(4), (full(4), full(4), full(4))), ValueError, r"^T must be aligned to 8 bytes"),
    "C: misaligned out[1]": (lambda: c_layer(full(4, 1e-9), 1e4, (full(4), misaligned(4, "view"), full(4))), ValueError, r"^out\[1\] must be aligned to 8 bytes"),
    "C: rho shorter than its shape": (lambda: c_layer(lying(2, (4,)), full(4, 1e4), (full(4), full(4), full(4))), BufferError, r"^rho exports 16 bytes, which is not the size its shape"),
    "C: rho longer than its shape": (lambda: c_layer(lying(8, (4,)), full(4, 1e4), (full(4), full(4), full(4))), BufferError, r"^rho exports 64 bytes"),
    "C: T of two axes, short": (lambda: c_layer(full((2, 4), 1e-9), lying(3, (2, 4)), (full((2, 4)), full((2, 4)), full((2, 4)))), BufferError, r"^T exports 24 bytes"),
    "C: out[2] shorter than its shape": (lambda: c_layer(full(4, 1e-9), full(4, 1e4), (full(4), full(4), lying(2, (4,)))), BufferError, r"^out\[2\] exports 16 bytes"),
    "C: out[0] 0-d but longer": (lambda: c_layer(full((), 1e-9), 1e4, (lying(4, ()), full(()), full(()))), BufferError, r"^out\[0\] exports 32 bytes"),
    "NumPy: misaligned out[0]": (lambda: (evaluator.evaluate, (OBJ, 1e-9, full(4, 1e4)), (misaligned(4), full(4), full(4)), []), ValueError, r"^out\[0\] must be aligned to 8 bytes"),
    "NumPy: misaligned out[2] view": (lambda: (evaluator.evaluate, (OBJ, [1e-9] * 4, 1e4), (full(4), full(4), misaligned(4, "view")), []), ValueError, r"^out\[2\] must be aligned to 8 bytes"),
    "NumPy: rho shorter than its shape": (lambda: (evaluator.evaluate, (OBJ, lying(2, (4,)), 1e4), (full(4), full(4), full(4)), []), BufferError, r"^rho exports 16 bytes"),
    "NumPy: T longer than its shape": (lambda: (evaluator.evaluate, (OBJ, 1e-9, lying(5, (2, 2))), (full((2, 2)), full((2, 2)), full((2, 2))), []), BufferError, r"^T exports 40 bytes"),
    "NumPy: out[1] shorter than its shape": (lambda: (evaluator.evaluate, (OBJ, 1e-9, full(4, 1e4)), (full(4), lying(3, (4,)), full(4)), []), BufferError, r"^out\[1\] exports 24 bytes"),
    "NumPy: out over a strided input": (issue_overlap, ValueError, r"^out\[2\] overlaps rho$"),
    "NumPy: out over a float32 input": (float32_overlap, ValueError, r"^out\[0\] overlaps rho$"),
    "NumPy: out over an int input": (lambda: (lambda t: (evaluator.evaluate, (OBJ, 1e-9, t), (full(4), t.view(np.float64), full(4)), [t]))(np.arange(1, 5, dtype=np.int64)), ValueError, r"^out\[1\] overlaps T$"),
    "NumPy: out over a broadcast input": (broadcast_overlap, ValueError, r"^out\[2\] overlaps rho$"),
    "NumPy: out of fewer axes (1 of 2)": (lambda: fewer_axes_case((3,)), ValueError, r"^out\[0\] has shape \(3,\), but the inputs have shape \(3, 4\)"),
    "NumPy: out of fewer axes (0 of 2)": (lambda: fewer_axes_case(()), ValueError, r"^out\[0\] has shape \(\), but the inputs have shape \(3, 4\)"),
    "C: out of fewer axes": (lambda: fewer_axes_case((3,), _evaluator.evaluate), ValueError, r"^out\[0\] has shape \(3,\), but the inputs have shape \(3, 4\)"),
}  # fmt: skip


@pytest.mark.parametrize("case", CASES)
def test_a_bad_buffer_is_refused_before_anything_is_written(case):
    build, error, message = CASES[case]
    function, args, out, watched = build()
    buffers = [*args[1:], *out, *watched]
    before = [snapshot(b) for b in buffers]
    with pytest.raises(error, match=message):
        function(*args, out=out)
    assert [snapshot(b) for b in buffers] == before


@pytest.mark.parametrize("kind", ["array", "view"])
def test_the_numpy_layer_reads_misaligned_inputs_through_a_copy(kind):
    rho = misaligned(6, kind)
    rho[:] = memoryview(geometric(6).tobytes()).cast("d") if kind == "view" else geometric(6)
    expected = evaluator.evaluate(OBJ, geometric(6), 1e4)
    results = evaluator.evaluate(OBJ, rho, 1e4)
    assert [r.tobytes() for r in results] == [e.tobytes() for e in expected]


def test_an_empty_misaligned_buffer_is_nothing_to_misread():
    empty = misaligned(0, "view")
    results = _evaluator.evaluate(OBJ, empty, 1e4)
    assert [len(r) for r in results] == [0, 0, 0]
