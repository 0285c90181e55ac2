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
//
// Beside the outputs the kernel tells whether an input lay outside the law's
// domain (rho or T not positive and finite, a logarithm not finite), looked
// at on the logarithms it computes anyway, one comparison a block and no
// branch: the NumPy layer warns from it, and the workers look at their own
// slices instead of one thread scanning everything first.  A law's own
// kernel may also tell where the law has no value for valid inputs (a table
// beyond its edges, outside_bit); a sum with scattering has a value wherever
// its inputs are valid.
#pragma once

#include <Python.h>

#include <array>
#include <cmath>
#include <cstring>
#include <utility>

#include "radiation/opacity/grey_opacity/scattering_sum.h"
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

// What a kernel answers for a range of points: 0, or one or both of these
// bits.  The NumPy layer reports either as an invalid value; only the first
// makes the bulk call take the NaN points from the entries (bulk_call.cpp):
// an input's NaN may meet one of the law's, where a law without a value at
// a valid point gives its own NaN alone.
enum outside_bit : unsigned {
    input_outside_bit = 1u,  // an input lay outside the law's domain
    no_value_bit = 2u,       // the law has no value at a point of valid inputs
};

// input_outside_bit when `value` breaks the rule for the inputs' form, else
// 0; bitwise, so that it compiles to comparisons and no branch.
static_assert(input_outside_bit == 1u, "outside_domain answers the bit as a truth value");
template <bool logarithmic>
inline unsigned outside_domain(double value) noexcept {
    if constexpr (logarithmic) {
        return static_cast<unsigned>(!(std::fabs(value) < HUGE_VAL));
    } else {
        return static_cast<unsigned>(!((value > 0.0) & (value < HUGE_VAL)));
    }
}

// input_outside_bit when a logarithm of the block is not finite, else 0.
// For inputs taken as rho and T this is the domain rule itself: the log of
// a positive finite value is finite, of anything else (zero, negative,
// infinite, NaN) not.  x - x is +0 for finite x and NaN otherwise, so one
// comparison of their sum answers for the block; the subtractions
// vectorise, where a test of each value would not.
template <Py_ssize_t count>
inline unsigned any_not_finite(const double (&log_rho)[count],
                               const double (&log_T)[count]) noexcept {
    double probe[count];
    for (Py_ssize_t j = 0; j < count; ++j) {
        probe[j] = (log_rho[j] - log_rho[j]) + (log_T[j] - log_T[j]);
    }
    double sum = 0.0;
    for (Py_ssize_t j = 0; j < count; ++j) {
        sum += probe[j];
    }
    return static_cast<unsigned>(!(sum == 0.0));
}

// Points per block: the kernel takes each step of the law over a block of
// points before the next step, so that the libm calls of different points,
// which do not depend on each other, sit next to each other in the
// instruction stream and overlap in the processor; point by point, each libm
// call would wait for the one before it.
inline constexpr Py_ssize_t block_points = 8;

// Points [first, first + count) (count <= block_points) of `points` for one
// law and one set of outputs.  `Law` is a law's arithmetic
// (kramers_es_arithmetic.h): its parameters, variable term, log-sum-exp terms,
// weight and derivatives.  Each point undergoes exactly the operations of
// the per-point calls, in their order; only points are interleaved.  Answers
// input_outside_bit when an input of the block lay outside the law's domain.
template <class Law, bool logarithmic, unsigned outputs, Py_ssize_t count>
unsigned evaluate_block(const typename Law::parameters &law, const sorvanith_opacity_points &points,
                        Py_ssize_t first) noexcept {
    double log_rho[count];
    double log_T[count];
    for (Py_ssize_t j = 0; j < count; ++j) {
        log_rho[j] = load_double(points.rho, points.rho_stride, first + j);
        log_T[j] = load_double(points.T, points.T_stride, first + j);
    }
    if constexpr (!logarithmic) {
        for (Py_ssize_t j = 0; j < count; ++j) {  // as _opacity takes them: ln rho, then ln T
            log_rho[j] = std::log(log_rho[j]);
            log_T[j] = std::log(log_T[j]);
        }
    }
    const unsigned outside = any_not_finite(log_rho, log_T);
    double log_term[count];
    ordered_terms terms[count];
    double argument[count];
    for (Py_ssize_t j = 0; j < count; ++j) {
        log_term[j] = Law::log_variable_term(law, log_T[j], log_rho[j]);
        terms[j] = Law::terms(law, log_term[j]);
        argument[j] = log_sum_argument(terms[j]);
    }
    double step[count];
    for (Py_ssize_t j = 0; j < count; ++j) {
        step[j] = std::exp(argument[j]);
    }
    double log_kappa[count];
    for (Py_ssize_t j = 0; j < count; ++j) {
        log_kappa[j] = log_sum_result(terms[j], std::log(log_sum_sum(step[j])));
    }
    if constexpr ((outputs & kappa_bit) != 0) {
        for (Py_ssize_t j = 0; j < count; ++j) {
            store_double(points.kappa, points.kappa_stride, first + j, std::exp(log_kappa[j]));
        }
    }
    if constexpr ((outputs & log_kappa_bit) != 0) {
        for (Py_ssize_t j = 0; j < count; ++j) {
            store_double(points.log_kappa, points.log_kappa_stride, first + j, log_kappa[j]);
        }
    }
    if constexpr ((outputs & (dlnk_dlnrho_bit | dlnk_dlnT_bit)) != 0) {
        for (Py_ssize_t j = 0; j < count; ++j) {
            const double w = Law::weight(log_term[j], log_kappa[j]);
            if constexpr ((outputs & dlnk_dlnrho_bit) != 0) {
                store_double(points.dlnk_dlnrho, points.dlnk_dlnrho_stride, first + j,
                             Law::dlogkappa_dlogrho(law, w));
            }
            if constexpr ((outputs & dlnk_dlnT_bit) != 0) {
                store_double(points.dlnk_dlnT, points.dlnk_dlnT_stride, first + j,
                             Law::dlogkappa_dlogT(law, w));
            }
        }
    }
    return outside;
}

// Points [begin, end): whole blocks, then the rest one point at a time.
// Answers input_outside_bit when an input lay outside the law's domain.
template <class Law, bool logarithmic, unsigned outputs>
unsigned evaluate_range(const typename Law::parameters &law, const sorvanith_opacity_points &points,
                        Py_ssize_t begin, Py_ssize_t end) noexcept {
    unsigned outside = 0;
    Py_ssize_t first = begin;
    for (; first + block_points <= end; first += block_points) {
        outside |= evaluate_block<Law, logarithmic, outputs, block_points>(law, points, first);
    }
    for (; first < end; ++first) {
        outside |= evaluate_block<Law, logarithmic, outputs, 1>(law, points, first);
    }
    return outside;
}

// A kernel bound to one object: the law's parameters read from its record
// and the range function for the request's inputs and outputs.
struct bound_kernel {
    using range_function = unsigned (*)(const void *law, const sorvanith_opacity_points &points,
                                        Py_ssize_t begin, Py_ssize_t end);
    range_function run = nullptr;
    alignas(double) unsigned char law[64];  // the law's parameters
    // A parameter is NaN: the law's NaN may then meet an input's (see
    // bulk_call.cpp, where such points take the entries' NaNs).
    bool nan_parameter = false;

    // Points [begin, end) of a flat request; the outside bits of its points.
    unsigned operator()(const sorvanith_opacity_points &points, Py_ssize_t begin,
                        Py_ssize_t end) const noexcept {
        return run(law, points, begin, end);
    }
};

template <class Law, bool logarithmic, unsigned outputs>
unsigned erased_range(const void *law, const sorvanith_opacity_points &points, Py_ssize_t begin,
                      Py_ssize_t end) noexcept {
    return evaluate_range<Law, logarithmic, outputs>(
        *static_cast<const typename Law::parameters *>(law), points, begin, end);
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
    static_assert(sizeof(typename Law::parameters) % sizeof(double) == 0,
                  "a law's parameters are doubles");
    bound_kernel kernel;
    const typename Law::parameters law = Law::read(object);
    std::memcpy(kernel.law, &law, sizeof law);
    for (std::size_t index = 0; index < sizeof law / sizeof(double); ++index) {
        double parameter;
        std::memcpy(&parameter, kernel.law + index * sizeof(double), sizeof parameter);
        kernel.nan_parameter |= std::isnan(parameter);
    }
    kernel.run = (points.logarithmic != 0 ? logarithmic : linear)[outputs_asked(points)];
    return kernel;
}

}  // namespace sorvanith::bulk
