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
fillable_namespaces(DictWatch* watch, const InterpreterState* state, PyObject* globals) noexcept
{
    if (watch == nullptr) {
        return {false, false};
    }
    watch_dict(watch, globals);
    watch_dict(watch, state->builtins);
    // Watching the second may have given the first one's record away.
    bool from_globals = can_fill_from(watch, globals) && has_only_exact_str_keys(globals);
    bool from_builtins = from_globals && can_fill_from(watch, state->builtins) &&
                         has_only_exact_str_keys(state->builtins);
    return {from_globals, from_builtins};
}

// Fills the slot with `value`, just found by a lookup that ran no Python code, in the
// builtins when `found_in_builtins`. Returns false when a record had no room for the name.
bool
fill_name_slot(DictWatch* watch, NameSlot& slot, const InterpreterState* state, PyObject* globals,
               PyObject* name, PyObject* value, bool found_in_builtins) noexcept
{
    NameEntry* in_globals = watch_name(watch, globals, name);
    NameEntry* in_builtins = found_in_builtins ? watch_name(watch, state->builtins, name) : nullptr;
    if (in_globals == nullptr || (found_in_builtins && in_builtins == nullptr)) {
        return false;
    }
    // What the lookup found is what the dict holds under the name now.
    (found_in_builtins ? in_builtins : in_globals)->value = value;
    slot.in_globals = in_globals;
    slot.globals_generation = in_globals->generation;
    slot.in_builtins = in_builtins;
    slot.builtins_generation = in_builtins != nullptr ? in_builtins->generation : 0;
    return true;
}

/* Class attributes */

// Whether `dict`, a class's dict, is followed by a record that can be filled from and a
// lookup in it by an exact str runs no Python code.
bool
can_fill_from_class_dict(DictWatch* watch, PyObject* dict) noexcept
{
    return dict != nullptr && can_fill_from(watch, dict) && has_only_exact_str_keys(dict);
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
    // Only a subclass of type can have type's own attribute lookup, so the owner is a
    // class, whose fields may be read.
    PyTypeObject* metaclass = Py_TYPE(owner);
    if (metaclass->tp_getattro != PyType_Type.tp_getattro ||
        Py_TYPE(value)->tp_descr_get != nullptr) {
        return false;
    }
    PyTypeObject* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    // A class has no MRO yet while its metaclass's mro() runs, which may read it and call
    // us; a custom mro() may also put another class before it (it may not return an empty
    // one: the interpreter refuses that).
    PyObject* mro = owner_type->tp_mro;
    if (mro == nullptr || PyTuple_GET_ITEM(mro, 0) != owner) {
        return false;
    }
    if (PyUnstable_Type_AssignVersionTag(owner_type) == 0 ||
        PyUnstable_Type_AssignVersionTag(metaclass) == 0) {
        return false;
    }
    // The dicts the answer depends on: that of every class on the metaclass's MRO (the
    // interpreter refuses an MRO with anything but classes in it), which must not have the
    // name, and the class's own, which holds it. A static type's dict is the interpreter's
    // (tp_dict may be NULL), so each is asked for. All are watched, as class dicts,
    // immutable classes' too (their dicts can still be written behind the interpreter's
    // back), before any is checked: watching one may give another's record away.
    PyObject* metaclass_mro = metaclass->tp_mro;
    Py_ssize_t metaclass_mro_size = PyTuple_GET_SIZE(metaclass_mro);
    for (Py_ssize_t i = 0; i < metaclass_mro_size; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(metaclass_mro, i));
        Ref dict = Ref::steal(PyType_GetDict(base));
        if (!dict || !watch_class_dict(watch, dict.get())) {
            return false;
        }
    }
    Ref owner_dict = Ref::steal(PyType_GetDict(owner_type));
    if (!owner_dict || !watch_class_dict(watch, owner_dict.get())) {
        return false;
    }
    // From here on no record is made or given away, and no Python code runs.
    for (Py_ssize_t i = 0; i < metaclass_mro_size; ++i) {
        PyTypeObject* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(metaclass_mro, i));
        // A new reference, though the MRO holds the class and the class its dict.
        Ref dict = Ref::steal(PyType_GetDict(base));
        if (!can_fill_from_class_dict(watch, dict.get()) ||
            PyDict_GetItemWithError(dict.get(), name) != nullptr) {
            PyErr_Clear();
            return false;
        }
    }
    if (!can_fill_from_class_dict(watch, owner_dict.get()) ||
        PyDict_GetItemWithError(owner_dict.get(), name) != value) {
        PyErr_Clear();
        return false;
    }
    const ClassDictsGeneration* class_dicts = class_dicts_generation(watch);
    slot.owner = owner;
    slot.owner_version = owner_type->tp_version_tag;
    slot.owner_mro = mro;
    slot.metaclass_version = metaclass->tp_version_tag;
    slot.metaclass_mro = metaclass_mro;
    slot.class_dicts = class_dicts;
    slot.class_dicts_generation = class_dicts->value;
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
    bool may_fill = may_fill_on_miss(slot.counters, slot.in_globals != nullptr);
    slot.in_globals = nullptr;
    if (!may_fill) {
        return lookup_module_level(globals, state->builtins, name);
    }
    DictWatch* watch = dict_watch_for(cache, state);
    FillableNamespaces fillable = fillable_namespaces(watch, state, globals);
    bool found_in_builtins = false;
    // When the namespace that answers is fillable, the lookup ran no Python code: nothing
    // changed between it and the filling of the slot.
    Ref value = lookup_module_level(globals, state->builtins, name, &found_in_builtins);
    if (!value) {
        return value;
    }
    if ((found_in_builtins ? fillable.builtins : fillable.globals) &&
        fill_name_slot(watch, slot, state, globals, name, value.get(), found_in_builtins)) {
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
