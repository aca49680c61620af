// The watcher-backed caches of name_cache.hpp.
#include "name_cache.hpp"

#include <atomic>

#include "interpreter_state.hpp"
#include "names.hpp"

namespace status {

std::atomic<std::uint64_t> watched_epoch{1};

namespace {

// Watcher callbacks must not run Python code; they only invalidate.
int
on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept
{
    watched_epoch.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int
on_type_modified(PyTypeObject*) noexcept
{
    watched_epoch.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

bool
has_only_str_keys(PyObject* dict) noexcept
{
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

// Watches the __dict__ of every mutable class on `type`'s MRO. Immutable classes cannot
// change at all, and the dictionaries of static builtin types are not theirs to watch.
bool
watch_class_dicts(const InterpreterState* state, PyTypeObject* type) noexcept
{
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        PyTypeObject* base_type = reinterpret_cast<PyTypeObject*>(base);
        if (PyType_HasFeature(base_type, Py_TPFLAGS_IMMUTABLETYPE)) {
            continue;
        }
        if (base_type->tp_dict == nullptr ||
            PyDict_Watch(state->dict_watcher, base_type->tp_dict) < 0) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

bool
watch_class(const InterpreterState* state, PyTypeObject* type) noexcept
{
    if (PyUnstable_Type_AssignVersionTag(type) != 1) {
        return false;
    }
    if (PyType_Watch(state->type_watcher, reinterpret_cast<PyObject*>(type)) < 0) {
        PyErr_Clear();
        return false;
    }
    return watch_class_dicts(state, type);
}

// Fills `slot` when `owner.<name>` is a plain class attribute, one that type's own
// attribute lookup returns straight from a class __dict__ on the MRO: no __getattribute__
// or __getattr__ on the metaclass, nothing of that name on the metaclass (which would
// otherwise be consulted first, or instead), and a value that is no descriptor and whose
// type cannot later become one unnoticed.
[[gnu::noinline]] void
remember_attribute(AttributeSlot& slot, const InterpreterState* state, PyObject* owner,
                   PyObject* name, PyObject* value, std::uint64_t epoch) noexcept
{
    if (!PyType_Check(owner)) {
        return;
    }
    PyTypeObject* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    PyTypeObject* metaclass = Py_TYPE(owner);
    if (metaclass->tp_getattro != PyType_Type.tp_getattro) {
        return;
    }
    if (_PyType_Lookup(metaclass, name) != nullptr || _PyType_Lookup(owner_type, name) != value) {
        return;
    }
    PyTypeObject* value_type = Py_TYPE(value);
    if (value_type->tp_descr_get != nullptr ||
        (value_type != owner_type && !PyType_HasFeature(value_type, Py_TPFLAGS_IMMUTABLETYPE))) {
        return;
    }
    if (!watch_class(state, owner_type) || !watch_class(state, metaclass)) {
        return;
    }
    // The lookups above may have compared keys with Python-level __eq__.
    if (current_epoch() != epoch) {
        return;
    }
    slot.owner = owner;
    slot.metaclass = metaclass;
    slot.value = value;
    slot.epoch = epoch;
}

} // namespace

void
register_watchers(InterpreterState* state) noexcept
{
    int dict_watcher = PyDict_AddWatcher(on_dict_event);
    if (dict_watcher < 0) {
        PyErr_Clear();
        return;
    }
    int type_watcher = PyType_AddWatcher(on_type_modified);
    if (type_watcher < 0) {
        PyErr_Clear();
        if (PyDict_ClearWatcher(dict_watcher) < 0) {
            PyErr_Clear();
        }
        return;
    }
    if (PyDict_Watch(dict_watcher, state->builtins) < 0) {
        PyErr_Clear();
        if (PyDict_ClearWatcher(dict_watcher) < 0 || PyType_ClearWatcher(type_watcher) < 0) {
            PyErr_Clear();
        }
        return;
    }
    state->dict_watcher = dict_watcher;
    state->type_watcher = type_watcher;
}

bool
watch_namespace(const InterpreterState* state, PyObject* globals) noexcept
{
    if (state->dict_watcher < 0 || state->type_watcher < 0) {
        return false;
    }
    if (PyDict_Watch(state->dict_watcher, globals) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

Ref
fill_module_level(NameSlot& slot, bool cacheable, const InterpreterState* state, PyObject* globals,
                  PyObject* name) noexcept
{
    std::uint64_t epoch = current_epoch();
    Ref value = lookup_module_level(globals, state->builtins, name);
    if (!value || !cacheable) {
        return value;
    }
    // A key of a str subclass may answer each lookup differently through its own __eq__,
    // without the dictionary changing; only namespaces of plain str keys give the same
    // answer for as long as they stay unchanged.
    if (!has_only_str_keys(globals)) {
        return value;
    }
    // With str keys only, this runs no Python code.
    int found_in_globals = PyDict_Contains(globals, name);
    if (found_in_globals < 0) {
        PyErr_Clear();
        return value;
    }
    if (found_in_globals == 0 && !has_only_str_keys(state->builtins)) {
        return value;
    }
    // Unchanged epoch: neither namespace changed since the lookup began, so the one that
    // holds the value still does.
    if (current_epoch() == epoch) {
        slot.value = value.get();
        slot.epoch = epoch;
    }
    return value;
}

Ref
fill_attribute(AttributeSlot& slot, bool cacheable, const InterpreterState* state, PyObject* owner,
               PyObject* name) noexcept
{
    std::uint64_t epoch = current_epoch();
    Ref value = Ref::steal(PyObject_GetAttr(owner, name));
    if (value && cacheable && current_epoch() == epoch) {
        remember_attribute(slot, state, owner, name, value.get(), epoch);
    }
    return value;
}

} // namespace status
