// The module _tabulated: its state, tables, texts and traceback sites,
// handed to the shared loading of law modules, and its only exported
// function, which hands the interpreter the module definition.
#include "radiation/opacity/law_module/law_class.h"
#include "tabulated_names.h"
#include "tabulated_object.h"

namespace sorvanith::tabulated {

law_module_state process_state;
PyObject *str_log10_T = nullptr;
PyObject *str_log10_R = nullptr;
PyObject *str_log10_kappa = nullptr;

namespace {

// The module's own constants: its constructor's keyword names.  The shared
// layer makes every other one around them.
const constant_definition own_constants[] = {
    {&str_log10_T, log10_T_name, true},
    {&str_log10_R, log10_R_name, true},
    {&str_log10_kappa, log10_kappa_name, true},
    {nullptr, nullptr, false},
};

constexpr const char module_doc[] = R"doc(
Tabulated Rosseland-mean opacity.

One class, :class:`C_TabulatedOpacity`, interpolates a table of
:math:`\log_{10}\kappa` on a grid of :math:`\log_{10} T` and
:math:`\log_{10} R`, :math:`R = \rho / T_6^3` (the layout of the OPAL tables),
with both partial derivatives from the same interpolant:

.. math::

    \frac{\partial\ln\kappa}{\partial\ln\rho}
        = \frac{\partial\log_{10}\kappa}{\partial\log_{10} R}, \qquad
    \frac{\partial\ln\kappa}{\partial\ln T}
        = \left.\frac{\partial\log_{10}\kappa}{\partial\log_{10} T}\right|_R
          - 3\,\frac{\partial\log_{10}\kappa}{\partial\log_{10} R}

The Python class :class:`TabulatedOpacity` reads tables and instantiates this
class.

Implementation notes
--------------------
In each cell the interpolant is a bicubic Hermite polynomial fixed by the
value, both first derivatives and the cross derivative at the cell's corners;
the node derivatives are those of not-a-knot cubic splines along each row and
column, run by run between blanks.  It equals the table at the nodes and is
continuous with both first derivatives across every grid line.  The cells'
coefficients are computed when the object is made; a point costs a cell
lookup on each axis and one polynomial.  Outside the table and in a cell with
a blank corner every operation gives NaN.
)doc";

constexpr law_module_description description = describe_law_module<names, process_state>(
    own_constants, module_doc, opacity_type, vtable, operations_table);

PyModuleDef &module_definition = law_module_definition<description>::definition;

}  // namespace

}  // namespace sorvanith::tabulated

PyMODINIT_FUNC PyInit__tabulated(void) {
    return PyModuleDef_Init(&sorvanith::tabulated::module_definition);
}
