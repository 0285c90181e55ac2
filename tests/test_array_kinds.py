"""Results come back as the array kind that went in, labelled where that kind
can carry labels: DataArrays named and with units, Series on their index,
ndarray subclasses as NumPy's own ufuncs return them; long doubles are
rounded to doubles by one rule on every path."""

import numpy as np
import pytest
from law_oracle import bit_list as bits
from loading_support import SANITIZED

from sorvanith.radiation.opacity import evaluator
from sorvanith.radiation.opacity.grey_opacity.rosseland import KramersBFESOpacity, PowerLawESOpacity

SUN = KramersBFESOpacity(0.7, 0.02)
RHO = np.geomspace(1e-9, 1e-3, 4)
LOG_RHO, LOG_T = np.log(RHO), np.log(1e6)

# method: (call on one array kind, the names of its results, their units)
LABELLED = {
    "opacity": (lambda law, rho: law.opacity(rho, 1e6), ["kappa"], ["cm2 g-1"]),
    "log_opacity": (lambda law, rho: law.log_opacity(log_rho=np.log(rho), log_T=LOG_T), ["log_kappa"], ["1"]),
    "dlogkappa_dlogrho": (lambda law, rho: law.dlogkappa_dlogrho(log_rho=np.log(rho), log_T=LOG_T), ["dlnkappa_dlnrho"], ["1"]),
    "dlogkappa_dlogT": (lambda law, rho: law.dlogkappa_dlogT(log_rho=np.log(rho), log_T=LOG_T), ["dlnkappa_dlnT"], ["1"]),
    "evaluate": (lambda law, rho: law.evaluate(rho, 1e6), ["kappa", "dlnkappa_dlnrho", "dlnkappa_dlnT"], ["cm2 g-1", "1", "1"]),
}  # fmt: skip


def as_tuple(results):
    return results if isinstance(results, tuple) else (results,)


@pytest.mark.parametrize("method", LABELLED)
def test_data_array_results_are_named_and_carry_units_and_a_long_name(method):
    xr = pytest.importorskip("xarray")
    call, names, units = LABELLED[method]
    rho = xr.DataArray(RHO, dims="rho", coords={"rho": RHO}, attrs={"units": "g cm-3", "note": "input"})
    results = as_tuple(call(SUN, rho))
    plain = as_tuple(call(SUN, RHO))
    for result, name, unit, want in zip(results, names, units, plain, strict=True):
        assert result.name == name and result.attrs["units"] == unit and result.attrs["long_name"]
        assert "note" not in result.attrs and bits(result.values) == bits(want)
    # What .plot() labels its axis or colour bar with.
    from xarray.plot.utils import label_from_attrs

    assert " ".join(label_from_attrs(results[0]).split()) == f"{results[0].attrs['long_name']} [{units[0]}]"


@pytest.mark.parametrize("method", LABELLED)
def test_a_series_comes_back_as_a_series_on_its_index(method):
    pandas = pytest.importorskip("pandas")
    call, names, _ = LABELLED[method]
    rho = pandas.Series(RHO, index=list("abcd"), name="rho")
    results = as_tuple(call(SUN, rho))
    for result, name, want in zip(results, names, as_tuple(call(SUN, RHO)), strict=True):
        assert type(result) is pandas.Series and result.name == name
        assert result.index.tolist() == list("abcd") and bits(result.to_numpy()) == bits(want)


def test_series_on_different_indexes_are_refused_and_wider_results_are_arrays():
    pandas = pytest.importorskip("pandas")
    rho = pandas.Series(RHO, index=list("abcd"))
    with pytest.raises(ValueError, match="^rho and T are Series on different indexes: align them first$"):
        SUN.opacity(rho, pandas.Series(np.full(4, 1e6)))
    both = SUN.opacity(rho, pandas.Series(np.full(4, 1e6), index=list("abcd")))
    assert both.index.tolist() == list("abcd")
    grid = SUN.opacity(rho, np.array([[1e5], [1e6]]))  # broadcast past the index
    assert type(grid) is np.ndarray and grid.shape == (2, 4)
    assert SUN.holds(rho, 1e6).index.tolist() == list("abcd")


class Subclass(np.ndarray):
    pass


def ndarray_subclasses():
    kinds = {"matrix": np.matrix(RHO), "a subclass": RHO.view(Subclass)}
    try:
        from astropy.utils.masked import Masked
    except ImportError:
        return kinds
    return {**kinds, "astropy Masked": Masked(RHO, mask=[False, True, False, False])}


@pytest.mark.parametrize("kind", ndarray_subclasses())
def test_ndarray_subclasses_come_back_as_numpys_own_ufuncs_return_them(kind):
    rho = ndarray_subclasses()[kind]
    like = np.multiply(rho, 1.0)  # what NumPy gives for this kind
    outputs = [SUN.opacity(rho, 1e6)]
    if not (SANITIZED and kind == "astropy Masked"):
        # NumPy's own override dispatch leaks 240 bytes per call of a ufunc
        # with two or more outputs (np.frompyfunc(f, 4, 2) does the same), which
        # the sanitizer run would count against us.
        outputs += SUN.evaluate(rho, 1e6)
    for results in outputs:
        assert type(results) is type(like) and results.shape == like.shape
    kappa = SUN.opacity(rho, 1e6)
    assert bits(np.asarray(getattr(kappa, "unmasked", kappa)).ravel()) == bits(SUN.opacity(RHO, 1e6))
    if kind == "astropy Masked":
        assert kappa.mask.tolist() == [False, True, False, False]


def test_long_doubles_are_rounded_to_doubles_on_every_path():
    wide = np.geomspace(np.longdouble(1e-9), np.longdouble(1e-3), 4)
    want = bits(SUN.opacity(wide.astype(np.float64), 1e6))
    paths = {"ndarray": lambda v: v, "masked": lambda v: np.ma.masked_array(v)}
    try:
        import xarray

        paths["DataArray"] = lambda v: xarray.DataArray(v, dims="rho")
    except ImportError:
        pass
    try:
        import dask.array

        paths["Dask"] = lambda v: dask.array.from_array(v, chunks=2)
    except ImportError:
        pass
    for name, make in paths.items():
        kappa = evaluator.opacity(SUN, make(wide), np.longdouble(1e6))
        kappa = getattr(kappa, "compute", lambda: kappa)()
        assert bits(np.asarray(kappa)) == want, name
    power_law = PowerLawESOpacity(1e20, 2.0, -1.0)
    assert bits(power_law.opacity(wide, 1e6)) == bits(power_law.opacity(wide.astype(np.float64), 1e6))


def test_holds_on_data_arrays_is_named_too():
    xr = pytest.importorskip("xarray")
    answer = SUN.holds(xr.DataArray(RHO, dims="rho"), xr.DataArray([1e4, 1e6], dims="T"))
    assert answer.name == "holds" and answer.attrs["long_name"] and answer.dims == ("rho", "T")
