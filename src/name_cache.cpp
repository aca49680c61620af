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
    if (cache.globals->dict != globals || !cache.globals->lookups_can_be_remembered() ||
        !cache.builtins->lookups_can_be_remembered()) {
        return false;
    }
    in_globals = watch_name(watch, cache.globals, name);
    in_builtins = watch_name(watch, cache.builtins, name);
    return in_globals != nullptr && in_builtins != nullptr;
}

// Follows, in `slot`, the entry of `name` in the dict of each class on the metaclass's MRO,
// and tells whether none has it. Every dict is watched, immutable classes' too (their
// dicts can still be written behind the interpreter's back), and each must have exact str
// keys only, so that the lookups run no Python code.
bool
absent_from_metaclass_mro(DictWatch* watch, ClassAttributeSlot& slot, PyTypeObject* metaclass,
                          PyObject* name) noexcept
{
    PyObject* mro = metaclass->tp_mro;
    if (mro == nullptr || PyTuple_GET_SIZE(mro) > max_metaclass_mro) {
        return false;
    }
    slot.metaclass_mro_length = static_cast<int>(PyTuple_GET_SIZE(mro));
    for (int i = 0; i < slot.metaclass_mro_length; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return false;
        }
        // A new reference, though the MRO holds the class and the class its dict.
        Ref dict = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        WatchedDict* record = nullptr;
        if (!dict || !track(watch, record, dict.get()) || !record->lookups_can_be_remembered()) {
            PyErr_Clear();
            return false;
        }
        WatchedName* entry = watch_name(watch, record, name);
        if (entry == nullptr || PyDict_GetItemWithError(dict.get(), name) != nullptr) {
            PyErr_Clear();
            return false;
        }
        slot.in_metaclass_mro[i] = entry;
        slot.metaclass_mro_generations[i] = entry->generation;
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
    // The slot is written field by field below, and only used once `owner` is set last.
    slot.owner = nullptr;
    if (!absent_from_metaclass_mro(watch, slot, metaclass, name)) {
        return;
    }
    WatchedDict* owner_record = nullptr;
    if (!track(watch, owner_record, owner_dict) || !owner_record->lookups_can_be_remembered()) {
        return;
    }
    WatchedName* in_owner_dict = watch_name(watch, owner_record, name);
    if (in_owner_dict == nullptr || PyDict_GetItemWithError(owner_dict, name) != value) {
        PyErr_Clear();
        return;
    }
    // Watching a dict may have given away the record of one watched before it.
    for (int i = 0; i < slot.metaclass_mro_length; ++i) {
        if (slot.in_metaclass_mro[i]->generation != slot.metaclass_mro_generations[i]) {
            return;
        }
    }
    slot.owner_version = owner_type->tp_version_tag;
    slot.owner_dict = owner_dict;
    slot.in_owner_dict = in_owner_dict;
    slot.owner_generation = in_owner_dict->generation;
    slot.metaclass = metaclass;
    slot.metaclass_version = metaclass->tp_version_tag;
    slot.metaclass_mro = metaclass->tp_mro;
    slot.value = value;
    slot.owner = owner;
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
