// The module `status`: its definition, PyInit_status and the module body.
//
// The body, as Python would write it:
//
//     """Health status models for the indexing service."""
//     import os
//     from enum import Enum
//     class HealthStatus(str, Enum): ...                      # health_status.cpp
//     def _get_threshold(env_var, default): ...                # thresholds.cpp
//     DEGRADED_THRESHOLD = _get_threshold(...)
//     UNHEALTHY_THRESHOLD = _get_threshold(...)
//     def calculate_health_status(total_files, error_count): ... # classification.cpp
//
// It runs once for every module object the interpreter makes from the definition. A step
// that fails leaves the names bound so far in the abandoned namespace, takes the module
// out of sys.modules and fails the import with the step's own exception.
#include <Python.h>

#include <cassert>

#include "dict_watch.hpp"
#include "interpreter_state.hpp"
#include "module_body.hpp"
#include "module_function.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace status {

namespace {

constexpr const char module_doc[] = "Health status models for the indexing service.";

/* Steps 1 to 3 */

bool
bind_doc(const BodyContext& body) noexcept
{
    Ref doc = Ref::steal(PyUnicode_FromString(module_doc));
    return doc && PyDict_SetItem(body.globals, body.state->name(Name::dunder_doc), doc.get()) == 0;
}

// The interpreter's os module, which the state took when the first execution of the body in
// this interpreter set it up.
bool
bind_os(const BodyContext& body) noexcept
{
    return PyDict_SetItem(body.globals, body.state->name(Name::os), body.state->os) == 0;
}

[[gnu::cold, gnu::noinline]] void
raise_cannot_import_enum(const InterpreterState* state, PyObject* enum_module) noexcept
{
    Ref module_name = Ref::steal(PyObject_GetAttr(enum_module, state->name(Name::dunder_name)));
    if (!module_name) {
        PyErr_Clear();
        module_name = Ref::steal(PyUnicode_FromString("<unknown module name>"));
    }
    Ref location = Ref::steal(PyModule_GetFilenameObject(enum_module));
    if (!location) {
        PyErr_Clear();
        location = Ref::steal(PyUnicode_FromString("unknown location"));
    }
    if (!module_name || !location) {
        return;
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %R from %R (%S)", state->name(Name::Enum),
                 module_name.get(), location.get());
}

// from enum import Enum: __import__("enum", globals, None, ("Enum",), 0).Enum
bool
bind_enum(const BodyContext& body) noexcept
{
    const InterpreterState* state = body.state;
    PyObject* found = PyDict_GetItemWithError(state->builtins, state->name(Name::dunder_import));
    if (found == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "__import__ not found");
        }
        return false;
    }
    Ref import = Ref::borrow(found);
    Ref fromlist = Ref::steal(PyTuple_Pack(1, state->name(Name::Enum)));
    Ref level = Ref::steal(PyLong_FromLong(0));
    if (!fromlist || !level) {
        return false;
    }
    PyObject* arguments[] = {state->name(Name::enum_module), body.globals, Py_None, fromlist.get(),
                             level.get()};
    Ref enum_module = Ref::steal(PyObject_Vectorcall(import.get(), arguments, 5, nullptr));
    if (!enum_module) {
        return false;
    }
    Ref enum_class = Ref::steal(PyObject_GetAttr(enum_module.get(), state->name(Name::Enum)));
    if (!enum_class) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_cannot_import_enum(state, enum_module.get());
        }
        return false;
    }
    enum_module.reset();
    return PyDict_SetItem(body.globals, state->name(Name::Enum), enum_class.get()) == 0;
}

/* The module body */

using Step = bool (*)(const BodyContext&) noexcept;

constexpr Step module_body_steps[] = {
    bind_doc,                     // 1. __doc__
    bind_os,                      // 2. os
    bind_enum,                    // 3. Enum
    bind_health_status,           // 4. HealthStatus
    bind_get_threshold,           // 5. _get_threshold
    bind_thresholds,              // 6, 7. DEGRADED_THRESHOLD, UNHEALTHY_THRESHOLD
    bind_calculate_health_status, // 8. calculate_health_status
};

// Takes the failed module out of sys.modules, keeping the step's exception as it was.
void
forget_failed_module(const InterpreterState* state, PyObject* globals) noexcept
{
    PyObject* step_exception = PyErr_GetRaisedException();
    PyObject* found = PyDict_GetItemWithError(globals, state->name(Name::dunder_name));
    if (found != nullptr) {
        Ref module_name = Ref::borrow(found);
        if (PyDict_DelItem(PyImport_GetModuleDict(), module_name.get()) < 0) {
            PyErr_Clear();
        }
    } else {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(step_exception);
}

// The calling interpreter's state, made and set up by the first execution of the body in
// that interpreter: every field is written here, before the state is published, and read
// only from then on. The os module is imported here, so the body's step 2 of that first
// execution binds what this import took.
Ref
interpreter_state_for_body() noexcept
{
    Ref capsule = find_interpreter_state();
    if (capsule || PyErr_Occurred()) {
        return capsule;
    }
    InterpreterState* state = nullptr;
    capsule = make_interpreter_state(&state);
    if (!capsule) {
        return Ref();
    }
    Ref function_type = make_module_function_type();
    if (!function_type) {
        return Ref();
    }
    state->function_type = reinterpret_cast<PyTypeObject*>(function_type.release());
    Ref dict_watch = make_dict_watch();
    if (!dict_watch && PyErr_Occurred()) {
        return Ref();
    }
    state->dict_watch = dict_watch.release();
    state->os = PyImport_ImportModule("os");
    if (state->os == nullptr || !publish_interpreter_state(capsule.get())) {
        return Ref();
    }
    return capsule;
}

int
status_exec(PyObject* module) noexcept
{
    Ref state_capsule = interpreter_state_for_body();
    if (!state_capsule) {
        return 1;
    }
    BodyContext body = {PyModule_GetDict(module), state_capsule.get(),
                        interpreter_state_of(state_capsule.get())};
    for (Step step : module_body_steps) {
        bool succeeded = step(body);
        assert(succeeded == (PyErr_Occurred() == nullptr));
        if (!succeeded) {
            forget_failed_module(body.state, body.globals);
            return 1;
        }
    }
    return 0;
}

/* The module definition */

PyModuleDef_Slot status_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(status_exec)},
    {0, nullptr},
};

PyModuleDef status_module = {
    PyModuleDef_HEAD_INIT,
    "status",     // m_name
    nullptr,      // m_doc: None until the body's first step
    0,            // m_size: no per-module state
    nullptr,      // m_methods: the body makes the functions
    status_slots, // m_slots
    nullptr,      // m_traverse
    nullptr,      // m_clear
    nullptr,      // m_free
};

} // namespace

} // namespace status

PyMODINIT_FUNC
PyInit_status(void)
{
    return PyModuleDef_Init(&status::status_module);
}
