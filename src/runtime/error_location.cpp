// Error location reporting.
//
// The module runs no bytecode, so a failing operation makes a frame of its own
// for the traceback: an empty code object named after the operation, whose
// line table maps its first instruction to its first line, so that a fresh
// frame of it reports that line.  Code objects are made once per line and
// cached for the life of the process.
#include "error_location.h"

#include "exception_set_aside.h"
#include "py_ref.h"

namespace sorvanith {

namespace {

constexpr std::int32_t cache_growth = 64;

// Caches `code` for `line`, taking a reference for the cache.  A cache that
// cannot be allocated or grown caches nothing and raises nothing.
void cache_line_code(line_code_cache &cache, PyObject *code, std::int32_t line) noexcept {
    if (cache.entries == nullptr) {
        auto *entries =
            static_cast<line_code_entry *>(PyMem_Malloc(sizeof(line_code_entry) * cache_growth));
        if (entries == nullptr) {
            return;
        }
        cache.entries = entries;
        cache.capacity = cache_growth;
        cache.count = 1;
        entries[0] = {Py_NewRef(code), line};
        return;
    }
    const std::int32_t slot = find_line_slot(cache.entries, cache.count, line);
    if (slot < cache.count && cache.entries[slot].line == line) {
        // The cache changed while the code object was made.
        Py_SETREF(cache.entries[slot].code, Py_NewRef(code));
        return;
    }
    if (cache.count == cache.capacity) {
        const std::int32_t capacity = cache.capacity + cache_growth;
        auto *entries = static_cast<line_code_entry *>(
            PyMem_Realloc(cache.entries, sizeof(line_code_entry) * capacity));
        if (entries == nullptr) {
            return;
        }
        cache.entries = entries;
        cache.capacity = capacity;
    }
    for (std::int32_t i = cache.count; i > slot; --i) {
        cache.entries[i] = cache.entries[i - 1];
    }
    cache.entries[slot] = {Py_NewRef(code), line};
    ++cache.count;
}

// A new reference to the cached code object for `line`, or null.
PyObject *cached_line_code(const line_code_cache &cache, std::int32_t line) noexcept {
    if (line == 0 || cache.entries == nullptr) {
        return nullptr;
    }
    const std::int32_t slot = find_line_slot(cache.entries, cache.count, line);
    if (slot < cache.count && cache.entries[slot].line == line) {
        return Py_NewRef(cache.entries[slot].code);
    }
    return nullptr;
}

// Makes the code object for a report with the pending exception set aside,
// and puts the exception back with the traceback it had.  If the code object
// cannot be made, the exception is lost and the creation's error is pending
// instead.
PyObject *make_line_code(const char *qualified_name, std::int32_t line,
                         const char *file_name) noexcept {
    exception_set_aside pending;
    py_ref traceback(pending ? PyException_GetTraceback(pending.get()) : nullptr);
    PyObject *code = reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_name, qualified_name, line));
    if (code == nullptr) {
        pending.drop();
        return nullptr;
    }
    if (pending) {
        py_ref current(PyException_GetTraceback(pending.get()));
        if (current.get() != traceback.get()) {
            PyException_SetTraceback(pending.get(), traceback ? traceback.get() : Py_None);
        }
    }
    return code;
}

}  // namespace

std::int32_t find_line_slot(const line_code_entry *entries, std::int32_t count,
                            std::int32_t line) noexcept {
    if (line > entries[count - 1].line) {
        return count;
    }
    std::int32_t start = 0;
    std::int32_t end = count - 1;
    std::int32_t mid = 0;
    while (start < end) {
        mid = start + (end - start) / 2;
        if (line < entries[mid].line) {
            end = mid;
        } else if (line > entries[mid].line) {
            start = mid + 1;
        } else {
            return mid;
        }
    }
    return line <= entries[mid].line ? mid : mid + 1;
}

void report_error_location(line_code_cache &cache, PyObject *globals, const char *qualified_name,
                           std::int32_t line, const char *file_name) noexcept {
    PyThreadState *thread = PyThreadState_GetUnchecked();
    py_ref code(cached_line_code(cache, line));
    if (!code) {
        code.reset(make_line_code(qualified_name, line, file_name));
        if (!code) {
            return;
        }
        if (line != 0) {
            cache_line_code(cache, code.get(), line);
        }
    }
    py_ref frame(globals
                     ? reinterpret_cast<PyObject *>(PyFrame_New(
                           thread, reinterpret_cast<PyCodeObject *>(code.get()), globals, nullptr))
                     : nullptr);
    if (!frame) {
        return;
    }
    // The frame has run no instruction, so it reports the code's first line,
    // which is `line`.
    if (PyErr_Occurred() != nullptr) {
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
    }
}

}  // namespace sorvanith
