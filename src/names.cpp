// The module-level name lookup and the hasattr-like attribute test.
#include "names.hpp"

namespace status {

namespace {

[[gnu::cold, gnu::noinline]] void
raise_name_error(PyObject* name) noexcept
{
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // As the interpreter does it: the NameError is raised whether or not the name can be
    // given to it, and any other error (a MemoryError while it was made) is left as it is.
    PyObject* raised = PyErr_GetRaisedException();
    if (PyErr_GivenExceptionMatches(raised, PyExc_NameError) &&
        PyObject_SetAttrString(raised, "name", name) < 0) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(raised);
}

} // namespace

Ref
lookup_module_level(PyObject* globals, PyObject* builtins, PyObject* name,
                    bool* found_in_builtins) noexcept
{
    // Both lookups may run Python code (a str subclass key with its own __eq__ planted in
    // a namespace), so the value is owned the moment it is found.
    PyObject* value = PyDict_GetItemWithError(globals, name);
    if (value != nullptr) {
        if (found_in_builtins != nullptr) {
            *found_in_builtins = false;
        }
        return Ref::borrow(value);
    }
    if (PyErr_Occurred()) {
        return Ref();
    }
    value = PyDict_GetItemWithError(builtins, name);
    if (value != nullptr) {
        if (found_in_builtins != nullptr) {
            *found_in_builtins = true;
        }
        return Ref::borrow(value);
    }
    if (!PyErr_Occurred()) {
        raise_name_error(name);
    }
    return Ref();
}

int
has_attribute(PyObject* object, PyObject* name) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttr(object, name));
    if (value) {
        return 1;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

} // namespace status
