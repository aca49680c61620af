// Interned names, the module-level name lookup and the hasattr-like attribute test.
//
// Every name the module looks up, binds or reads is interned once per interpreter (see
// interpreter_state.hpp), so that dictionary lookups and keyword matching hit the
// pointer-equality fast path.
#pragma once

#include <Python.h>

#include "ref.hpp"

namespace status {

// X(identifier, text): the interned strings held by each interpreter's state.
#define STATUS_INTERNED_NAMES(X)                                                                   \
    X(dunder_doc, "__doc__")                                                                       \
    X(dunder_name, "__name__")                                                                     \
    X(dunder_import, "__import__")                                                                 \
    X(dunder_mro_entries, "__mro_entries__")                                                       \
    X(dunder_prepare, "__prepare__")                                                               \
    X(dunder_getitem, "__getitem__")                                                               \
    X(dunder_getattribute, "__getattribute__")                                                     \
    X(dunder_module, "__module__")                                                                 \
    X(dunder_qualname, "__qualname__")                                                             \
    X(dunder_orig_bases, "__orig_bases__")                                                         \
    X(dunder_signature, "__signature__")                                                           \
    X(cache_info, "_cache_info")                                                                   \
    X(os, "os")                                                                                    \
    X(enum_module, "enum")                                                                         \
    X(Enum, "Enum")                                                                                \
    X(HealthStatus, "HealthStatus")                                                                \
    X(HEALTHY, "HEALTHY")                                                                          \
    X(DEGRADED, "DEGRADED")                                                                        \
    X(UNHEALTHY, "UNHEALTHY")                                                                      \
    X(healthy_value, "healthy")                                                                    \
    X(degraded_value, "degraded")                                                                  \
    X(unhealthy_value, "unhealthy")                                                                \
    X(get_threshold, "_get_threshold")                                                             \
    X(env_var, "env_var")                                                                          \
    X(default_, "default")                                                                         \
    X(environ, "environ")                                                                          \
    X(get, "get")                                                                                  \
    X(DEGRADED_THRESHOLD, "DEGRADED_THRESHOLD")                                                    \
    X(UNHEALTHY_THRESHOLD, "UNHEALTHY_THRESHOLD")                                                  \
    X(degraded_variable, "KELMO_HEALTH_DEGRADED_THRESHOLD")                                        \
    X(unhealthy_variable, "KELMO_HEALTH_UNHEALTHY_THRESHOLD")                                      \
    X(calculate_health_status, "calculate_health_status")                                          \
    X(total_files, "total_files")                                                                  \
    X(error_count, "error_count")                                                                  \
    X(return_, "return")

enum class Name : int {
#define STATUS_NAME_ENUMERATOR(identifier, text) identifier,
    STATUS_INTERNED_NAMES(STATUS_NAME_ENUMERATOR)
#undef STATUS_NAME_ENUMERATOR
        count
};

// The module-level name lookup: `name` in `globals`, then in `builtins` (the namespace of
// the interpreter's builtins module), else NameError "name '<name>' is not defined" with
// its `name` attribute set to the name, as the interpreter's own lookup of a global sets it
// (tracebacks take their "Did you mean" suggestion from it).
// Returns a new reference, or NULL with an exception set. When `found_in_builtins` is given,
// it tells which of the two namespaces held the value.
Ref lookup_module_level(PyObject* globals, PyObject* builtins, PyObject* name,
                        bool* found_in_builtins = nullptr) noexcept;

// Tests an attribute as the built-in hasattr() does: 1 when reading it succeeds, 0 when
// the read raises AttributeError (which is cleared), -1 for any other exception.
int has_attribute(PyObject* object, PyObject* name) noexcept;

} // namespace status
