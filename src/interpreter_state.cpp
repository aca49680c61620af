// The per-interpreter state: made on first use, freed with the interpreter's dictionary.
#include "interpreter_state.hpp"

#include <new>

namespace status {

namespace {

// The key in the interpreter's dictionary, and the capsule's name.
constexpr const char state_key[] = "status._interpreter_state";

constexpr const char* name_texts[] = {
#define STATUS_NAME_TEXT(identifier, text) text,
    STATUS_INTERNED_NAMES(STATUS_NAME_TEXT)
#undef STATUS_NAME_TEXT
};
static_assert(sizeof(name_texts) / sizeof(name_texts[0]) == static_cast<size_t>(Name::count));

void
free_state(InterpreterState* state) noexcept
{
    for (PyObject*& name : state->names) {
        Py_CLEAR(name);
    }
    Py_CLEAR(state->builtins);
    Py_CLEAR(state->os);
    Py_CLEAR(state->function_type);
    Py_CLEAR(state->dict_watch);
    state->~InterpreterState();
    PyMem_Free(state);
}

void
destroy_capsule(PyObject* capsule) noexcept
{
    free_state(static_cast<InterpreterState*>(PyCapsule_GetPointer(capsule, state_key)));
}

// The namespace of the interpreter's builtins module, as a new reference.
//
// PyEval_GetBuiltins() answers with the builtins of the running frame, which an exec()
// with a __builtins__ of its own can make anything. A thread state with no frame gets the
// interpreter's own, so the question is asked on a fresh one.
PyObject*
interpreter_builtins() noexcept
{
    PyThreadState* scratch = PyThreadState_New(PyInterpreterState_Get());
    if (scratch == nullptr) {
        PyErr_NoMemory();
        return nullptr;
    }
    PyThreadState* caller = PyThreadState_Swap(scratch);
    PyObject* builtins = Py_XNewRef(PyEval_GetBuiltins());
    PyThreadState_Swap(caller);
    PyThreadState_Clear(scratch);
    PyThreadState_Delete(scratch);
    if (builtins == nullptr && !PyErr_Occurred()) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no builtins");
    }
    return builtins;
}

// The key of the state in the interpreter's dictionary.
Ref
state_key_object() noexcept
{
    return Ref::steal(PyUnicode_FromString(state_key));
}

PyObject*
interpreter_dict() noexcept
{
    PyObject* dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (dict == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the interpreter has no state dictionary");
    }
    return dict;
}

} // namespace

Ref
find_interpreter_state() noexcept
{
    PyObject* dict = interpreter_dict();
    Ref key = state_key_object();
    if (dict == nullptr || !key) {
        return Ref();
    }
    PyObject* found = PyDict_GetItemWithError(dict, key.get());
    if (found == nullptr || !PyCapsule_IsValid(found, state_key)) {
        return Ref();
    }
    return Ref::borrow(found);
}

Ref
make_interpreter_state(InterpreterState** made) noexcept
{
    // The interpreter's allocator rather than operator new: the module then needs no C++
    // runtime library, which would cost every process a shared-library load at import.
    void* memory = PyMem_Malloc(sizeof(InterpreterState));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    InterpreterState* state = new (memory) InterpreterState();
    Ref capsule = Ref::steal(PyCapsule_New(state, state_key, destroy_capsule));
    if (!capsule) {
        free_state(state);
        return Ref();
    }
    // From here on the capsule owns the state: every early return frees it.
    for (int i = 0; i < static_cast<int>(Name::count); ++i) {
        state->names[i] = PyUnicode_InternFromString(name_texts[i]);
        if (state->names[i] == nullptr) {
            return Ref();
        }
    }
    state->builtins = interpreter_builtins();
    if (state->builtins == nullptr) {
        return Ref();
    }
    *made = state;
    return capsule;
}

bool
publish_interpreter_state(PyObject* capsule) noexcept
{
    PyObject* dict = interpreter_dict();
    Ref key = state_key_object();
    return dict != nullptr && key && PyDict_SetItem(dict, key.get(), capsule) == 0;
}

const InterpreterState*
interpreter_state_of(PyObject* capsule) noexcept
{
    return static_cast<InterpreterState*>(PyCapsule_GetPointer(capsule, state_key));
}

} // namespace status
