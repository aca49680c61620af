// The module-function type: layout, attributes, descriptor behaviour, vectorcall and
// argument binding.
#include "module_function.hpp"

#include <cassert>
#include <cstddef>

namespace status {

namespace {

ModuleFunction*
as_function(PyObject* self) noexcept
{
    return reinterpret_cast<ModuleFunction*>(self);
}

/* Argument binding */

// The binding faults, raised with the texts of a Python function's binding.
[[gnu::cold, gnu::noinline]] void
raise_too_many_positional(const ModuleFunction* function, Py_ssize_t given) noexcept
{
    PyErr_Format(PyExc_TypeError, "%U() takes %zd positional argument%s but %zd%s were given",
                 function->name, Py_ssize_t{2}, "s", given, "");
}

[[gnu::cold, gnu::noinline]] void
raise_missing(const ModuleFunction* function, PyObject* const bound[2]) noexcept
{
    Ref names;
    Py_ssize_t missing = 0;
    if (bound[0] == nullptr && bound[1] == nullptr) {
        missing = 2;
        names = Ref::steal(
            PyUnicode_FromFormat("%R and %R", function->parameters[0], function->parameters[1]));
    } else {
        missing = 1;
        names = Ref::steal(
            PyUnicode_FromFormat("%R", function->parameters[bound[0] == nullptr ? 0 : 1]));
    }
    if (!names) {
        return;
    }
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 function->name, missing, missing > 1 ? "s" : "", names.get());
}

[[gnu::cold, gnu::noinline]] void
raise_keywords_must_be_strings() noexcept
{
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
}

[[gnu::cold, gnu::noinline]] void
raise_unexpected_keyword(const ModuleFunction* function, PyObject* keyword) noexcept
{
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", function->name,
                 keyword);
}

[[gnu::cold, gnu::noinline]] void
raise_multiple_values(const ModuleFunction* function, PyObject* parameter) noexcept
{
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'", function->name,
                 parameter);
}

// The parameter a keyword names: its index, -1 with an exception set, or -2 for none.
// Keywords are nearly always interned, so identity is tried before equality, as the
// interpreter's own binding does; the equality test may run a str subclass's __eq__.
Py_ssize_t
parameter_index(const ModuleFunction* function, PyObject* keyword) noexcept
{
    for (Py_ssize_t index = 0; index < 2; ++index) {
        if (function->parameters[index] == keyword) {
            return index;
        }
    }
    for (Py_ssize_t index = 0; index < 2; ++index) {
        int equal = PyObject_RichCompareBool(keyword, function->parameters[index], Py_EQ);
        if (equal != 0) {
            return equal > 0 ? index : -1;
        }
    }
    return -2;
}

} // namespace

PyObject*
call_with_binding(ModuleFunction* function, PyObject* const* args, Py_ssize_t positional_count,
                  PyObject* keyword_names) noexcept
{
    // Borrowed from the caller's argument vector, which outlives the call.
    PyObject* bound[2] = {nullptr, nullptr};
    for (Py_ssize_t index = 0; index < positional_count && index < 2; ++index) {
        bound[index] = args[index];
    }
    Py_ssize_t keyword_count = keyword_names == nullptr ? 0 : PyTuple_GET_SIZE(keyword_names);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(keyword_names, k);
        if (!PyUnicode_Check(keyword)) {
            raise_keywords_must_be_strings();
            return nullptr;
        }
        Py_ssize_t index = parameter_index(function, keyword);
        if (index == -1) {
            return nullptr;
        }
        if (index == -2) {
            raise_unexpected_keyword(function, keyword);
            return nullptr;
        }
        if (bound[index] != nullptr) {
            raise_multiple_values(function, function->parameters[index]);
            return nullptr;
        }
        bound[index] = args[positional_count + k];
    }
    if (positional_count > 2) {
        raise_too_many_positional(function, positional_count);
        return nullptr;
    }
    if (bound[0] == nullptr || bound[1] == nullptr) {
        raise_missing(function, bound);
        return nullptr;
    }
    return function->body(function, bound[0], bound[1]);
}

namespace {

/* Attributes */

PyObject*
ModuleFunction_get_name(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->name);
}

PyObject*
ModuleFunction_get_doc(PyObject* self, void*) noexcept
{
    return Py_NewRef(as_function(self)->doc);
}

// Read from the namespace each time, so that it follows a renamed module.
PyObject*
ModuleFunction_get_module(PyObject* self, void*) noexcept
{
    ModuleFunction* function = as_function(self);
    PyObject* module_name =
        PyDict_GetItemWithError(function->globals, function->state->name(Name::dunder_name));
    if (module_name != nullptr) {
        return Py_NewRef(module_name);
    }
    if (PyErr_Occurred()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject*
ModuleFunction_get_annotations(PyObject* self, void*) noexcept
{
    // Only a garbage collection that found the function in a cycle clears the dict; a
    // finalizer may still read it afterwards, and then gets an empty one, as it would
    // from a Python function.
    ModuleFunction* function = as_function(self);
    if (function->annotations == nullptr) {
        function->annotations = PyDict_New();
        if (function->annotations == nullptr) {
            return nullptr;
        }
    }
    return Py_NewRef(function->annotations);
}

PyObject*
ModuleFunction_get_none(PyObject*, void*) noexcept
{
    Py_RETURN_NONE;
}

PyObject*
ModuleFunction_get_type_params(PyObject*, void*) noexcept
{
    return PyTuple_New(0);
}

// inspect.Signature([Parameter(name, POSITIONAL_OR_KEYWORD, annotation=...), ...],
//                   return_annotation=...), from the annotations as they stand now.
PyObject*
ModuleFunction_get_signature(PyObject* self, void*) noexcept
{
    ModuleFunction* function = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) {
        return nullptr;
    }
    // Each step is checked before the next: a lookup made while an exception is set may
    // clear it, and the read would then fail with none.
    Ref parameter_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    if (!parameter_class) {
        return nullptr;
    }
    Ref signature_class = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!signature_class) {
        return nullptr;
    }
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) {
        return nullptr;
    }
    Ref empty = Ref::steal(PyObject_GetAttrString(parameter_class.get(), "empty"));
    if (!empty) {
        return nullptr;
    }
    Ref parameters = Ref::steal(PyList_New(0));
    if (!parameters) {
        return nullptr;
    }
    Ref annotations = Ref::steal(ModuleFunction_get_annotations(self, nullptr));
    if (!annotations) {
        return nullptr;
    }
    auto annotation_of = [&](PyObject* key) -> Ref {
        PyObject* found = PyDict_GetItemWithError(annotations.get(), key);
        if (found == nullptr && PyErr_Occurred()) {
            return Ref();
        }
        return Ref::borrow(found != nullptr ? found : empty.get());
    };
    for (PyObject* parameter_name : function->parameters) {
        Ref annotation = annotation_of(parameter_name);
        if (!annotation) {
            return nullptr;
        }
        Ref arguments = Ref::steal(PyTuple_Pack(2, parameter_name, kind.get()));
        Ref keywords = Ref::steal(Py_BuildValue("{sO}", "annotation", annotation.get()));
        if (!arguments || !keywords) {
            return nullptr;
        }
        Ref parameter =
            Ref::steal(PyObject_Call(parameter_class.get(), arguments.get(), keywords.get()));
        if (!parameter || PyList_Append(parameters.get(), parameter.get()) < 0) {
            return nullptr;
        }
    }
    Ref return_annotation = annotation_of(function->state->name(Name::return_));
    if (!return_annotation) {
        return nullptr;
    }
    Ref arguments = Ref::steal(PyTuple_Pack(1, parameters.get()));
    Ref keywords = Ref::steal(Py_BuildValue("{sO}", "return_annotation", return_annotation.get()));
    if (!arguments || !keywords) {
        return nullptr;
    }
    return PyObject_Call(signature_class.get(), arguments.get(), keywords.get());
}

// Whether the attribute name `name` is `expected`, an interned name: by identity for the
// interned names of nearly every attribute access, else by value.
bool
is_attribute_name(PyObject* name, PyObject* expected) noexcept
{
    if (name == expected) {
        return true;
    }
    if (!PyUnicode_Check(name) || (PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name))) {
        return false;
    }
    return PyUnicode_Compare(name, expected) == 0;
}

// Whether `name` is _cache_info of a function whose body keeps caches; for any other
// function it is an attribute like any other.
bool
is_cache_info(const ModuleFunction* function, PyObject* name) noexcept
{
    return function->describe_body_memory != nullptr &&
           is_attribute_name(name, function->state->name(Name::cache_info));
}

// __module__, __signature__ and _cache_info belong to the function alone. As descriptors
// of the type they would also answer on the type itself, where a Python function's type
// shows none of them: its __module__ is its module's name, and inspect finds no signature
// there.
PyObject*
ModuleFunction_getattro(PyObject* self, PyObject* name) noexcept
{
    const ModuleFunction* function = as_function(self);
    const InterpreterState* state = function->state;
    if (is_attribute_name(name, state->name(Name::dunder_module))) {
        return ModuleFunction_get_module(self, nullptr);
    }
    if (is_attribute_name(name, state->name(Name::dunder_signature))) {
        return ModuleFunction_get_signature(self, nullptr);
    }
    if (is_cache_info(function, name)) {
        return function->describe_body_memory(function);
    }
    return PyObject_GenericGetAttr(self, name);
}

// All three are read-only, as the other attributes of the function are.
int
ModuleFunction_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept
{
    const ModuleFunction* function = as_function(self);
    const InterpreterState* state = function->state;
    if (is_attribute_name(name, state->name(Name::dunder_module)) ||
        is_attribute_name(name, state->name(Name::dunder_signature)) ||
        is_cache_info(function, name)) {
        PyErr_Format(PyExc_AttributeError, "attribute '%U' of '%s' objects is not writable", name,
                     Py_TYPE(self)->tp_name);
        return -1;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// Pickled and copied by reference: the qualified name, found again in __module__.
PyObject*
ModuleFunction_reduce(PyObject* self, PyObject*) noexcept
{
    return Py_NewRef(as_function(self)->name);
}

PyObject*
ModuleFunction_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->name, self);
}

// Binds like a Python function: unchanged when read from a class, a bound method when
// read from an instance.
PyObject*
ModuleFunction_descr_get(PyObject* self, PyObject* instance, PyObject*) noexcept
{
    if (instance == nullptr || instance == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, instance);
}

/* Lifetime */

int
ModuleFunction_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    ModuleFunction* function = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(function->doc);
    Py_VISIT(function->annotations);
    Py_VISIT(function->globals);
    Py_VISIT(function->dict);
    Py_VISIT(function->state_capsule);
    return 0;
}

// The namespace and the state stay: the body needs them for as long as the function can
// be called, and a namespace caught in a cycle is broken up by its own clear.
int
ModuleFunction_clear(PyObject* self) noexcept
{
    ModuleFunction* function = as_function(self);
    Py_CLEAR(function->annotations);
    Py_CLEAR(function->dict);
    return 0;
}

// What clear leaves, released once no one can reach the function.
void
ModuleFunction_dealloc(PyObject* self) noexcept
{
    ModuleFunction* function = as_function(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (function->weak_references != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    ModuleFunction_clear(self);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->globals);
    Py_CLEAR(function->state_capsule);
    PyMem_Free(function->body_memory);
    type->tp_free(self);
    Py_DECREF(type);
}

PyGetSetDef ModuleFunction_getset[] = {
    {"__name__", ModuleFunction_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", ModuleFunction_get_name, nullptr, nullptr, nullptr},
    {"__doc__", ModuleFunction_get_doc, nullptr, nullptr, nullptr},
    {"__annotations__", ModuleFunction_get_annotations, nullptr, nullptr, nullptr},
    {"__defaults__", ModuleFunction_get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", ModuleFunction_get_none, nullptr, nullptr, nullptr},
    {"__type_params__", ModuleFunction_get_type_params, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef ModuleFunction_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(ModuleFunction, vectorcall), Py_READONLY,
     nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(ModuleFunction, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(ModuleFunction, weak_references), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef ModuleFunction_methods[] = {
    {"__reduce__", ModuleFunction_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ModuleFunction_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(ModuleFunction_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(ModuleFunction_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(ModuleFunction_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(ModuleFunction_setattro)},
    {Py_tp_traverse, reinterpret_cast<void*>(ModuleFunction_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ModuleFunction_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ModuleFunction_dealloc)},
    {Py_tp_getset, ModuleFunction_getset},
    {Py_tp_members, ModuleFunction_members},
    {Py_tp_methods, ModuleFunction_methods},
    {0, nullptr},
};

PyType_Spec ModuleFunction_spec = {
    "status.module_function", // name
    sizeof(ModuleFunction),   // basicsize
    0,                        // itemsize
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION, // flags
    ModuleFunction_slots,                  // slots
};

} // namespace

Ref
make_module_function_type() noexcept
{
    Ref type = Ref::steal(PyType_FromSpec(&ModuleFunction_spec));
    // The interpreter's type creation (3.12 and 3.13) fails one of its allocations with no
    // exception set: a failed allocation is a MemoryError, whichever one it was.
    if (!type && !PyErr_Occurred()) {
        PyErr_NoMemory();
    }
    return type;
}

Ref
make_module_function(PyObject* state_capsule, const FunctionDefinition& definition,
                     PyObject* globals, PyObject* annotations) noexcept
{
    const InterpreterState* state = interpreter_state_of(state_capsule);
    Ref doc = Ref::steal(PyUnicode_FromString(definition.doc));
    if (!doc) {
        return Ref();
    }
    void* body_memory = nullptr;
    if (definition.body_memory_size > 0) {
        body_memory = PyMem_Calloc(1, definition.body_memory_size);
        if (body_memory == nullptr) {
            PyErr_NoMemory();
            return Ref();
        }
    }
    ModuleFunction* function = PyObject_GC_New(ModuleFunction, state->function_type);
    if (function == nullptr) {
        PyMem_Free(body_memory);
        return Ref();
    }
    function->vectorcall = definition.vectorcall;
    function->body = definition.body;
    function->describe_body_memory = definition.describe_body_memory;
    function->name = state->name(definition.name);
    function->parameters[0] = state->name(definition.parameters[0]);
    function->parameters[1] = state->name(definition.parameters[1]);
    function->doc = doc.release();
    function->annotations = Py_NewRef(annotations);
    function->globals = Py_NewRef(globals);
    function->dict = nullptr;
    function->weak_references = nullptr;
    function->state_capsule = Py_NewRef(state_capsule);
    function->state = state;
    function->body_memory = body_memory;
    PyObject_GC_Track(function);
    return Ref::steal(reinterpret_cast<PyObject*>(function));
}

} // namespace status
