// sorvanith.radiation.opacity.grey_opacity.rosseland._law_construction: the
// construction of the public law classes in one C call.
//
// Each public class is a Python subclass of an extension type whose Python
// __new__ checks its parameters by the package's input rule and keeps them in
// a state slot.  The forms are those of the package's list of laws
// (package_laws.h); this file names no law.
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

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "radiation/opacity/grey_opacity/rosseland/package_laws.h"
#include "runtime/py_ref.h"

namespace {

using sorvanith::construction_form;
using sorvanith::law_list;
using sorvanith::py_ref;

// Every form of every law of the package, in the list's order.
template <class... Rows>
constexpr auto gather_forms(law_list<Rows...>) noexcept {
    std::array<construction_form, (Rows::construction_forms.size() + ... + 0)> all{};
    std::size_t next = 0;
    (
        [&] {
            for (const construction_form &form : Rows::construction_forms) {
                all[next++] = form;
            }
        }(),
        ...);
    return all;
}

constexpr auto forms = gather_forms(sorvanith::package_laws{});
constexpr std::size_t form_count = forms.size();

// The most parameters, coefficients and derived numbers of any form.
template <Py_ssize_t construction_form::*field>
constexpr Py_ssize_t most() noexcept {
    Py_ssize_t largest = 1;
    for (const construction_form &form : forms) {
        largest = std::max(largest, form.*field);
    }
    return largest;
}
constexpr Py_ssize_t most_parameters = most<&construction_form::parameters>();
constexpr Py_ssize_t most_coefficients = most<&construction_form::coefficients>();
constexpr Py_ssize_t most_derived = most<&construction_form::derived>();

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
    double coefficients[most_coefficients] = {};
    sorvanith::quick_rule rules[most_parameters] = {};  // each parameter's, as declared
};

registration registrations[form_count];

// Large factors can take a derived number past the doubles: such an object
// would give kappa = inf and NaN derivatives.  (A factor past the doubles
// times 1 - Z = 0 gives NaN.)  0, or -1 with an exception set.
int check_finite(const construction_form &form, const double *derived) noexcept {
    for (Py_ssize_t i = 0; i < form.derived; ++i) {
        if (!std::isfinite(derived[i])) {
            const py_ref shown(PyFloat_FromDouble(derived[i]));
            if (shown) {
                PyErr_Format(PyExc_ValueError, "%s must be finite, got %R from these parameters",
                             form.derived_names[i], shown.get());
            }
            return -1;
        }
    }
    return 0;
}

// Allocates an object of `type` (a subtype of law.base) for the checked
// parameters `values` (exact floats, their doubles in `v`) and stores its
// state: the derived numbers, then `values`, or `values` alone (the form
// says which).  A new reference, or null with an exception set.
PyObject *construct(const construction_form &form, const registration &law, PyTypeObject *type,
                    PyObject *const *values, const double *v) noexcept {
    const Py_ssize_t n = form.parameters;
    const Py_ssize_t d = form.derived;
    py_ref base_arguments;
    py_ref state;
    if (d == 0) {
        state = py_ref(PyTuple_New(n));
        if (!state) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(state.get(), i, Py_NewRef(values[i]));
        }
        base_arguments = py_ref::borrow(state.get());
    } else {
        base_arguments = py_ref(PyTuple_New(d));
        state = py_ref(PyTuple_New(d + n));
        if (!base_arguments || !state) {
            return nullptr;
        }
        if (form.derive == nullptr) {
            for (Py_ssize_t i = 0; i < d; ++i) {
                PyTuple_SET_ITEM(base_arguments.get(), i, Py_NewRef(values[i]));
            }
        } else {
            double derived[most_derived];
            form.derive(law.coefficients, v, derived);
            if (check_finite(form, derived) < 0) {
                return nullptr;
            }
            for (Py_ssize_t i = 0; i < d; ++i) {
                PyObject *number = PyFloat_FromDouble(derived[i]);
                if (number == nullptr) {
                    return nullptr;  // the tuple releases what it holds
                }
                PyTuple_SET_ITEM(base_arguments.get(), i, number);
            }
        }
        for (Py_ssize_t i = 0; i < d; ++i) {
            PyTuple_SET_ITEM(state.get(), i, Py_NewRef(PyTuple_GET_ITEM(base_arguments.get(), i)));
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyTuple_SET_ITEM(state.get(), d + i, Py_NewRef(values[i]));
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

// Whether the Python __new__ would take `v` as it is: each parameter's rule,
// then the form's own over several.
bool quickly_accepted(const construction_form &form, const registration &law,
                      const double *v) noexcept {
    for (Py_ssize_t i = 0; i < form.parameters; ++i) {
        if (!law.rules[i](v[i])) {
            return false;
        }
    }
    return form.joint == nullptr || form.joint(v);
}

// The quick tp_new of the class installed for form `index`.
template <std::size_t index>
PyObject *quick_new(PyTypeObject *type, PyObject *args, PyObject *kwargs) noexcept {
    constexpr const construction_form &form = forms[index];
    const registration &law = registrations[index];
    constexpr Py_ssize_t total = form.parameters;
    PyObject *values[most_parameters];
    if (type == law.cls && bind_parameters(law, total, args, kwargs, values)) {
        double v[most_parameters];
        bool floats = true;
        for (Py_ssize_t i = 0; i < total && floats; ++i) {
            floats = PyFloat_CheckExact(values[i]);
            v[i] = floats ? PyFloat_AS_DOUBLE(values[i]) : 0.0;
        }
        if (floats && quickly_accepted(form, law, v)) {
            return construct(form, law, type, values, v);
        }
    }
    return law.python_new(type, args, kwargs);
}

template <std::size_t... index>
constexpr std::array<newfunc, form_count> quick_new_table(std::index_sequence<index...>) noexcept {
    return {quick_new<index>...};
}
constexpr auto quick_news = quick_new_table(std::make_index_sequence<form_count>{});

bool is_quick_new(newfunc function) noexcept {
    for (newfunc quick : quick_news) {
        if (function == quick) {
            return true;
        }
    }
    return false;
}

// The index of the form named `name`, or -1 with an exception set.
Py_ssize_t form_named(PyObject *name) noexcept {
    for (std::size_t index = 0; index < form_count; ++index) {
        if (PyUnicode_CompareWithASCIIString(name, forms[index].name) == 0) {
            return static_cast<Py_ssize_t>(index);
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

int read_coefficients(PyObject *coefficients, const construction_form &form,
                      registration &law) noexcept {
    if (!PyTuple_Check(coefficients) || PyTuple_GET_SIZE(coefficients) != form.coefficients) {
        PyErr_Format(PyExc_ValueError, "the %s law takes %zd coefficients", form.name,
                     form.coefficients);
        return -1;
    }
    for (Py_ssize_t i = 0; i < form.coefficients; ++i) {
        law.coefficients[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(coefficients, i));
        if (law.coefficients[i] == -1.0 && PyErr_Occurred() != nullptr) {
            return -1;
        }
    }
    return 0;
}

int read_names(PyObject *names, const construction_form &form) noexcept {
    if (!PyTuple_CheckExact(names) || PyTuple_GET_SIZE(names) != form.parameters) {
        PyErr_Format(PyExc_ValueError, "the %s law takes %zd parameter names", form.name,
                     form.parameters);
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

int read_defaults(PyObject *defaults, const construction_form &form) noexcept {
    if (!PyTuple_CheckExact(defaults) || PyTuple_GET_SIZE(defaults) >= form.parameters) {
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

// The quick rules named by `rules`, one per parameter (the Python rules of
// the class's declaration).
int read_rules(PyObject *rules, const construction_form &form, registration &law) noexcept {
    if (!PyTuple_CheckExact(rules) || PyTuple_GET_SIZE(rules) != form.parameters) {
        PyErr_Format(PyExc_ValueError, "the %s law takes %zd rules", form.name, form.parameters);
        return -1;
    }
    for (Py_ssize_t i = 0; i < form.parameters; ++i) {
        PyObject *name = PyTuple_GET_ITEM(rules, i);
        const sorvanith::named_quick_rule *known = sorvanith::quick_rules;
        while (
            known->name != nullptr &&
            !(PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, known->name) == 0)) {
            ++known;
        }
        if (known->name == nullptr) {
            PyErr_Format(PyExc_ValueError, "no quick rule stands for %R", name);
            return -1;
        }
        law.rules[i] = known->rule;
    }
    return 0;
}

// install(kind, cls, base, state_slot, names, defaults, coefficients, rules)
PyObject *install(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    if (nargs != 8) {
        PyErr_Format(PyExc_TypeError, "install() takes 8 arguments (%zd given)", nargs);
        return nullptr;
    }
    const Py_ssize_t index = form_named(args[0]);
    if (index < 0) {
        return nullptr;
    }
    const construction_form &form = forms[index];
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
    if (law.state_offset < 0 || read_names(args[4], form) < 0 || read_defaults(args[5], form) < 0 ||
        read_coefficients(args[6], form, law) < 0 || read_rules(args[7], form, law) < 0) {
        return nullptr;
    }
    law.cls = reinterpret_cast<PyTypeObject *>(Py_NewRef(cls));
    law.base = reinterpret_cast<PyTypeObject *>(Py_NewRef(base));
    law.names = Py_NewRef(args[4]);
    law.defaults = Py_NewRef(args[5]);
    law.python_new = cls->tp_new;
    registration old = registrations[index];
    registrations[index] = law;
    cls->tp_new = quick_news[index];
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
    for (std::size_t index = 0; index < form_count; ++index) {
        const construction_form &form = forms[index];
        const registration &law = registrations[index];
        if (law.cls == nullptr || !PyType_IsSubtype(type, law.cls)) {
            continue;
        }
        if (nargs - 1 != form.parameters) {
            PyErr_Format(PyExc_TypeError, "build() takes %zd parameters for %s", form.parameters,
                         law.cls->tp_name);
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
        return construct(form, law, type, args + 1, v);
    }
    PyErr_Format(PyExc_TypeError, "build() takes an installed class, not %s", type->tp_name);
    return nullptr;
}

PyMethodDef construction_methods[] = {
    {"install", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(install)), METH_FASTCALL,
     PyDoc_STR(
         "install($module, kind, cls, base, state_slot, names, defaults, coefficients, rules, "
         "/)\n--\n\n"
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
