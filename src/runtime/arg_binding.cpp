// Argument binding.
//
// A successful binding allocates nothing: the slots are the caller's, names
// are compared in place, and a keyword that is the very interned parameter
// name is found by identity before any comparison.
#include "arg_binding.h"

#include <cstring>

#include "py_ref.h"

namespace sorvanith {

namespace {

constexpr const char unexpected_keyword_format[] = "%s() got an unexpected keyword argument '%U'";
constexpr const char multiple_values_format[] =
    "%s() got multiple values for keyword argument '%U'";

// The position of the parameter from n_pos on that is the very object `key`,
// or -1.
Py_ssize_t find_by_identity(PyObject *key, PyObject **const *parameter_names,
                            Py_ssize_t n_pos) noexcept {
    for (Py_ssize_t i = n_pos; parameter_names[i] != nullptr; ++i) {
        if (*parameter_names[i] == key) {
            return i;
        }
    }
    return -1;
}

// The four-step test, cheapest difference first: stored hash, length, width,
// bytes.  The parameter name's hash is read as stored, never computed here.
// The hash field of PyASCIIObject is not public API, but no public call reads
// a hash without computing a missing one: the field is the only way to
// compare stored hashes at no cost.
bool same_name(PyObject *name, PyObject *key, Py_hash_t key_hash) noexcept {
    if (reinterpret_cast<PyASCIIObject *>(name)->hash != key_hash) {
        return false;
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(name);
    if (length != PyUnicode_GET_LENGTH(key)) {
        return false;
    }
    const int kind = PyUnicode_KIND(name);
    if (kind != static_cast<int>(PyUnicode_KIND(key))) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(name), PyUnicode_DATA(key),
                       static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
}

// A key of a subclass of str, compared by rich comparison: 1 with *index_out
// set, 0 when it names no parameter, -1 with an exception.
int match_keyword_subclass(PyObject *key, PyObject **const *parameter_names, Py_ssize_t n_pos,
                           Py_ssize_t *index_out, const char *function_name) noexcept {
    for (Py_ssize_t i = n_pos; parameter_names[i] != nullptr; ++i) {
        const int equal = PyObject_RichCompareBool(*parameter_names[i], key, Py_EQ);
        if (equal != 0) {
            *index_out = i;
            return equal;  // 1, or -1 on error
        }
    }
    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        const int equal = PyObject_RichCompareBool(*parameter_names[i], key, Py_EQ);
        if (equal == 1) {
            PyErr_Format(PyExc_TypeError, multiple_values_format, function_name, key);
            return -1;
        }
        if (equal < 0) {
            return -1;
        }
    }
    return 0;
}

// For a key of exact type str: 1 with *index_out set when it equals a
// parameter open to keywords, 0 when it equals none, -1 with an exception.
int match_keyword_name(PyObject *key, PyObject **const *parameter_names, Py_ssize_t n_pos,
                       Py_ssize_t *index_out, const char *function_name) noexcept {
    // The stored hash (private field, as in same_name); computed only when
    // the key holds none yet.
    Py_hash_t key_hash = reinterpret_cast<PyASCIIObject *>(key)->hash;
    if (key_hash == -1) {
        key_hash = PyObject_Hash(key);
        if (key_hash == -1) {
            return -1;
        }
    }
    for (Py_ssize_t i = n_pos; parameter_names[i] != nullptr; ++i) {
        if (same_name(*parameter_names[i], key, key_hash)) {
            *index_out = i;
            return 1;
        }
    }
    for (Py_ssize_t i = 0; i < n_pos; ++i) {
        if (same_name(*parameter_names[i], key, key_hash)) {
            PyErr_Format(PyExc_TypeError, multiple_values_format, function_name, key);
            return -1;
        }
    }
    return 0;
}

// Matches a key that the identity scan did not find, by its type.
int match_keyword(PyObject *key, PyObject **const *parameter_names, Py_ssize_t n_pos,
                  Py_ssize_t *index_out, const char *function_name) noexcept {
    if (PyUnicode_CheckExact(key)) {
        return match_keyword_name(key, parameter_names, n_pos, index_out, function_name);
    }
    if (PyType_HasFeature(Py_TYPE(key), Py_TPFLAGS_UNICODE_SUBCLASS)) {
        return match_keyword_subclass(key, parameter_names, n_pos, index_out, function_name);
    }
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
    return -1;
}

// Dictionary form: raises for the first keyword that cannot be bound.
void report_stray_keyword(PyObject *keywords, PyObject **const *parameter_names, Py_ssize_t n_pos,
                          const char *function_name) noexcept {
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    while (PyDict_Next(keywords, &position, &key, &value)) {  // borrowed
        if (find_by_identity(key, parameter_names, n_pos) >= 0) {
            continue;
        }
        Py_ssize_t index = 0;
        const int matched = match_keyword(key, parameter_names, n_pos, &index, function_name);
        if (matched == 1) {
            continue;
        }
        if (matched == 0) {
            PyErr_Format(PyExc_TypeError, unexpected_keyword_format, function_name, key);
        }
        return;
    }
}

// Every key compared equal to a parameter name, yet the lookups bound fewer
// values than there are keywords: a str subclass whose hash or equality
// disagrees with str's.  Names the first such key that no lookup bound, so
// that the failure always carries an exception.
void report_unbound_keyword(PyObject *keywords, PyObject **const *parameter_names,
                            PyObject **values, Py_ssize_t n_pos,
                            const char *function_name) noexcept {
    Py_ssize_t position = 0;
    PyObject *key = nullptr;
    PyObject *value = nullptr;
    PyObject *offender = nullptr;
    while (PyDict_Next(keywords, &position, &key, &value)) {  // borrowed
        if (PyUnicode_CheckExact(key)) {
            continue;  // equal to a name means found by the lookup
        }
        // index stays -1 when the key names no parameter.
        Py_ssize_t index = find_by_identity(key, parameter_names, n_pos);
        if (index < 0 &&
            match_keyword_subclass(key, parameter_names, n_pos, &index, function_name) < 0) {
            return;
        }
        offender = key;
        if (index < 0 || values[index] != value) {
            break;
        }
    }
    if (offender != nullptr) {
        PyErr_Format(PyExc_TypeError, unexpected_keyword_format, function_name, offender);
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() got keywords that cannot be bound", function_name);
    }
}

Py_ssize_t bind_fast_call_keywords(PyObject *keywords, PyObject *const *keyword_values,
                                   PyObject **const *parameter_names, PyObject **values,
                                   Py_ssize_t n_pos, Py_ssize_t n_kw,
                                   const char *function_name) noexcept {
    for (Py_ssize_t k = 0; k < n_kw; ++k) {
        PyObject *key = PyTuple_GET_ITEM(keywords, k);  // borrowed
        Py_ssize_t index = find_by_identity(key, parameter_names, n_pos);
        if (index < 0) {
            const int matched = match_keyword(key, parameter_names, n_pos, &index, function_name);
            if (matched < 0) {
                return -1;
            }
            if (matched == 0) {
                PyErr_Format(PyExc_TypeError, unexpected_keyword_format, function_name, key);
                return -1;
            }
        }
        Py_XSETREF(values[index], Py_NewRef(keyword_values[k]));
    }
    return 0;
}

Py_ssize_t bind_dict_keywords(PyObject *keywords, PyObject **const *parameter_names,
                              PyObject **values, Py_ssize_t n_pos, Py_ssize_t n_kw,
                              const char *function_name) noexcept {
    if (!PyArg_ValidateKeywordArguments(keywords)) {
        return -1;
    }
    Py_ssize_t extracted = 0;
    for (Py_ssize_t i = n_pos; parameter_names[i] != nullptr; ++i) {
        if (extracted >= n_kw) {
            return 0;
        }
        PyObject *value = nullptr;
        const int found = PyDict_GetItemRef(keywords, *parameter_names[i], &value);
        if (found < 0) {
            return -1;
        }
        if (found > 0) {
            values[i] = value;  // the lookup's new reference
            ++extracted;
        }
    }
    if (extracted >= n_kw) {
        return 0;
    }
    report_stray_keyword(keywords, parameter_names, n_pos, function_name);
    if (PyErr_Occurred() == nullptr) {
        report_unbound_keyword(keywords, parameter_names, values, n_pos, function_name);
    }
    return -1;
}

}  // namespace

Py_ssize_t bind_keywords(PyObject *keywords, PyObject *const *keyword_values,
                         PyObject **const *parameter_names, PyObject **values, Py_ssize_t n_pos,
                         Py_ssize_t n_kw, const char *function_name) noexcept {
    if (PyTuple_Check(keywords)) {
        return bind_fast_call_keywords(keywords, keyword_values, parameter_names, values, n_pos,
                                       n_kw, function_name);
    }
    return bind_dict_keywords(keywords, parameter_names, values, n_pos, n_kw, function_name);
}

void report_positional_count(const char *function_name, bool exact, Py_ssize_t min, Py_ssize_t max,
                             Py_ssize_t given) noexcept {
    const bool too_few = given < min;
    const char *qualifier = exact ? "exactly" : (too_few ? "at least" : "at most");
    const Py_ssize_t expected = too_few ? min : max;
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 function_name, qualifier, expected, expected == 1 ? "" : "s", given);
}

void refuse_keywords(const char *function_name, PyObject *keywords) noexcept {
    py_ref name(PySequence_GetItem(keywords, 0));
    if (name) {
        PyErr_Format(PyExc_TypeError, unexpected_keyword_format, function_name, name.get());
    }
}

}  // namespace sorvanith
