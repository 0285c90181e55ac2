// The tabulated law's kernel for the evaluator's bulk call: its own, since a
// table is not a sum with scattering, bound to an object by `bind` (the
// package's list of laws takes it, package_laws.h).  A block of points is
// computed with the interpolant's own two steps, locate and cell_values, the
// functions the four operations call, so that every output has the bits of
// the per-point call.
//
// Per point: ln rho and ln T (as _opacity takes them: ln rho, then ln T),
// then the cell, then its polynomial, with the derivatives only when one is
// asked for (the value's expressions are the same either way), then exp for
// kappa.  Each step is taken over the block before the next.
// The answer is the bulk kernel's outside bits: input_outside_bit when an
// input lay outside the domain of rho and T (or of their logarithms), as the
// other laws answer, and no_value_bit where the table has no value (beyond
// its edges, in a cell with a blank corner), so that the NumPy layer reports
// such points as invalid values; they are NaN, as the entries give them.
#pragma once

#include <Python.h>

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "radiation/opacity/bulk/bulk_kernel.h"
#include "radiation/opacity/grey_opacity/rosseland/tabulated/tabulated_object.h"

namespace sorvanith::tabulated {

struct bulk_kernel_law {
    // Points [first, first + count) of `points` for one set of outputs;
    // blocks of points, as the bulk kernel takes them, so that the libm
    // calls of different points overlap.
    template <bool logarithmic, unsigned outputs, Py_ssize_t count>
    static unsigned block(const tabulated_grid &grid, const sorvanith_opacity_points &points,
                          Py_ssize_t first) noexcept {
        using namespace sorvanith::bulk;
        constexpr bool derivatives = (outputs & (dlnk_dlnrho_bit | dlnk_dlnT_bit)) != 0;
        double log_rho[count];
        double log_T[count];
        unsigned outside = 0;
        for (Py_ssize_t j = 0; j < count; ++j) {
            log_rho[j] = load_double(points.rho, points.rho_stride, first + j);
            log_T[j] = load_double(points.T, points.T_stride, first + j);
            outside |=
                outside_domain<logarithmic>(log_rho[j]) | outside_domain<logarithmic>(log_T[j]);
        }
        if constexpr (!logarithmic) {
            for (Py_ssize_t j = 0; j < count; ++j) {
                log_rho[j] = std::log(log_rho[j]);
                log_T[j] = std::log(log_T[j]);
            }
        }
        located_point at[count];
        for (Py_ssize_t j = 0; j < count; ++j) {
            at[j] = locate(grid, log_T[j], log_rho[j]);
        }
        point_values values[count];
        for (Py_ssize_t j = 0; j < count; ++j) {
            values[j] = cell_values<derivatives>(at[j]);
        }
        for (Py_ssize_t j = 0; j < count; ++j) {
            const double log_kappa = log_opacity_of(values[j]);
            // NaN for valid inputs only where the table has no value.
            outside |= static_cast<unsigned>(std::isnan(log_kappa)) * no_value_bit;
            if constexpr ((outputs & kappa_bit) != 0) {
                store_double(points.kappa, points.kappa_stride, first + j, std::exp(log_kappa));
            }
            if constexpr ((outputs & log_kappa_bit) != 0) {
                store_double(points.log_kappa, points.log_kappa_stride, first + j, log_kappa);
            }
            if constexpr ((outputs & dlnk_dlnrho_bit) != 0) {
                store_double(points.dlnk_dlnrho, points.dlnk_dlnrho_stride, first + j,
                             dlogkappa_dlogrho_of(values[j]));
            }
            if constexpr ((outputs & dlnk_dlnT_bit) != 0) {
                store_double(points.dlnk_dlnT, points.dlnk_dlnT_stride, first + j,
                             dlogkappa_dlogT_of(values[j]));
            }
        }
        return outside;
    }

    // Points [begin, end): whole blocks, then the rest one point at a time.
    template <bool logarithmic, unsigned outputs>
    static unsigned range(const void *law, const sorvanith_opacity_points &points, Py_ssize_t begin,
                          Py_ssize_t end) noexcept {
        const tabulated_grid &grid = *static_cast<const tabulated_parameters *>(law)->grid;
        unsigned outside = 0;
        Py_ssize_t first = begin;
        for (; first + bulk::block_points <= end; first += bulk::block_points) {
            outside |= block<logarithmic, outputs, bulk::block_points>(grid, points, first);
        }
        for (; first < end; ++first) {
            outside |= block<logarithmic, outputs, 1>(grid, points, first);
        }
        return outside;
    }

    template <bool logarithmic, unsigned... outputs>
    static constexpr auto ranges(std::integer_sequence<unsigned, outputs...>) noexcept {
        return std::array<bulk::bound_kernel::range_function, sizeof...(outputs)>{
            range<logarithmic, outputs>...};
    }

    // The kernel for `object` (a C_TabulatedOpacity) and the outputs `points`
    // asks for: the record's grid, which the call's strong reference to the
    // object keeps alive.
    static bulk::bound_kernel bind(PyObject *object,
                                   const sorvanith_opacity_points &points) noexcept {
        static constexpr auto every_output =
            std::make_integer_sequence<unsigned, bulk::output_combinations>{};
        static constexpr auto linear = ranges<false>(every_output);
        static constexpr auto logarithmic = ranges<true>(every_output);
        static_assert(sizeof(tabulated_parameters) <= sizeof(bulk::bound_kernel::law));
        bulk::bound_kernel kernel;
        const tabulated_parameters law = parameters_of(object);
        std::memcpy(kernel.law, &law, sizeof law);
        kernel.run = (points.logarithmic != 0 ? logarithmic : linear)[bulk::outputs_asked(points)];
        return kernel;
    }
};

}  // namespace sorvanith::tabulated
