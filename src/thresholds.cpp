// The thresholds:
//
//     def _get_threshold(env_var: str, default: float) -> float:
//         """Get threshold from environment variable with fallback."""
//         value = os.environ.get(env_var)      # through the module's own `os`
//         if value is None:
//             return default
//         try:
//             return float(value)
//         except ValueError:
//             return default
//
//     DEGRADED_THRESHOLD = _get_threshold("KELMO_HEALTH_DEGRADED_THRESHOLD", 0.05)
//     UNHEALTHY_THRESHOLD = _get_threshold("KELMO_HEALTH_UNHEALTHY_THRESHOLD", 0.2)
#include "module_body.hpp"
#include "module_function.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace status {

namespace {

// float(value) as the built-in does it: strings parsed directly, everything else through
// its own conversion.
Ref
convert_to_float(PyObject* value) noexcept
{
    if (PyUnicode_CheckExact(value)) {
        return Ref::steal(PyFloat_FromString(value));
    }
    return Ref::steal(PyNumber_Float(value));
}

PyObject*
read_threshold(ModuleFunction* function, PyObject* env_var, PyObject* default_value) noexcept
{
    const InterpreterState* state = function->state;
    // environ and its get are looked up afresh, so a replaced os.environ takes effect at
    // the next call; the name `os` in the namespace is never consulted.
    Ref environ = Ref::steal(PyObject_GetAttr(state->os, state->name(Name::environ)));
    if (!environ) {
        return nullptr;
    }
    Ref get = Ref::steal(PyObject_GetAttr(environ.get(), state->name(Name::get)));
    if (!get) {
        return nullptr;
    }
    Ref value = Ref::steal(PyObject_CallOneArg(get.get(), env_var));
    if (!value) {
        return nullptr;
    }
    if (value.get() == Py_None) {
        return Py_NewRef(default_value);
    }
    Ref threshold = convert_to_float(value.get());
    if (threshold) {
        return threshold.release();
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
        PyErr_Clear();
        return Py_NewRef(default_value);
    }
    return nullptr;
}

// Every step may run Python code (os.environ's get, the conversion), so the whole call
// counts as a frame.
PyObject*
get_threshold(ModuleFunction* function, PyObject* env_var, PyObject* default_value) noexcept
{
    return counted_as_frame(read_threshold, function, env_var, default_value);
}

constexpr FunctionDefinition get_threshold_definition = define_function<get_threshold>(
    Name::get_threshold, "Get threshold from environment variable with fallback.", Name::env_var,
    Name::default_);

// constant = _get_threshold(variable, default), with _get_threshold resolved now.
bool
bind_threshold(const BodyContext& body, Name constant, Name variable, double default_value) noexcept
{
    const InterpreterState* state = body.state;
    Ref function =
        lookup_module_level(body.globals, state->builtins, state->name(Name::get_threshold));
    if (!function) {
        return false;
    }
    Ref default_object = Ref::steal(PyFloat_FromDouble(default_value));
    if (!default_object) {
        return false;
    }
    PyObject* arguments[] = {state->name(variable), default_object.get()};
    Ref threshold = Ref::steal(PyObject_Vectorcall(function.get(), arguments, 2, nullptr));
    if (!threshold) {
        return false;
    }
    return PyDict_SetItem(body.globals, state->name(constant), threshold.get()) == 0;
}

} // namespace

bool
bind_get_threshold(const BodyContext& body) noexcept
{
    const InterpreterState* state = body.state;
    PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations ||
        PyDict_SetItem(annotations.get(), state->name(Name::env_var), str_type) < 0 ||
        PyDict_SetItem(annotations.get(), state->name(Name::default_), float_type) < 0 ||
        PyDict_SetItem(annotations.get(), state->name(Name::return_), float_type) < 0) {
        return false;
    }
    Ref function = make_module_function(body.state_capsule, get_threshold_definition, body.globals,
                                        annotations.get());
    if (!function) {
        return false;
    }
    return PyDict_SetItem(body.globals, state->name(Name::get_threshold), function.get()) == 0;
}

bool
bind_thresholds(const BodyContext& body) noexcept
{
    return bind_threshold(body, Name::DEGRADED_THRESHOLD, Name::degraded_variable, 0.05) &&
           bind_threshold(body, Name::UNHEALTHY_THRESHOLD, Name::unhealthy_variable, 0.2);
}

} // namespace status
