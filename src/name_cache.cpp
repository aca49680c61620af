// The lookups of name_cache.hpp, and what they remember.
#include "name_cache.hpp"

#include "interpreter_state.hpp"
#include "names.hpp"

namespace status {

namespace {

// The interpreter's dict watch, or NULL when it has none (the caches then stay cold).
DictWatch*
dict_watch_for(NameCache& cache, const InterpreterState* state) noexcept
{
    if (cache.watch == nullptr && state->dict_watch != nullptr) {
        cache.watch = dict_watch_of(state->dict_watch);
    }
    return cache.watch;
}

// Points `record` at the record of `dict`, watching it. A record once set is never reset
// to NULL: the slots compare generations through it.
bool
track(DictWatch* watch, WatchedDict*& record, PyObject* dict) noexcept
{
    if (record == nullptr || record->dict != dict) {
        if (WatchedDict* found = watch_dict(watch, dict)) {
            record = found;
        }
    }
    return record != nullptr && record->dict == dict;
}

// Both namespaces are watched, with the entries of `name`, and every lookup in them by an
// exact str compares strings only: then a lookup runs no Python code, and its answer
// stands until the generation of one of the entries moves. Sets the entries when so.
bool
prepare_namespaces(NameCache& cache, const InterpreterState* state, PyObject* globals,
                   PyObject* name, WatchedName*& in_globals, WatchedName*& in_builtins) noexcept
{
    DictWatch* watch = dict_watch_for(cache, state);
    if (watch == nullptr || !track(watch, cache.globals, globals) ||
        !track(watch, cache.builtins, state->builtins)) {
        return false;
    }
    // Watching the second may have taken the first one's record back.
    if (cache.globals->dict != globals || !cache.globals->has_only_str_keys ||
        !cache.builtins->has_only_str_keys) {
        return false;
    }
    in_globals = watch_name(watch, cache.globals, name);
    in_builtins = watch_name(watch, cache.builtins, name);
    return in_globals != nullptr && in_builtins != nullptr;
}

// Whether no class on the metaclass's MRO has an attribute `name`: the metaclass's own dict
// (watched, exact str keys) or an immutable class's, which cannot change at all and whose
// keys are the exact strs its maker gave it. Runs no Python code.
bool
absent_from_metaclass(PyTypeObject* metaclass, PyObject* name) noexcept
{
    PyObject* mro = metaclass->tp_mro;
    if (mro == nullptr) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        PyTypeObject* base_type = reinterpret_cast<PyTypeObject*>(base);
        if (base_type != metaclass && !PyType_HasFeature(base_type, Py_TPFLAGS_IMMUTABLETYPE)) {
            return false;
        }
        Ref dict = Ref::steal(PyType_GetDict(base_type));
        if (!dict || PyDict_GetItemWithError(dict.get(), name) != nullptr || PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Writes the slot when `value`, just read as owner.<name>, is what type's own attribute
// lookup answers now and will answer for as long as the slot's checks hold. Everything
// here is a read that runs no Python code, so nothing can change between the checks and
// the writing; what ran during the read itself no longer matters.
[[gnu::noinline]] void
remember_class_attribute(DictWatch* watch, ClassAttributeSlot& slot, PyObject* owner,
                         PyObject* name, PyObject* value) noexcept
{
    if (!PyType_Check(owner)) {
        return;
    }
    PyTypeObject* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    PyTypeObject* metaclass = Py_TYPE(owner);
    PyObject* owner_dict = owner_type->tp_dict;
    PyObject* mro = owner_type->tp_mro;
    if (metaclass->tp_getattro != PyType_Type.tp_getattro ||
        Py_TYPE(value)->tp_descr_get != nullptr || owner_dict == nullptr ||
        PyType_HasFeature(owner_type, Py_TPFLAGS_IMMUTABLETYPE) || mro == nullptr ||
        PyTuple_GET_SIZE(mro) == 0 || PyTuple_GET_ITEM(mro, 0) != owner) {
        return;
    }
    if (PyUnstable_Type_AssignVersionTag(metaclass) == 0) {
        return;
    }
    WatchedDict* owner_record = nullptr;
    WatchedDict* metaclass_record = nullptr;
    bool metaclass_is_mutable = !PyType_HasFeature(metaclass, Py_TPFLAGS_IMMUTABLETYPE);
    if (!track(watch, owner_record, owner_dict) ||
        (metaclass_is_mutable && !track(watch, metaclass_record, metaclass->tp_dict))) {
        return;
    }
    // Watching the second may have taken the first one's record back.
    if (owner_record->dict != owner_dict || !owner_record->has_only_str_keys ||
        (metaclass_record != nullptr && !metaclass_record->has_only_str_keys)) {
        return;
    }
    WatchedName* in_owner_dict = watch_name(watch, owner_record, name);
    WatchedName* in_metaclass_dict = nullptr;
    if (metaclass_record != nullptr) {
        in_metaclass_dict = watch_name(watch, metaclass_record, name);
        if (in_metaclass_dict == nullptr) {
            return;
        }
    }
    if (in_owner_dict == nullptr) {
        return;
    }
    if (PyDict_GetItemWithError(owner_dict, name) != value) {
        PyErr_Clear();
        return;
    }
    if (!absent_from_metaclass(metaclass, name)) {
        return;
    }
    slot.owner = owner;
    slot.owner_dict = owner_dict;
    slot.in_owner_dict = in_owner_dict;
    slot.owner_generation = in_owner_dict->generation;
    slot.metaclass = metaclass;
    slot.metaclass_version = metaclass->tp_version_tag;
    slot.in_metaclass_dict = in_metaclass_dict;
    slot.metaclass_generation = in_metaclass_dict != nullptr ? in_metaclass_dict->generation : 0;
    slot.value = value;
}

} // namespace

Ref
resolve_module_level(NameCache& cache, NameSlot& slot, const InterpreterState* state,
                     PyObject* globals, PyObject* name) noexcept
{
    if (PyObject* value = current_value(slot)) {
        return Ref::borrow(value);
    }
    WatchedName* in_globals = nullptr;
    WatchedName* in_builtins = nullptr;
    bool rememberable = prepare_namespaces(cache, state, globals, name, in_globals, in_builtins);
    // When rememberable, the lookup runs no Python code: the generations read below are
    // those of the entries the value was found with.
    Ref value = lookup_module_level(globals, state->builtins, name);
    if (value && rememberable) {
        slot.value = value.get();
        slot.in_globals = in_globals;
        slot.globals_generation = in_globals->generation;
        slot.in_builtins = in_builtins;
        slot.builtins_generation = in_builtins->generation;
    }
    return value;
}

Ref
read_class_attribute(NameCache& cache, ClassAttributeSlot& slot, const InterpreterState* state,
                     PyObject* owner, PyObject* name) noexcept
{
    if (PyObject* value = current_value(slot, owner)) {
        return Ref::borrow(value);
    }
    Ref value = Ref::steal(PyObject_GetAttr(owner, name));
    if (value) {
        if (DictWatch* watch = dict_watch_for(cache, state)) {
            remember_class_attribute(watch, slot, owner, name, value.get());
        }
    }
    return value;
}

} // namespace status
