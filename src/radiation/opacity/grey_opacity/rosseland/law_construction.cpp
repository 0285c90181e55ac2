// sorvanith.radiation.opacity.grey_opacity.rosseland._law_construction: the
// construction of the public law classes in one C call.
//
// Each public class is a Python subclass of an extension type
// (C_KramersESOpacity, C_PowerLawESOpacity) whose Python __new__ checks its
// parameters by the package's input rule and keeps them in a state slot.
//
// install() gives such a class a quick allocation as its tp_new: exact floats
// in range, by position or keyword, are checked, the extension type's parameters computed,
// the object allocated by the extension type's own tp_new and the state stored
// through the slot's member offset, without a Python frame.  Anything else
// (other types, values out of range, a subclass, arguments that do not bind) goes to the class's
// Python __new__ as before, so that its checks and messages stay the only ones.
//
// build() is the last step of that __new__: the same computation, allocation
// and store for parameters it has checked, so that both paths share one source
// of the laws' arithmetic and produce equal objects.
//
// The registrations are process-wide, as the extension types are: one
// interpreter per process.
#include <Python.h>

#include <cmath>
#include <cstddef>

#include "runtime/py_ref.h"

namespace {

using sorvanith::py_ref;

// The laws, in the order of their table below.
enum law_kind : int {
    normalised,           // (kappa0, kappa_es) given
    free_free,            // (X, Z, gaunt_factor)
    bound_free,           // (X, Z, gaunt_factor, guillotine_factor)
    free_and_bound_free,  // (X, Z, gaunt_factor_ff, gaunt_factor_bf, guillotine_factor)
    power_law,            // (kappa0, rho_exponent, T_exponent, kappa_es)
    law_count,
};

constexpr Py_ssize_t most_parameters = 5;

struct law_shape {
    const char *name;         // as install() takes it
    Py_ssize_t parameters;    // the constructor's
    Py_ssize_t coefficients;  // install()'s: (free-free, bound-free, Thomson) or none
};

constexpr law_shape law_shapes[] = {
    {"normalised", 2, 0},          {"free_free", 3, 3}, {"bound_free", 4, 3},
    {"free_and_bound_free", 5, 3}, {"power_law", 4, 0}, {nullptr, 0, 0},
};

// One installed class.  The references are strong and held for the process,
// as the extension types are, so that a second load of this module (which
// shares them) cannot release what the first installed.  A class installed
// anew (the package imported again) replaces its predecessor here, which
// keeps the quick tp_new but from then on always takes its Python path.
struct registration {
    PyTypeObject *cls = nullptr;
    PyTypeObject *base = nullptr;  // the extension type, whose tp_new allocates
    newfunc python_new = nullptr;  // the class's tp_new before install: its Python __new__
    Py_ssize_t state_offset = 0;   // of the state slot (a PyObject *) in the object
    PyObject *names = nullptr;     // the parameters' names, a tuple of str
    PyObject *defaults = nullptr;  // the trailing parameters' defaults, a tuple
    double free_free_coefficient = 0.0;
    double bound_free_coefficient = 0.0;
    double thomson_coefficient = 0.0;
};

registration registrations[law_count];

// The extension type's parameters (kappa0, kappa_es) of a composition law,
// in the order of operations the Python layer documents: left to right.
struct kramers_parameters {
    double kappa0;
    double kappa_es;
};

double free_free_kappa0(const registration &law, double X, double Z, double gaunt) noexcept {
    return law.free_free_coefficient * gaunt * (1.0 - Z) * (1.0 + X);
}

double bound_free_kappa0(const registration &law, double X, double Z, double gaunt,
                         double guillotine) noexcept {
    return law.bound_free_coefficient * (gaunt / guillotine) * Z * (1.0 + X);
}

kramers_parameters composition_parameters(law_kind kind, const registration &law,
                                          const double *v) noexcept {
    const double kappa_es = law.thomson_coefficient * (1.0 + v[0]);
    switch (kind) {
        case free_free:
            return {free_free_kappa0(law, v[0], v[1], v[2]), kappa_es};
        case bound_free:
            return {bound_free_kappa0(law, v[0], v[1], v[2], v[3]), kappa_es};
        default:  // free_and_bound_free
            return {free_free_kappa0(law, v[0], v[1], v[2]) +
                        bound_free_kappa0(law, v[0], v[1], v[3], v[4]),
                    kappa_es};
    }
}

// Allocates an object of `type` (a subtype of law.base) for the checked
// parameters `values` (exact floats, their doubles in `v`) and stores its
// state: (kappa0, kappa_es, *values) for the Kramers laws, `values` for the
// power law.  A new reference, or null with an exception set.
PyObject *construct(law_kind kind, const registration &law, PyTypeObject *type,
                    PyObject *const *values, const double *v) noexcept {
    const Py_ssize_t n = law_shapes[kind].parameters;
    py_ref base_arguments;
    py_ref state;
    if (kind == power_law) {
        state = py_ref(PyTuple_New(n));
        if (!state) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(state.get(), i, Py_NewRef(values[i]));
        }
        base_arguments = py_ref::borrow(state.get());
    } else {
        py_ref kappa0;
        py_ref kappa_es;
        if (kind == normalised) {
            kappa0 = py_ref::borrow(values[0]);
            kappa_es = py_ref::borrow(values[1]);
        } else {
            const kramers_parameters parameters = composition_parameters(kind, law, v);
            // Large factors can take the product past the doubles: such an
            // object would give kappa = inf and NaN derivatives.
            // (A factor past the doubles times 1 - Z = 0 gives NaN.)
            if (!std::isfinite(parameters.kappa0)) {
                const py_ref shown(PyFloat_FromDouble(parameters.kappa0));
                if (shown) {
                    PyErr_Format(PyExc_ValueError,
                                 "kappa0 must be finite, got %R from these parameters",
                                 shown.get());
                }
                return nullptr;
            }
            kappa0 = py_ref(PyFloat_FromDouble(parameters.kappa0));
            kappa_es = py_ref(PyFloat_FromDouble(parameters.kappa_es));
            if (!kappa0 || !kappa_es) {
                return nullptr;
            }
        }
        base_arguments = py_ref(PyTuple_Pack(2, kappa0.get(), kappa_es.get()));
        state = py_ref(PyTuple_New(n + 2));
        if (!base_arguments || !state) {
            return nullptr;
        }
        PyTuple_SET_ITEM(state.get(), 0, kappa0.release());
        PyTuple_SET_ITEM(state.get(), 1, kappa_es.release());
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(state.get(), i + 2, Py_NewRef(values[i]));
        }
    }
    PyObject *self = law.base->tp_new(type, base_arguments.get(), nullptr);
    if (self == nullptr) {
        return nullptr;
    }
    auto **slot = reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + law.state_offset);
    Py_XSETREF(*slot, state.release());
    return self;
}

bool positive_finite(double x) noexcept {
    return 0.0 < x && x < HUGE_VAL;
}

// Finite and not -0.0, which the Python path turns into 0.0.
bool plain_finite(double x) noexcept {
    return std::isfinite(x) && !(x == 0.0 && std::signbit(x));
}

// Whether the Python __new__ would take `v` as it is: the quick path's test.
// Where it says no, the Python path decides (and may still accept, as for
// X = 0 or a -0.0 exponent, which it normalises).
bool quickly_accepted(law_kind kind, const double *v) noexcept {
    switch (kind) {
        case normalised:
            return positive_finite(v[0]) && positive_finite(v[1]);
        case power_law:
            return positive_finite(v[0]) && plain_finite(v[1]) && plain_finite(v[2]) &&
                   positive_finite(v[3]);
        default: {
            // 0 < Z and X + Z <= 1 bound X by 1 (and exclude NaN).
            if (!(0.0 < v[0] && 0.0 < v[1] && v[0] + v[1] <= 1.0)) {
                return false;
            }
            for (Py_ssize_t i = 2; i < law_shapes[kind].parameters; ++i) {
                if (!positive_finite(v[i])) {
                    return false;
                }
            }
            return true;
        }
    }
}

// The index of the parameter named `key`, or -1.
Py_ssize_t parameter_named(const registration &law, PyObject *key) noexcept {
    if (!PyUnicode_CheckExact(key)) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(law.names); ++i) {
        PyObject *name = PyTuple_GET_ITEM(law.names, i);
        if (key == name || PyUnicode_Compare(key, name) == 0) {
            return i;
        }
    }
    return -1;
}

// Binds `args` and `kwargs` to the parameters as the Python __new__ would,
// defaults included, into `values` (borrowed); false where it cannot, so that
// the Python __new__ decides and reports.
bool bind_parameters(const registration &law, Py_ssize_t total, PyObject *args, PyObject *kwargs,
                     PyObject **values) noexcept {
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    if (given > total) {
        return false;
    }
    for (Py_ssize_t i = 0; i < total; ++i) {
        values[i] = i < given ? PyTuple_GET_ITEM(args, i) : nullptr;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject *key;
        PyObject *value;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            const Py_ssize_t index = parameter_named(law, key);
            if (index < 0 || values[index] != nullptr) {
                return false;
            }
            values[index] = value;
        }
    }
    const Py_ssize_t required = total - PyTuple_GET_SIZE(law.defaults);
    for (Py_ssize_t i = 0; i < total; ++i) {
        if (values[i] == nullptr) {
            if (i < required) {
                return false;
            }
            values[i] = PyTuple_GET_ITEM(law.defaults, i - required);
        }
    }
    return true;
}

// The quick tp_new of the class installed for `kind`.
template <law_kind kind>
PyObject *quick_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    const registration &law = registrations[kind];
    constexpr Py_ssize_t total = law_shapes[kind].parameters;
    PyObject *values[most_parameters];
    if (type == law.cls && bind_parameters(law, total, args, kwargs, values)) {
        double v[most_parameters];
        bool floats = true;
        for (Py_ssize_t i = 0; i < total && floats; ++i) {
            floats = PyFloat_CheckExact(values[i]);
            v[i] = floats ? PyFloat_AS_DOUBLE(values[i]) : 0.0;
        }
        if (floats && quickly_accepted(kind, v)) {
            return construct(kind, law, type, values, v);
        }
    }
    return law.python_new(type, args, kwargs);
}

constexpr newfunc quick_news[] = {
    quick_new<normalised>,          quick_new<free_free>, quick_new<bound_free>,
    quick_new<free_and_bound_free>, quick_new<power_law>,
};
static_assert(sizeof(quick_news) / sizeof(quick_news[0]) == law_count);

bool is_quick_new(newfunc function) noexcept {
    for (newfunc quick : quick_news) {
        if (function == quick) {
            return true;
        }
    }
    return false;
}

int kind_named(PyObject *name) noexcept {
    for (int kind = 0; law_shapes[kind].name != nullptr; ++kind) {
        if (PyUnicode_CompareWithASCIIString(name, law_shapes[kind].name) == 0) {
            return kind;
        }
    }
    PyErr_Format(PyExc_ValueError, "unknown law %R", name);
    return -1;
}

// The state slot's offset, from its member descriptor, checked to lie in
// `cls`'s own part of the layout and to hold an object reference.
Py_ssize_t state_offset_of(PyObject *descriptor, PyTypeObject *cls, PyTypeObject *base) noexcept {
    if (!Py_IS_TYPE(descriptor, &PyMemberDescr_Type)) {
        PyErr_SetString(PyExc_TypeError, "the state slot must be a slot's member descriptor");
        return -1;
    }
    const auto *member = reinterpret_cast<PyMemberDescrObject *>(descriptor);
    const PyMemberDef *definition = member->d_member;
    const Py_ssize_t offset = definition->offset;
    if (!PyType_IsSubtype(cls, member->d_common.d_type) || definition->type != Py_T_OBJECT_EX ||
        (definition->flags & Py_READONLY) != 0 || offset < base->tp_basicsize ||
        offset > cls->tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject *))) {
        PyErr_SetString(PyExc_ValueError, "the state slot is not a writable slot of the class");
        return -1;
    }
    return offset;
}

int read_coefficients(PyObject *coefficients, law_kind kind, registration &law) noexcept {
    if (!PyTuple_Check(coefficients) ||
        PyTuple_GET_SIZE(coefficients) != law_shapes[kind].coefficients) {
        PyErr_Format(PyExc_ValueError, "the %s law takes %zd coefficients", law_shapes[kind].name,
                     law_shapes[kind].coefficients);
        return -1;
    }
    if (law_shapes[kind].coefficients == 0) {
        return 0;
    }
    double *targets[] = {&law.free_free_coefficient, &law.bound_free_coefficient,
                         &law.thomson_coefficient};
    for (Py_ssize_t i = 0; i < 3; ++i) {
        *targets[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(coefficients, i));
        if (*targets[i] == -1.0 && PyErr_Occurred() != nullptr) {
            return -1;
        }
    }
    return 0;
}

int read_names(PyObject *names, law_kind kind) noexcept {
    if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) != law_shapes[kind].parameters) {
        PyErr_Format(PyExc_ValueError, "the %s law takes %zd parameter names",
                     law_shapes[kind].name, law_shapes[kind].parameters);
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
        if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(names, i))) {
            PyErr_SetString(PyExc_TypeError, "the parameter names must be str");
            return -1;
        }
    }
    return 0;
}

int read_defaults(PyObject *defaults, law_kind kind) noexcept {
    if (!PyTuple_CheckExact(defaults) ||
        PyTuple_GET_SIZE(defaults) >= law_shapes[kind].parameters) {
        PyErr_SetString(PyExc_ValueError,
                        "the defaults must be a tuple of the trailing parameters'");
        return -1;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults); ++i) {
        if (!PyFloat_CheckExact(PyTuple_GET_ITEM(defaults, i))) {
            PyErr_SetString(PyExc_TypeError, "the defaults must be floats");
            return -1;
        }
    }
    return 0;
}

// install(kind, cls, base, state_slot, names, defaults, coefficients)
PyObject *install(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 7) {
        PyErr_Format(PyExc_TypeError, "install() takes 7 arguments (%zd given)", nargs);
        return nullptr;
    }
    const int found = kind_named(args[0]);
    if (found < 0) {
        return nullptr;
    }
    const auto kind = static_cast<law_kind>(found);
    if (!PyType_Check(args[1]) || !PyType_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError, "the class and its base must be types");
        return nullptr;
    }
    auto *cls = reinterpret_cast<PyTypeObject *>(args[1]);
    auto *base = reinterpret_cast<PyTypeObject *>(args[2]);
    // The base must be the extension type itself, the class a heap type whose
    // tp_new is still its Python __new__.
    if ((base->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 || !PyType_IsSubtype(cls, base) ||
        (cls->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 || is_quick_new(cls->tp_new) ||
        cls->tp_new == base->tp_new) {
        PyErr_SetString(PyExc_TypeError,
                        "install() takes a Python subclass with a __new__ of an extension type");
        return nullptr;
    }
    registration law;
    law.state_offset = state_offset_of(args[3], cls, base);
    if (law.state_offset < 0 || read_names(args[4], kind) < 0 || read_defaults(args[5], kind) < 0 ||
        read_coefficients(args[6], kind, law) < 0) {
        return nullptr;
    }
    law.cls = reinterpret_cast<PyTypeObject *>(Py_NewRef(cls));
    law.base = reinterpret_cast<PyTypeObject *>(Py_NewRef(base));
    law.names = Py_NewRef(args[4]);
    law.defaults = Py_NewRef(args[5]);
    law.python_new = cls->tp_new;
    registration old = registrations[kind];
    registrations[kind] = law;
    cls->tp_new = quick_news[kind];
    Py_XDECREF(old.cls);
    Py_XDECREF(old.base);
    Py_XDECREF(old.names);
    Py_XDECREF(old.defaults);
    Py_RETURN_NONE;
}

// build(cls, *values): `values` are every parameter, checked and exact floats.
PyObject *build(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs < 1 || !PyType_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "build() takes a class and its parameters");
        return nullptr;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(args[0]);
    for (int found = 0; found < law_count; ++found) {
        const auto kind = static_cast<law_kind>(found);
        const registration &law = registrations[kind];
        if (law.cls == nullptr || !PyType_IsSubtype(type, law.cls)) {
            continue;
        }
        if (nargs - 1 != law_shapes[kind].parameters) {
            PyErr_Format(PyExc_TypeError, "build() takes %zd parameters for %s",
                         law_shapes[kind].parameters, law.cls->tp_name);
            return nullptr;
        }
        double v[most_parameters];
        for (Py_ssize_t i = 0; i < nargs - 1; ++i) {
            if (!PyFloat_CheckExact(args[i + 1])) {
                PyErr_SetString(PyExc_TypeError, "build() takes checked floats");
                return nullptr;
            }
            v[i] = PyFloat_AS_DOUBLE(args[i + 1]);
        }
        return construct(kind, law, type, args + 1, v);
    }
    PyErr_Format(PyExc_TypeError, "build() takes an installed class, not %s", type->tp_name);
    return nullptr;
}

PyMethodDef construction_methods[] = {
    {"install", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(install)), METH_FASTCALL,
     PyDoc_STR(
         "install($module, kind, cls, base, state_slot, names, defaults, coefficients, /)\n--\n\n"
         "Gives cls (a Python subclass of the extension type base) the quick\n"
         "construction of law `kind`; its Python __new__ takes every other call.")},
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build)), METH_FASTCALL,
     PyDoc_STR("build($module, cls, /, *parameters)\n--\n\n"
               "An object of cls, an installed class or its subclass, for its checked\n"
               "parameters (every one, as floats), its state stored.")},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot construction_slots[] = {
    // The extension types and the registrations are process-wide.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef construction_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "sorvanith.radiation.opacity.grey_opacity.rosseland._law_construction",
    .m_doc = PyDoc_STR("The public law classes' construction in one C call (package-private)."),
    .m_size = 0,
    .m_methods = construction_methods,
    .m_slots = construction_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__law_construction(void) {
    return PyModuleDef_Init(&construction_module);
}
