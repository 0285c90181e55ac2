"""Units are never dropped: a DataArray's ``units`` attribute is converted (or
the call refused, naming the argument), a Quantity reaching the C layer is
refused, and out= Quantities are filled only in the unit of their results.
Each case is judged by the right value or the documented error, never a
number in the wrong unit."""

import numpy as np
import pytest
from consumer_support import C_COMPILER, EXAMPLES, build
from law_oracle import bit_list as bits

from sorvanith.radiation.opacity import _evaluator, _units, evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersBFESOpacity

u = pytest.importorskip("astropy.units")
xr = pytest.importorskip("xarray")

SUN = KramersBFESOpacity(0.7, 0.02)
# kappa at rho = 1e-9 g cm^-3 (1e-6 kg m^-3), T = 1e4 K.
KAPPA = SUN.opacity(1e-9, 1e4)


def along_r(values, units=None):
    return xr.DataArray(values, dims="r", attrs={} if units is None else {"units": units})


# --- the units attribute of a DataArray ------------------------------------------------

CONVERTED = {
    "kg m-3": (lambda: SUN.opacity(along_r([1e-6], "kg m-3"), 1e4)),
    "kg/m3 and K": (lambda: SUN.opacity(along_r([1e-6], "kg/m3"), along_r([1e4], "K"))),
    "degrees Celsius": (lambda: SUN.opacity(along_r([1e-9], "g cm-3"), along_r([1e4 - 273.15], "deg_C"))),
    "evaluate": (lambda: SUN.evaluate(along_r([1e-6], "kg m-3"), 1e4)[0]),
    "Dask-backed": (lambda: SUN.opacity(along_r([1e-6], "kg m-3").chunk(), 1e4).compute()),
}


@pytest.mark.parametrize("case", CONVERTED)
def test_a_units_attribute_is_converted(case):
    kappa = CONVERTED[case]()
    assert kappa.values[0] == pytest.approx(KAPPA, rel=1e-12)


def test_logarithms_pass_with_the_units_np_log_leaves_them():
    rho = along_r(np.geomspace(1e-12, 1e-3, 4), "g cm-3")
    want = SUN.log_opacity(log_rho=np.log(rho.values), log_T=9.2)
    for log_rho in (
        np.log(rho),
        np.log(rho).assign_attrs(units="1"),
        np.log(rho).assign_attrs(units="g/cm3"),
    ):
        assert bits(SUN.log_opacity(log_rho=log_rho, log_T=9.2).values) == bits(want)


def test_the_own_unit_keeps_the_bits_and_holds_converts_too():
    rho = np.geomspace(1e-12, 1e-3, 7)
    assert bits(SUN.opacity(along_r(rho, "g cm-3"), 1e6).values) == bits(SUN.opacity(rho, 1e6))
    # 150 g cm^-3 at the solar centre holds; read as 150 kg m^-3 misread, 1.5e5 would not.
    assert SUN.holds(along_r([150e3], "kg m-3"), 1.57e7).values.tolist() == [True]
    assert SUN.holds(along_r([1e6], "g cm-3"), 1e7).values.tolist() == [False]


REFUSED = {
    "a density in K": (lambda: SUN.opacity(along_r([1e-6], "K"), 1e4), r"^rho must be a density, not a DataArray in 'K'$"),
    "a temperature in m": (lambda: SUN.evaluate(1e-9, along_r([1e4], "m")), r"^T must be a temperature, not a DataArray in 'm'$"),
    "no unit astropy reads": (lambda: SUN.opacity(along_r([1e-6], "furlongs"), 1e4), r"^rho is a DataArray in 'furlongs', which astropy does not read as a unit$"),
    "units not a string": (lambda: SUN.opacity(along_r([1e-6], 3), 1e4), r"^rho must give its units in attrs as a string, not int$"),
    "a logarithm in another unit": (lambda: SUN.log_opacity(log_rho=along_r([-13.1], "kg m-3"), log_T=9.2), r"^log_rho must be the natural logarithm of a density in g / cm3, not a DataArray in 'kg m-3'$"),
    "a logarithm in a wrong kind": (lambda: SUN.dlogkappa_dlogT(log_rho=-20.0, log_T=along_r([9.2], "g cm-3")), r"^log_T must be the natural logarithm of a temperature in K, not a DataArray in 'g cm-3'$"),
    "holds, a density in K": (lambda: SUN.holds(along_r([1e-6], "K"), 1e4), r"^rho must be a density, not a DataArray in 'K'$"),
}  # fmt: skip


@pytest.mark.parametrize("case", REFUSED)
def test_a_units_attribute_that_cannot_be_converted_is_refused_naming_the_argument(case):
    call, message = REFUSED[case]
    with pytest.raises(TypeError, match=message):
        call()


def test_without_astropy_only_the_laws_own_units_pass(monkeypatch):
    monkeypatch.setattr(_units, "_astropy_units", lambda: None)
    assert SUN.opacity(along_r([1e-9], "g cm-3"), along_r([1e4], "K")).values[0] == KAPPA
    assert SUN.log_opacity(log_rho=along_r([-20.0], "1"), log_T=along_r([9.2], "K")).shape == (1,)
    message = (
        r"^rho is a DataArray in 'kg m-3': converting it to g / cm3 needs astropy, which is not installed$"
    )
    with pytest.raises(TypeError, match=message):
        SUN.opacity(along_r([1e-6], "kg m-3"), 1e4)


# --- tables of named columns -----------------------------------------------------------


def test_a_dataset_or_a_data_frame_is_refused_not_evaluated_column_by_column():
    pandas = pytest.importorskip("pandas")
    table = xr.Dataset({"rho": ("r", [1e-9]), "T": ("r", [1e4])})
    frame = pandas.DataFrame({"rho": [1e-9], "T": [1e4]})
    dataset = r"^rho must be a number, an array or a DataArray, not an xarray Dataset: pass its variables"
    data_frame = r"^T must be a number, an array or a Series, not a pandas DataFrame: pass its columns"
    for call, message in [
        (lambda: SUN.opacity(table, 1e4), dataset),
        (lambda: SUN.evaluate(table, table["T"]), dataset),
        (lambda: evaluator.log_opacity(SUN, 9.2, table), dataset.replace("rho", "log_rho")),
        (lambda: SUN.holds(table, 1e4), dataset),
        (lambda: SUN.opacity(1e-9, frame), data_frame),
        (lambda: SUN.holds(1e-9, frame), data_frame),
    ]:
        with pytest.raises(TypeError, match=message):
            call()
    # Its variables, passed by name, are what it holds.
    assert SUN.opacity(table["rho"], table["T"]).values[0] == KAPPA


# --- Quantities and the C layer --------------------------------------------------------


def test_the_c_layer_refuses_a_quantity_rather_than_read_its_buffer_raw():
    rho = np.array([1e-6]) * u.kg / u.m**3
    with pytest.raises(
        TypeError,
        match="^rho must be a buffer of C doubles without a unit, not astropy.units.quantity.Quantity$",
    ):
        _evaluator.evaluate(SUN, rho, 1e4)
    with pytest.raises(TypeError, match=r"^out\[0\] must be a buffer of C doubles without a unit"):
        _evaluator.evaluate(
            SUN, np.array([1e-9]), 1e4, out=(np.empty(1) * u.m**2 / u.kg, np.empty(1), np.empty(1))
        )
    # The public evaluator converts: the right value.
    assert evaluator.evaluate(SUN, rho, 1e4)[0].to_value(u.cm**2 / u.g)[0] == pytest.approx(KAPPA, rel=1e-12)


def test_the_optical_depth_example_refuses_quantities(tmp_path):
    solver = build("optical_depth", EXAMPLES / "optical_depth" / "optical_depth.c", C_COMPILER, tmp_path)
    r = np.linspace(7e10, 1.05e11, 8)
    rho, T = np.full(8, 1e-6) * u.kg / u.m**3, np.full(8, 1e4)
    with pytest.raises(
        TypeError, match="^rho must be a buffer of doubles in cgs units, not astropy.units.quantity.Quantity"
    ):
        solver.optical_depth(SUN, r, rho, T)
    # In cgs, as the example takes them: the numbers a conversion gives.
    tau = solver.optical_depth(SUN, r, rho.to_value(u.g / u.cm**3), T)
    assert tau[0] == pytest.approx(float(np.trapezoid(np.full(8, KAPPA * 1e-9), r)), rel=1e-12)


# --- out= Quantities -------------------------------------------------------------------


def test_an_out_quantity_in_the_results_unit_is_filled_and_returned_as_it_is():
    rho = np.array([1e-6, 1e-3]) * u.kg / u.m**3
    out = np.zeros(2) * u.cm**2 / u.g
    kappa = SUN.opacity(rho, 1e4 * u.K, out=out)
    assert kappa is out and out.unit == u.cm**2 / u.g
    assert bits(out.value) == bits(SUN.opacity(np.array([1e-9, 1e-6]), 1e4))
    outs = (np.zeros(2) * u.cm**2 / u.g, np.zeros(2) * u.dimensionless_unscaled, np.zeros(2))
    results = SUN.evaluate(np.array([1e-9, 1e-6]), 1e4, out=outs)
    assert all(r is o for r, o in zip(results, outs))
    assert bits(np.concatenate([np.asarray(o) for o in outs])) == bits(
        np.concatenate(SUN.evaluate(np.array([1e-9, 1e-6]), 1e4))
    )


OUT_REFUSED = {
    "kappa in m2 / kg": (lambda out: SUN.opacity(np.array([1e-9]), 1e4, out=out), u.m**2 / u.kg, r"^out must be a Quantity in cm2 / g, the unit of its results, not in m2 / kg$"),
    "kappa in m2 / kg, Quantity inputs": (lambda out: SUN.opacity(np.array([1e-9]) * u.g / u.cm**3, 1e4 * u.K, out=out), u.m**2 / u.kg, r"^out must be a Quantity in cm2 / g"),
    "a derivative in percent": (lambda out: SUN.evaluate(np.array([1e-9]), 1e4, out=(np.zeros(1), out, np.zeros(1))), u.percent, r"^out\[1\] must be a Quantity in dimensionless, the unit of its results, not in %$"),
    "a logarithm in K": (lambda out: SUN.log_opacity(log_rho=np.array([-20.0]), log_T=9.2, out=out), u.K, r"^out must be a Quantity in dimensionless"),
}  # fmt: skip


@pytest.mark.parametrize("case", OUT_REFUSED)
def test_an_out_quantity_in_another_unit_is_refused_and_left_as_it_was(case):
    call, unit, message = OUT_REFUSED[case]
    out = np.full(1, 7.0) * unit
    with pytest.raises(TypeError, match=message):
        call(out)
    assert out.value.tolist() == [7.0] and out.unit == unit


class DensityWithUnits:
    """A duck array that carries its unit, as pint's Quantity does inside a
    DataArray (pint-xarray); its __array__ strips the unit."""

    units = "kg / m3"

    def __init__(self, values):
        self.values = np.asarray(values, float)

    ndim = property(lambda self: self.values.ndim)
    shape = property(lambda self: self.values.shape)
    dtype = property(lambda self: self.values.dtype)

    def __array__(self, dtype=None, copy=None):
        return self.values

    def __array_ufunc__(self, ufunc, method, *inputs, **options):
        return NotImplemented

    def __array_function__(self, function, types, args, kwargs):
        return NotImplemented

    def __getitem__(self, key):
        return DensityWithUnits(self.values[key])


def test_a_data_array_whose_data_carries_another_librarys_unit_is_refused():
    rho = xr.DataArray(DensityWithUnits([1e-6]), dims="r")
    assert type(rho.data) is DensityWithUnits
    with pytest.raises(
        TypeError, match="^rho must be an astropy Quantity, not a DensityWithUnits with unit kg / m3$"
    ):
        SUN.opacity(rho, 1e4)
