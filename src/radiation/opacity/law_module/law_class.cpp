// The law-independent parts of a law class: argument binding of the
// construction hook and the refusal to be pickled.
#include "law_class.h"

#include "runtime/arg_binding.h"
#include "runtime/raise_with_value.h"

namespace sorvanith {

namespace {

// Raises the refusal to pickle and adds its traceback entry.
PyObject *refuse_pickling(law_module_state &state, const traceback_site &site) noexcept {
    // The exception is set first, since the traceback entry is added to the pending one.
    raise_with_value(PyExc_TypeError, state.constants.str_refusal_message);
    report_error_location(state, site);
    return nullptr;
}

// The interpreter passes null when a call has no keywords; an empty tuple counts the same.
bool has_keywords(PyObject *kwnames) noexcept {
    return kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0;
}

}  // namespace

// tp_base stays null because the base is known only once link_with_sibling has imported it;
// PyType_Ready then fills the empty slots by inheritance.
PyTypeObject make_law_type(const char *full_name, Py_ssize_t basic_size, const char *doc,
                           destructor dealloc, PyMethodDef *methods, newfunc allocate) noexcept {
    PyTypeObject type{};
    type.ob_base = {PyObject_HEAD_INIT(nullptr) 0};
    type.tp_name = full_name;
    type.tp_basicsize = basic_size;
    type.tp_itemsize = 0;
    type.tp_dealloc = dealloc;
    // 0x40400: the version-tag bit is no longer part of the default flags,
    // but the classes have always carried it.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VERSION_TAG | Py_TPFLAGS_BASETYPE;
    type.tp_doc = doc;
    type.tp_methods = methods;
    type.tp_new = allocate;
    return type;
}

PyObject *refuse_reduce(law_module_state &state, const law_class_sites &sites, Py_ssize_t nargs,
                        PyObject *kwnames) noexcept {
    if (nargs > 0) {
        report_positional_count(reduce_cython_name, true, 0, 0, nargs);
        return nullptr;
    }
    if (has_keywords(kwnames)) {
        refuse_keywords(reduce_cython_name, kwnames);
        return nullptr;
    }
    return refuse_pickling(state, sites.reduce_refusal);
}

PyObject *refuse_setstate(law_module_state &state, const law_class_sites &sites,
                          PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) noexcept {
    // Holds the address of the state's string pointer, not its value, as bind_keywords expects.
    PyObject **const setstate_parameters[] = {&state.constants.str_pyx_state, nullptr};
    argument_slots<1> slot;
    const bool keywords = has_keywords(kwnames);
    const bool bound = [&]() noexcept {
        // With no keywords exactly one positional is needed, so 0 or 2 fail here; 0 positionals
        // with a keyword go on to the binding below.
        if (nargs > 1 || (!keywords && nargs != 1)) {
            report_positional_count(setstate_cython_name, true, 1, 1, nargs);
            return false;
        }
        if (nargs == 1) {
            // args only lends its references, while the slot releases what it holds on every
            // return.
            slot.values[0] = Py_NewRef(args[0]);
        }
        if (!keywords) {
            return true;
        }
        // In the fastcall layout keyword values follow the positionals, so with nargs 0 the first
        // one is args[0].
        if (bind_keywords(kwnames, args + nargs, setstate_parameters, slot.values, nargs,
                          PyTuple_GET_SIZE(kwnames), setstate_cython_name) < 0) {
            return false;
        }
        // Keywords were given but none filled the slot, so the count reported is 0.
        if (slot.values[0] == nullptr) {
            report_positional_count(setstate_cython_name, true, 1, 1, 0);
            return false;
        }
        return true;
    }();
    if (!bound) {
        report_error_location(state, sites.setstate_argument);
        return nullptr;
    }
    // Even a well-formed call ends in the TypeError; the bound state is never read.
    return refuse_pickling(state, sites.setstate_refusal);
}

}  // namespace sorvanith
