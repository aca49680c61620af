// What the module keeps per interpreter.
//
// The module has no per-module state; what it needs beyond a module's namespace lives
// once per interpreter, in a capsule stored in the interpreter's own dictionary
// (PyInterpreterState_GetDict), which the interpreter clears when it is finalized. Each
// module function holds a strong reference to the capsule, so the state outlives every
// object that points into it.
//
// This file is the bottom layer: it makes the state with its names and builtins, and
// releases every field when the state dies. The other fields are made by the files that
// own them and written once, by the one function that sets the state up (status_module.cpp),
// before the state is published; from then on every reader sees it const.
#pragma once

#include <Python.h>

#include "names.hpp"
#include "ref.hpp"

namespace status {

struct InterpreterState {
    // The interned names of names.hpp.
    PyObject* names[static_cast<int>(Name::count)] = {};
    // The namespace of the interpreter's builtins module, for the module-level lookup.
    PyObject* builtins = nullptr;
    // The interpreter's os module, which the module body binds as `os` and _get_threshold
    // reads os.environ through.
    PyObject* os = nullptr;
    // The type of the module functions (module_function.cpp).
    PyTypeObject* function_type = nullptr;
    // The dict watch behind the name caches, as a capsule (dict_watch.cpp); NULL when the
    // interpreter had no watcher id to give, and the caches stay cold.
    PyObject* dict_watch = nullptr;

    PyObject* name(Name which) const noexcept { return names[static_cast<int>(which)]; }
};

// The capsule holding the calling interpreter's state as a new reference; an empty Ref
// with no exception set when the interpreter has none yet, or with an exception set on
// failure.
Ref find_interpreter_state() noexcept;

// A new state with its names and builtins, in a capsule the interpreter does not know yet;
// `state` is set to it, for its setup to write the other fields. Returns a new reference,
// or NULL with an exception set.
Ref make_interpreter_state(InterpreterState** state) noexcept;

// Makes a state from make_interpreter_state(), once set up, the calling interpreter's.
// Returns false with an exception set on failure.
bool publish_interpreter_state(PyObject* capsule) noexcept;

// The state inside a capsule made by make_interpreter_state().
const InterpreterState* interpreter_state_of(PyObject* capsule) noexcept;

} // namespace status
