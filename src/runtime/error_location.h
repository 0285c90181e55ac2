// Error location reporting: one traceback entry for a failing operation.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

#include "traceback_site.h"

namespace sorvanith {

// One cached code object per source line.
struct line_code_entry {
    PyObject *code;  // owned
    std::int32_t line;
};

// Code objects made for traceback entries, kept for the life of the process.
// Entries 0..count-1 are in strictly ascending order of line; capacity is a
// multiple of 64 whenever entries is not null.
struct line_code_cache {
    std::int32_t count = 0;
    std::int32_t capacity = 0;
    line_code_entry *entries = nullptr;  // PyMem_Malloc'd; never freed
};

// Where `line` is among entries[0..count-1], or where it would be inserted.
// Needs count >= 1.
std::int32_t find_line_slot(const line_code_entry *entries, std::int32_t count,
                            std::int32_t line) noexcept;

// Adds one frame (qualified_name, file_name, line) to the traceback of the
// pending exception.  The module that reports passes its own cache of code
// objects and the globals of the frame (its namespace; null: no frame is
// added).  Line 0 caches nothing.  Needs the interpreter lock and a pending
// exception; the caller's failure result stands whatever happens here.
void report_error_location(line_code_cache &cache, PyObject *globals, const char *qualified_name,
                           std::int32_t line, const char *file_name) noexcept;

// The same for an entry fixed at its call site.
inline void report_error_location(line_code_cache &cache, PyObject *globals,
                                  const traceback_site &site) noexcept {
    report_error_location(cache, globals, site.qualified_name, site.line, site.file_name);
}

}  // namespace sorvanith
