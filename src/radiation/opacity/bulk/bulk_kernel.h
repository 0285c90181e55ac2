// The bulk kernel: a law's arithmetic over a range of points, computing only
// the outputs asked for, with the operations' own expressions in their own
// order, so that every output has the bits of the per-point call.
//
// Per point, with the inputs (rho, T):
//   ln rho = log(rho), ln T = log(T)          (as _opacity takes them)
//   ln kappa_v = the law's variable term      (as all four operations do)
//   ln kappa = the law's log-sum-exp          (_log_opacity)
//   kappa = exp(ln kappa)                     (_opacity)
//   w = exp(ln kappa_v - ln kappa)            (both derivatives)
// Six libm calls where per-point calls of the three outputs make thirteen.
#pragma once

#include <Python.h>

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "radiation/opacity/sorvanith_opacity.h"

namespace sorvanith::bulk {

// Output bits of a request: which of the four are asked for.
enum output_bit : unsigned {
    kappa_bit = 1u,
    log_kappa_bit = 2u,
    dlnk_dlnrho_bit = 4u,
    dlnk_dlnT_bit = 8u,
};
inline constexpr unsigned output_combinations = 16;

inline unsigned outputs_asked(const sorvanith_opacity_points &points) noexcept {
    return (points.kappa != nullptr ? kappa_bit : 0u) |
           (points.log_kappa != nullptr ? log_kappa_bit : 0u) |
           (points.dlnk_dlnrho != nullptr ? dlnk_dlnrho_bit : 0u) |
           (points.dlnk_dlnT != nullptr ? dlnk_dlnT_bit : 0u);
}

// Strided doubles may be unaligned (NumPy allows it): read and write them
// through memcpy, which compiles to a plain load or store.
inline double load_double(const char *base, Py_ssize_t stride, Py_ssize_t index) noexcept {
    double value;
    std::memcpy(&value, base + index * stride, sizeof value);
    return value;
}

inline void store_double(char *base, Py_ssize_t stride, Py_ssize_t index, double value) noexcept {
    std::memcpy(base + index * stride, &value, sizeof value);
}

// Points [begin, end) of `points` for one law and one set of outputs.  `Law`
// is a law's arithmetic (kramers_arithmetic.h): its parameters, variable
// term, log-sum-exp, weight and derivatives.
template <class Law, bool logarithmic, unsigned outputs>
void evaluate_range(const typename Law::parameters &law, const sorvanith_opacity_points &points,
                    Py_ssize_t begin, Py_ssize_t end) noexcept {
    for (Py_ssize_t i = begin; i < end; ++i) {
        const double first = load_double(points.rho, points.rho_stride, i);
        const double second = load_double(points.T, points.T_stride, i);
        double log_rho = first;
        double log_T = second;
        if constexpr (!logarithmic) {
            log_rho = std::log(first);
            log_T = std::log(second);
        }
        const double log_term = Law::log_variable_term(law, log_T, log_rho);
        const double log_kappa = Law::log_opacity(law, log_term);
        if constexpr ((outputs & kappa_bit) != 0) {
            store_double(points.kappa, points.kappa_stride, i, std::exp(log_kappa));
        }
        if constexpr ((outputs & log_kappa_bit) != 0) {
            store_double(points.log_kappa, points.log_kappa_stride, i, log_kappa);
        }
        if constexpr ((outputs & (dlnk_dlnrho_bit | dlnk_dlnT_bit)) != 0) {
            const double w = Law::weight(log_term, log_kappa);
            if constexpr ((outputs & dlnk_dlnrho_bit) != 0) {
                store_double(points.dlnk_dlnrho, points.dlnk_dlnrho_stride, i,
                             Law::dlogkappa_dlogrho(law, w));
            }
            if constexpr ((outputs & dlnk_dlnT_bit) != 0) {
                store_double(points.dlnk_dlnT, points.dlnk_dlnT_stride, i,
                             Law::dlogkappa_dlogT(law, w));
            }
        }
    }
}

// A kernel bound to one object: the law's parameters read from its record
// and the range function for the request's inputs and outputs.
struct bound_kernel {
    using range_function = void (*)(const void *law, const sorvanith_opacity_points &points,
                                    Py_ssize_t begin, Py_ssize_t end);
    range_function run = nullptr;
    alignas(double) unsigned char law[64];  // the law's parameters

    void operator()(const sorvanith_opacity_points &points, Py_ssize_t begin,
                    Py_ssize_t end) const noexcept {
        run(law, points, begin, end);
    }
};

template <class Law, bool logarithmic, unsigned outputs>
void erased_range(const void *law, const sorvanith_opacity_points &points, Py_ssize_t begin,
                  Py_ssize_t end) noexcept {
    evaluate_range<Law, logarithmic, outputs>(*static_cast<const typename Law::parameters *>(law),
                                              points, begin, end);
}

template <class Law, bool logarithmic, unsigned... outputs>
constexpr auto range_table(std::integer_sequence<unsigned, outputs...>) noexcept {
    return std::array<bound_kernel::range_function, sizeof...(outputs)>{
        erased_range<Law, logarithmic, outputs>...};
}

// Binds `Law` (with `Law::read(object)` giving its parameters from the
// record) to `object` for the outputs that `points` asks for.
template <class Law>
bound_kernel bind_kernel(PyObject *object, const sorvanith_opacity_points &points) noexcept {
    static_assert(sizeof(typename Law::parameters) <= sizeof(bound_kernel::law));
    static constexpr auto linear =
        range_table<Law, false>(std::make_integer_sequence<unsigned, output_combinations>{});
    static constexpr auto logarithmic =
        range_table<Law, true>(std::make_integer_sequence<unsigned, output_combinations>{});
    bound_kernel kernel;
    const typename Law::parameters law = Law::read(object);
    std::memcpy(kernel.law, &law, sizeof law);
    kernel.run = (points.logarithmic != 0 ? logarithmic : linear)[outputs_asked(points)];
    return kernel;
}

}  // namespace sorvanith::bulk
