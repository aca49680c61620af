// What the module keeps per interpreter.
//
// The module has no per-module state; what it needs beyond a module's namespace lives
// once per interpreter, in a capsule stored in the interpreter's own dictionary
// (PyInterpreterState_GetDict), which the interpreter clears when it is finalized:
//   - the interned names of names.hpp;
//   - the namespace of the interpreter's builtins module, for the module-level lookup;
//   - the `os` module, imported by the first execution of the module body in that
//     interpreter and kept for the interpreter's life;
//   - the type of the module functions;
//   - the dict and type watcher ids that keep the name caches honest (name_cache.hpp).
// Each module function holds a strong reference to the capsule, so the state outlives
// every object that points into it.
#pragma once

#include <Python.h>

#include "names.hpp"
#include "ref.hpp"

namespace status {

struct InterpreterState {
    PyObject* names[static_cast<int>(Name::count)] = {};
    PyObject* builtins = nullptr;
    PyObject* os = nullptr;
    PyTypeObject* function_type = nullptr;
    // -1 when the interpreter had no watcher id left: the caches then stay cold.
    int dict_watcher = -1;
    int type_watcher = -1;

    PyObject* name(Name which) const noexcept { return names[static_cast<int>(which)]; }
};

// The capsule holding the calling interpreter's state, made on first use. Returns a new
// reference, or NULL with an exception set.
Ref acquire_interpreter_state() noexcept;

// The state inside a capsule returned by acquire_interpreter_state().
InterpreterState* interpreter_state_of(PyObject* capsule) noexcept;

} // namespace status
