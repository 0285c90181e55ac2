// The table of laws that the bulk evaluator computes directly, and the
// recognition of their objects.
#include "radiation/opacity/bulk/known_laws.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "radiation/opacity/grey_opacity/rosseland/package_laws.h"
#include "runtime/py_ref.h"

namespace sorvanith::bulk {

namespace {

// The kernel binder of a row of the package's laws: the law's own, the bulk
// kernel on its arithmetic, or none.
template <class Row>
constexpr kernel_binder binder_of() noexcept {
    using bulk_law = typename Row::bulk_law;
    if constexpr (std::is_void_v<bulk_law>) {
        return nullptr;
    } else if constexpr (requires { bulk_law::bind; }) {
        return bulk_law::bind;
    } else {
        return bind_kernel<bulk_law>;
    }
}

template <class... Rows>
constexpr auto known_law_table(law_list<Rows...>) noexcept {
    return std::array<known_law, sizeof...(Rows) + 1>{{
        {Rows::names::full_name.text, Rows::names::class_name.text, sizeof(typename Rows::record),
         binder_of<Rows>()}...,
        {nullptr, nullptr, 0, nullptr},
    }};
}

// The table, ended by a row of nulls.
constexpr auto known_laws = known_law_table(package_laws{});

constexpr std::size_t known_law_count = known_laws.size() - 1;

// What was found for a row the first time its module was loaded.  Written
// and read with the lock held; the class is static and lives as long as the
// process, like its table, so the pointers are kept without a reference.
struct recognised_class {
    PyTypeObject *type = nullptr;
    const sorvanith_opacity_vtable *table = nullptr;  // the published table
    sorvanith_opacity_vtable entries{};               // its entries when first seen
};

recognised_class recognised[known_law_count];

// The published table of `type`, or null (with an error only when the
// lookup failed): the unnamed capsule under __pyx_vtable__ in its own dict.
const sorvanith_opacity_vtable *published_table(PyTypeObject *type) noexcept {
    py_ref dict(PyType_GetDict(type));
    PyObject *capsule = nullptr;
    if (!dict || PyDict_GetItemStringRef(dict.get(), SORVANITH_OPACITY_VTABLE_KEY, &capsule) <= 0) {
        return nullptr;
    }
    py_ref owned(capsule);
    if (!PyCapsule_IsValid(capsule, nullptr)) {
        return nullptr;
    }
    return static_cast<const sorvanith_opacity_vtable *>(PyCapsule_GetPointer(capsule, nullptr));
}

// Fills `found` for `row` once its module is in sys.modules, as the
// interpreter's own lookups answer: 1 when found; 0 while the module is not
// there, or when what it holds is not the class this row means (a static
// extension type whose instances hold the law's record and which publishes a
// table); -1 with an exception set when a lookup failed.
int look_up_class(const known_law &row, recognised_class &found) noexcept {
    py_ref name(PyUnicode_FromString(row.module_name));
    if (!name) {
        return -1;
    }
    py_ref module(PyImport_GetModule(name.get()));
    if (!module) {
        return PyErr_Occurred() ? -1 : 0;
    }
    PyObject *attribute = nullptr;
    const int has_attribute =
        PyObject_GetOptionalAttrString(module.get(), row.class_name, &attribute);
    if (has_attribute <= 0) {
        return has_attribute;
    }
    py_ref type_object(attribute);
    if (!PyType_Check(attribute)) {
        return 0;
    }
    auto *type = reinterpret_cast<PyTypeObject *>(attribute);
    if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 ||
        type->tp_basicsize < static_cast<Py_ssize_t>(row.record_size)) {
        return 0;
    }
    const sorvanith_opacity_vtable *table = published_table(type);
    if (table == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    found.type = type;  // static: it outlives every call
    found.table = table;
    found.entries = *table;
    return 1;
}

bool same_entries(const sorvanith_opacity_vtable &a, const sorvanith_opacity_vtable &b) noexcept {
    return a._opacity == b._opacity && a._log_opacity == b._log_opacity &&
           a._dlogkappa_dlogrho == b._dlogkappa_dlogrho && a._dlogkappa_dlogT == b._dlogkappa_dlogT;
}

}  // namespace

const known_law *recognise_law(PyObject *object) noexcept {
    for (std::size_t index = 0; index < known_law_count; ++index) {
        if (known_laws[index].bind == nullptr) {
            continue;  // its objects take the entries point by point
        }
        recognised_class &found = recognised[index];
        if (found.type == nullptr) {
            const int looked_up = look_up_class(known_laws[index], found);
            if (looked_up < 0) {
                return nullptr;
            }
            if (looked_up == 0) {
                continue;
            }
        }
        const sorvanith_opacity_vtable *table = sorvanith_opacity_vtable_of(object);
        if (PyObject_TypeCheck(object, found.type) && table == found.table &&
            same_entries(*table, found.entries)) {
            return &known_laws[index];
        }
    }
    return nullptr;
}

}  // namespace sorvanith::bulk
