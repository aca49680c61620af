// The module's own function type, which carries _get_threshold and
// calculate_health_status.
//
// A module function behaves like a Python function of two required positional-or-keyword
// parameters: the same attributes (__name__, __qualname__, __module__ read from its
// namespace, __doc__, __annotations__, __defaults__ and __kwdefaults__ None), the same
// argument binding and messages, and the same descriptor behaviour on classes. It is
// called through vectorcall; a call with exactly two positional arguments goes straight
// to the body.
#pragma once

#include <Python.h>

#include <cstddef>

#include "interpreter_state.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace status {

struct ModuleFunction;

// The body of a module function, called with both parameters bound (borrowed
// references). Returns a new reference, or NULL with an exception set.
using FunctionBody = PyObject* (*)(ModuleFunction* function, PyObject* first,
                                   PyObject* second) noexcept;

struct ModuleFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionBody body;
    // Interned, borrowed from the interpreter state that `state_capsule` keeps alive.
    PyObject* name;
    PyObject* parameters[2];
    PyObject* doc;
    PyObject* annotations;
    // The module namespace the body resolves its names in.
    PyObject* globals;
    PyObject* dict;
    PyObject* weak_references;
    PyObject* state_capsule;
    InterpreterState* state;
    // Memory the body keeps from one call to the next (its caches), zeroed when the
    // function is made, NULL for a body that asks for none. It holds no references: the
    // function neither visits nor releases anything in it.
    void* body_memory;
};

// What distinguishes one module function from another.
struct FunctionDefinition {
    Name name;
    const char* doc;
    Name parameters[2];
    FunctionBody body;
    std::size_t body_memory_size;
};

// Makes the interpreter's module-function type, state->function_type. Returns false with
// an exception set on failure.
bool set_up_module_function_type(InterpreterState* state) noexcept;

// A new module function resolving its names in `globals`, with `annotations` (a dict)
// as its __annotations__. Returns a new reference, or NULL with an exception set.
Ref make_module_function(PyObject* state_capsule, const FunctionDefinition& definition,
                         PyObject* globals, PyObject* annotations) noexcept;

} // namespace status
