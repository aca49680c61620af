// The lookups of name_cache.hpp, and how they fill their slots.
#include "name_cache.hpp"

#include "interpreter_state.hpp"
#include "names.hpp"

namespace status {

namespace {

/* Backing off */

// As the interpreter's specializer caps its backoff: at most 2**12 - 1 misses skipped.
constexpr std::uint8_t max_backoff_exponent = 12;

void
back_off(SlotCounters& counters) noexcept
{
    if (counters.backoff_exponent < max_backoff_exponent) {
        ++counters.backoff_exponent;
    }
    counters.misses_to_skip = static_cast<std::uint16_t>((1u << counters.backoff_exponent) - 1);
}

// A miss of a slot, `was_filled` when it held a fill that is no longer current. Returns
// whether this miss may try to fill the slot.
bool
may_fill_on_miss(SlotCounters& counters, bool was_filled) noexcept
{
    ++counters.lookups;
    if (was_filled) {
        ++counters.invalidations;
        if (counters.hits == counters.hits_at_fill) {
            back_off(counters);
        } else {
            counters.backoff_exponent = 0;
        }
    }
    if (counters.misses_to_skip > 0) {
        --counters.misses_to_skip;
        return false;
    }
    return true;
}

void
count_fill(SlotCounters& counters) noexcept
{
    ++counters.fills;
    counters.hits_at_fill = counters.hits;
}

void
count_refusal(SlotCounters& counters) noexcept
{
    ++counters.refusals;
    back_off(counters);
}

/* Module-level names */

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
// `record` keeps what it had (can_fill_from() then tells it follows another dict).
void
follow_dict(DictWatch* watch, DictRecord*& record, PyObject* dict) noexcept
{
    if (!can_fill_from(record, dict)) {
        if (DictRecord* found = watch_dict(watch, dict)) {
            record = found;
        }
    }
}

// Where a lookup about to be made may fill its slot from: the module namespace, or both
// namespaces, when each is followed by a record that can be filled from and a lookup by an
// exact str in it runs no Python code. Its answer then stands until the generation of the
// name's entry in the namespace that answered moves (or, for a name of the builtins, in
// either).
struct FillableNamespaces {
    bool globals;
    bool builtins;
};

FillableNamespaces
fillable_namespaces(NameCache& cache, const InterpreterState* state, PyObject* globals) noexcept
{
    DictWatch* watch = dict_watch_for(cache, state);
    if (watch == nullptr) {
        return {false, false};
    }
    follow_dict(watch, cache.globals, globals);
    follow_dict(watch, cache.builtins, state->builtins);
    // Watching the second may have taken the first one's record back.
    bool from_globals = can_fill_from(cache.globals, globals) && has_only_exact_str_keys(globals);
    bool from_builtins = from_globals && can_fill_from(cache.builtins, state->builtins) &&
                         has_only_exact_str_keys(state->builtins);
    return {from_globals, from_builtins};
}

// Fills the slot with `value`, just found by a lookup that ran no Python code, in the
// builtins when `found_in_builtins`. Returns false when a record had no room for the name.
bool
fill_name_slot(NameCache& cache, NameSlot& slot, PyObject* name, PyObject* value,
               bool found_in_builtins) noexcept
{
    const NameGeneration* in_globals = watch_name(cache.watch, cache.globals, name);
    const NameGeneration* in_builtins =
        found_in_builtins ? watch_name(cache.watch, cache.builtins, name) : nullptr;
    if (in_globals == nullptr || (found_in_builtins && in_builtins == nullptr)) {
        return false;
    }
    slot.value = value;
    slot.in_globals = in_globals;
    slot.globals_generation = in_globals->value;
    slot.in_builtins = in_builtins;
    slot.builtins_generation = in_builtins != nullptr ? in_builtins->value : 0;
    return true;
}

/* Class attributes */

// Whether no class on the metaclass's MRO has an attribute `name`. Every dict is watched
// as a class dict, immutable classes' too (their dicts can still be written behind the
// interpreter's back), and each must have exact str keys only, so that the lookups run no
// Python code.
bool
absent_from_metaclass_mro(DictWatch* watch, PyTypeObject* metaclass, PyObject* name) noexcept
{
    PyObject* mro = metaclass->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        // The interpreter refuses an MRO with anything but classes in it.
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        // A new reference, though the MRO holds the class and the class its dict.
        Ref dict = Ref::steal(PyType_GetDict(base));
        DictRecord* record = dict ? watch_class_dict(watch, dict.get()) : nullptr;
        if (!can_fill_from(record, dict.get()) || !has_only_exact_str_keys(dict.get()) ||
            PyDict_GetItemWithError(dict.get(), name) != nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// Fills the slot when `value`, just read as owner.<name>, is what type's own attribute
// lookup answers now and will answer for as long as the slot's checks hold. Everything
// here is a read that runs no Python code, so nothing can change between the checks and
// the filling; what ran during the read itself no longer matters. Returns false when the
// answer cannot be followed so.
[[gnu::noinline]] bool
fill_class_attribute_slot(DictWatch* watch, ClassAttributeSlot& slot, PyObject* owner,
                          PyObject* name, PyObject* value) noexcept
{
    if (!PyType_Check(owner)) {
        return false;
    }
    PyTypeObject* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    PyTypeObject* metaclass = Py_TYPE(owner);
    PyObject* mro = owner_type->tp_mro;
    if (metaclass->tp_getattro != PyType_Type.tp_getattro ||
        Py_TYPE(value)->tp_descr_get != nullptr || PyTuple_GET_SIZE(mro) == 0 ||
        PyTuple_GET_ITEM(mro, 0) != owner) {
        return false;
    }
    if (PyUnstable_Type_AssignVersionTag(owner_type) == 0 ||
        PyUnstable_Type_AssignVersionTag(metaclass) == 0) {
        return false;
    }
    const ClassDictsGeneration* class_dicts = class_dicts_generation(watch);
    std::uint64_t generation = class_dicts->value;
    // A static type's dict is the interpreter's (tp_dict may be NULL), so it is asked for.
    Ref owner_dict = Ref::steal(PyType_GetDict(owner_type));
    DictRecord* owner_record = owner_dict ? watch_class_dict(watch, owner_dict.get()) : nullptr;
    if (!can_fill_from(owner_record, owner_dict.get()) ||
        !has_only_exact_str_keys(owner_dict.get()) ||
        !absent_from_metaclass_mro(watch, metaclass, name)) {
        PyErr_Clear();
        return false;
    }
    if (PyDict_GetItemWithError(owner_dict.get(), name) != value) {
        PyErr_Clear();
        return false;
    }
    // Watching one dict may have given away the record of another watched before it in
    // this very fill, which moves the generation: then one of them is no longer followed.
    if (class_dicts->value != generation) {
        return false;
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
    return true;
}

} // namespace

Ref
resolve_module_level(NameCache& cache, NameSlot& slot, const InterpreterState* state,
                     PyObject* globals, PyObject* name) noexcept
{
    if (PyObject* value = current_value(slot)) {
        count_hit(slot);
        return Ref::borrow(value);
    }
    bool may_fill = may_fill_on_miss(slot.counters, slot.value != nullptr);
    slot.value = nullptr;
    if (!may_fill) {
        return lookup_module_level(globals, state->builtins, name);
    }
    FillableNamespaces fillable = fillable_namespaces(cache, state, globals);
    bool found_in_builtins = false;
    // When the namespace that answers is fillable, the lookup ran no Python code: nothing
    // changed between it and the filling of the slot.
    Ref value = lookup_module_level(globals, state->builtins, name, &found_in_builtins);
    if (!value) {
        return value;
    }
    if ((found_in_builtins ? fillable.builtins : fillable.globals) &&
        fill_name_slot(cache, slot, name, value.get(), found_in_builtins)) {
        count_fill(slot.counters);
    } else {
        count_refusal(slot.counters);
    }
    return value;
}

Ref
read_class_attribute(NameCache& cache, ClassAttributeSlot& slot, const InterpreterState* state,
                     PyObject* owner, PyObject* name) noexcept
{
    if (PyObject* value = current_value(slot, owner)) {
        count_hit(slot);
        return Ref::borrow(value);
    }
    bool may_fill = may_fill_on_miss(slot.counters, slot.value != nullptr);
    slot.owner = nullptr;
    slot.value = nullptr;
    Ref value = Ref::steal(PyObject_GetAttr(owner, name));
    if (!value || !may_fill) {
        return value;
    }
    DictWatch* watch = dict_watch_for(cache, state);
    if (watch != nullptr && fill_class_attribute_slot(watch, slot, owner, name, value.get())) {
        count_fill(slot.counters);
    } else {
        count_refusal(slot.counters);
    }
    return value;
}

Ref
describe_counters(const SlotCounters& counters) noexcept
{
    return Ref::steal(
        Py_BuildValue("{sKsKsKsKsKsI}", "hits", static_cast<unsigned long long>(counters.hits),
                      "lookups", static_cast<unsigned long long>(counters.lookups), "fills",
                      static_cast<unsigned long long>(counters.fills), "refusals",
                      static_cast<unsigned long long>(counters.refusals), "invalidations",
                      static_cast<unsigned long long>(counters.invalidations), "misses_to_skip",
                      static_cast<unsigned int>(counters.misses_to_skip)));
}

} // namespace status
