// The table of laws that the bulk evaluator computes directly, and the
// recognition of their objects.
#include "radiation/opacity/bulk/known_laws.h"

#include <link.h>

#include <array>
#include <cstddef>
#include <cstdint>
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

// What was found for a row the first time one of its class's objects was
// seen.  Written and read with the lock held; the class is static and lives
// as long as the process, like its table, so the pointers are kept without a
// reference.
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

// True when `type`'s name is the row's class, as a static type names itself:
// the module's dotted name, a dot, the class.
bool names_the_row(const PyTypeObject *type, const known_law &row) noexcept {
    const std::size_t module_length = std::strlen(row.module_name);
    return std::strncmp(type->tp_name, row.module_name, module_length) == 0 &&
           type->tp_name[module_length] == '.' &&
           std::strcmp(type->tp_name + module_length + 1, row.class_name) == 0;
}

// The loaded object (the executable or a shared object) that holds an
// address, found through the program headers: dl_iterate_phdr has been in
// the C library since glibc 2.2.4, where dladdr moved there only in 2.34.
struct holder_search {
    std::uintptr_t address;
    std::uintptr_t base = 0;
    bool found = false;
};

int find_holder(dl_phdr_info *info, std::size_t, void *data) noexcept {
    auto &search = *static_cast<holder_search *>(data);
    for (int index = 0; index < info->dlpi_phnum; ++index) {
        const ElfW(Phdr) &segment = info->dlpi_phdr[index];
        const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_LOAD && search.address >= start &&
            search.address - start < segment.p_memsz) {
            search.base = info->dlpi_addr;
            search.found = true;
            return 1;
        }
    }
    return 0;
}

// Whether `address` lies in the loaded object that `home` found.
bool held_by(std::uintptr_t address, const holder_search &home) noexcept {
    holder_search search{address};
    dl_iterate_phdr(find_holder, &search);
    return search.found && search.base == home.base;
}

// True when the four entries are code of the loaded object that defines
// `type`: the law module's own operations, not entries put there from
// elsewhere before the class was first seen.
bool entries_of_the_class(const sorvanith_opacity_vtable &table,
                          const PyTypeObject *type) noexcept {
    holder_search home{reinterpret_cast<std::uintptr_t>(type)};
    dl_iterate_phdr(find_holder, &home);
    return home.found && held_by(reinterpret_cast<std::uintptr_t>(table._opacity), home) &&
           held_by(reinterpret_cast<std::uintptr_t>(table._log_opacity), home) &&
           held_by(reinterpret_cast<std::uintptr_t>(table._dlogkappa_dlogrho), home) &&
           held_by(reinterpret_cast<std::uintptr_t>(table._dlogkappa_dlogT), home);
}

// Fills `found` for `row` from the classes of `object` (its type and their
// bases), as the interpreter's own lookups answer: 1 when one of them is the
// row's class (a static extension type of the row's name whose instances
// hold the law's record and which publishes a table of its own module's
// entries); 0 when none is; -1 with an exception set when a lookup failed.
// The object's own classes, not sys.modules: what a module name stands for
// there can be replaced, the classes of a live object cannot.
int find_class(PyObject *object, const known_law &row, recognised_class &found) noexcept {
    PyObject *classes = Py_TYPE(object)->tp_mro;
    if (classes == nullptr || !PyTuple_Check(classes)) {
        return 0;
    }
    for (Py_ssize_t index = 0; index < PyTuple_GET_SIZE(classes); ++index) {
        auto *type = reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(classes, index));
        if ((type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 || !names_the_row(type, row) ||
            type->tp_basicsize < static_cast<Py_ssize_t>(row.record_size)) {
            continue;
        }
        const sorvanith_opacity_vtable *table = published_table(type);
        if (table == nullptr) {
            return PyErr_Occurred() ? -1 : 0;
        }
        if (!entries_of_the_class(*table, type)) {
            return 0;
        }
        found.type = type;  // static: it outlives every call
        found.table = table;
        found.entries = *table;
        return 1;
    }
    return 0;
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
            const int looked_up = find_class(object, known_laws[index], found);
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
