// The module's own function type, which carries _get_threshold and
// calculate_health_status.
//
// A module function behaves like a Python function of two required positional-or-keyword
// parameters: the same attributes (__name__, __qualname__, __module__ read from its
// namespace, __doc__, __annotations__, __defaults__ and __kwdefaults__ None), the same
// argument binding and messages, and the same descriptor behaviour on classes; a call that
// can run Python code counts against the recursion limit as the function's frame would
// (counted_as_frame, recursion.hpp). It is called through vectorcall; a call with its
// arguments in parameter order goes straight to the body. A function whose body keeps
// caches shows what they did as its read-only _cache_info, a dict made afresh at each
// read; a Python function has no such attribute, and dir() does not list it.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>

#include "interpreter_state.hpp"
#include "names.hpp"
#include "recursion.hpp"
#include "ref.hpp"

namespace status {

struct ModuleFunction;

// The body of a module function, called with both parameters bound (borrowed
// references). Returns a new reference, or NULL with an exception set.
using FunctionBody = PyObject* (*)(ModuleFunction* function, PyObject* first,
                                   PyObject* second) noexcept;

// What the function's _cache_info attribute shows of its body's memory: a new reference,
// or NULL with an exception set.
using DescribeBodyMemory = PyObject* (*)(const ModuleFunction* function) noexcept;

struct ModuleFunction {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    FunctionBody body;
    DescribeBodyMemory describe_body_memory;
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
    const InterpreterState* state;
    // Memory the body keeps from one call to the next (its caches), zeroed when the
    // function is made, NULL for a body that asks for none. It holds no references: the
    // function neither visits nor releases anything in it.
    void* body_memory;
};

// What distinguishes one module function from another; made by define_function().
struct FunctionDefinition {
    Name name;
    const char* doc;
    Name parameters[2];
    FunctionBody body;
    vectorcallfunc vectorcall;
    std::size_t body_memory_size;
    DescribeBodyMemory describe_body_memory;
};

// Every call whose arguments are not already in parameter order: binds them and calls the
// body, or raises the binding's TypeError. The faults are checked in the interpreter's
// order: the keywords one by one, then too many positional arguments, then unbound
// parameters. Returns a new reference, or NULL with an exception set.
[[gnu::noinline]] PyObject* call_with_binding(ModuleFunction* function, PyObject* const* args,
                                              Py_ssize_t positional_count,
                                              PyObject* keyword_names) noexcept;

// Whether the call's arguments already stand in parameter order: f(a, b), f(a, second=b)
// or f(first=a, second=b), with keyword names that are the interned parameter names
// themselves, as the compiler makes them.
inline bool
arguments_in_parameter_order(const ModuleFunction* function, Py_ssize_t positional_count,
                             PyObject* keyword_names) noexcept
{
    if (keyword_names == nullptr) [[likely]] {
        return positional_count == 2;
    }
    Py_ssize_t keyword_count = PyTuple_GET_SIZE(keyword_names);
    if (positional_count + keyword_count != 2) {
        return false;
    }
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        if (PyTuple_GET_ITEM(keyword_names, k) != function->parameters[positional_count + k]) {
            return false;
        }
    }
    return true;
}

// The vectorcall of the module functions whose body is `body`: the common call reaches the
// body directly.
template <FunctionBody body>
PyObject*
vectorcall_with_body(PyObject* self, PyObject* const* args, size_t nargsf,
                     PyObject* keyword_names) noexcept
{
    ModuleFunction* function = reinterpret_cast<ModuleFunction*>(self);
    Py_ssize_t positional_count = PyVectorcall_NARGS(nargsf);
    PyObject* result = nullptr;
    if (arguments_in_parameter_order(function, positional_count, keyword_names)) [[likely]] {
        result = body(function, args[0], args[1]);
    } else {
        result = call_with_binding(function, args, positional_count, keyword_names);
    }
    assert((PyErr_Occurred() == nullptr) ^ (result == nullptr));
    return result;
}

// The definition of the module functions whose body is `body`, parameters `first` and
// `second`, with `body_memory_size` bytes of zeroed memory for the body, which
// `describe_body_memory` shows as the function's _cache_info.
template <FunctionBody body>
constexpr FunctionDefinition
define_function(Name name, const char* doc, Name first, Name second,
                std::size_t body_memory_size = 0,
                DescribeBodyMemory describe_body_memory = nullptr) noexcept
{
    return {name,
            doc,
            {first, second},
            body,
            vectorcall_with_body<body>,
            body_memory_size,
            describe_body_memory};
}

// A new module-function type. Returns a new reference, or NULL with an exception set.
Ref make_module_function_type() noexcept;

// A new module function of the type in `state_capsule`'s state, resolving its names in
// `globals`, with `annotations` (a dict) as its __annotations__. Returns a new reference,
// or NULL with an exception set.
Ref make_module_function(PyObject* state_capsule, const FunctionDefinition& definition,
                         PyObject* globals, PyObject* annotations) noexcept;

} // namespace status
