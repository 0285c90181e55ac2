// The evaluator's five functions, declared once: their names, the names of
// their two inputs, whether those are logarithms (ln T, ln rho, temperature
// first, as the entries take them) and the outputs they compute.  The
// ufuncs, the small call and the grid call are made from this table by
// their place in it; _evaluator publishes it as _FUNCTIONS, from which
// evaluator.py makes its functions, so Python restates none of it.
#pragma once

namespace sorvanith::evaluator {

// An output, by its place in sorvanith_opacity_points.
enum class output_slot { kappa, log_kappa, dlnk_dlnrho, dlnk_dlnT };

// The name each output is published under.
constexpr const char *output_name(output_slot slot) noexcept {
    switch (slot) {
        case output_slot::kappa:
            return "kappa";
        case output_slot::log_kappa:
            return "log_kappa";
        case output_slot::dlnk_dlnrho:
            return "dlnkappa_dlnrho";
        case output_slot::dlnk_dlnT:
            break;
    }
    return "dlnkappa_dlnT";
}

constexpr int most_outputs = 3;

struct function_definition {
    const char *name;
    const char *inputs[2];
    bool logarithmic;
    int outputs;
    output_slot slots[most_outputs];
};

// Ended by a row without a name.
constexpr function_definition function_table[] = {
    {"evaluate",
     {"rho", "T"},
     false,
     3,
     {output_slot::kappa, output_slot::dlnk_dlnrho, output_slot::dlnk_dlnT}},
    {"opacity", {"rho", "T"}, false, 1, {output_slot::kappa}},
    {"log_opacity", {"log_T", "log_rho"}, true, 1, {output_slot::log_kappa}},
    {"dlogkappa_dlogrho", {"log_T", "log_rho"}, true, 1, {output_slot::dlnk_dlnrho}},
    {"dlogkappa_dlogT", {"log_T", "log_rho"}, true, 1, {output_slot::dlnk_dlnT}},
    {nullptr, {nullptr, nullptr}, false, 0, {}},
};

constexpr int function_count =
    static_cast<int>(sizeof function_table / sizeof function_table[0]) - 1;

}  // namespace sorvanith::evaluator
