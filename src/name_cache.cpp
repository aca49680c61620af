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

// Points `record` at the record of `dict`, watching it; when the dict cannot be watched,
// `record` keeps what it had, so that it is never NULL once set.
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

// Both namespaces are watched, and every lookup in them by an exact str compares strings
// only: then a lookup runs no Python code, and its answer stands until the generation of
// the name's entry in the namespace that answered moves (or, for a name of the builtins,
// in either).
bool
prepare_namespaces(NameCache& cache, const InterpreterState* state, PyObject* globals) noexcept
{
    DictWatch* watch = dict_watch_for(cache, state);
    if (watch == nullptr || !track(watch, cache.globals, globals) ||
        !track(watch, cache.builtins, state->builtins)) {
        return false;
    }
    // Watching the second may have taken the first one's record back.
    return cache.globals->dict == globals && cache.globals->lookups_can_be_remembered() &&
           cache.builtins->lookups_can_be_remembered();
}

// Whether no class on the metaclass's MRO has an attribute `name`. Every dict is watched
// as a class dict, immutable classes' too (their dicts can still be written behind the
// interpreter's back), and each must have exact str keys only, so that the lookups run no
// Python code.
bool
absent_from_metaclass_mro(DictWatch* watch, PyTypeObject* metaclass, PyObject* name) noexcept
{
    PyObject* mro = metaclass->tp_mro;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) > max_metaclass_mro) {
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        // A new reference, though the MRO holds the class and the class its dict.
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        WatchedDict* record = dict ? watch_class_dict(watch, dict.get()) : nullptr;
        if (record == nullptr || !record->lookups_can_be_remembered() ||
            PyDict_GetItemWithError(dict.get(), name) != nullptr) {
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
    if (PyUnstable_Type_AssignVersionTag(owner_type) == 0 ||
        PyUnstable_Type_AssignVersionTag(metaclass) == 0) {
        return;
    }
    WatchedName* class_dicts = class_dicts_entry(watch);
    std::uint64_t generation = class_dicts->generation;
    WatchedDict* owner_record = watch_class_dict(watch, owner_dict);
    if (owner_record == nullptr || !owner_record->lookups_can_be_remembered() ||
        !absent_from_metaclass_mro(watch, metaclass, name)) {
        return;
    }
    if (PyDict_GetItemWithError(owner_dict, name) != value) {
        PyErr_Clear();
        return;
    }
    // Watching one dict may have given away the record of another watched before it in
    // this very fill, which moves the generation: then one of them is no longer followed.
    if (class_dicts->generation != generation) {
        return;
    }
    slot.owner = owner;
    slot.owner_version = owner_type->tp_version_tag;
    slot.owner_mro = mro;
    slot.metaclass = metaclass;
    slot.metaclass_version = metaclass->tp_version_tag;
    slot.metaclass_mro = metaclass->tp_mro;
    slot.class_dicts = class_dicts;
    slot.class_dicts_generation = generation;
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
    bool rememberable = prepare_namespaces(cache, state, globals);
    bool found_in_builtins = false;
    // When rememberable, the lookup runs no Python code: nothing changes between it and
    // the writing of the slot.
    Ref value = lookup_module_level(globals, state->builtins, name, &found_in_builtins);
    if (!value || !rememberable) {
        return value;
    }
    WatchedName* in_globals = watch_name(cache.watch, cache.globals, name);
    WatchedName* in_builtins =
        found_in_builtins ? watch_name(cache.watch, cache.builtins, name) : nullptr;
    if (in_globals != nullptr && (in_builtins != nullptr || !found_in_builtins)) {
        slot.value = value.get();
        slot.in_globals = in_globals;
        slot.globals_generation = in_globals->generation;
        slot.in_builtins = in_builtins;
        slot.builtins_generation = in_builtins != nullptr ? in_builtins->generation : 0;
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
