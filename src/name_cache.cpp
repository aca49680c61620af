// The lookups of name_cache.hpp, and how they fill their slots.
#include "name_cache.hpp"

#include <cassert>

#include "interpreter_state.hpp"
#include "names.hpp"

namespace status {

namespace {

/* Backing off */

// As the interpreter's specializer caps its backoff: at most 2**12 - 1 misses skipped.
constexpr std::uint8_t max_backoff_exponent = 12;

// What a fill costs, in the answers it must give to pay for itself: the uncached lookup it
// then saves once, and for each record made since the slot last tried a fill (by its own
// fill or another slot's: a dict watch, a look at the other watchers, and the record it
// took from another dict, whose slots fill again) as much as that many answers save. A
// fill that went stale having answered less backs the slot off.
constexpr std::uint32_t answers_to_pay_a_fill = 2;
constexpr std::uint32_t answers_to_pay_a_record = 6;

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
        if (counters.hits - counters.hits_at_fill < counters.hits_to_pay) {
            back_off(counters);
        } else {
            counters.backoff_exponent = 0;
        }
        // Judged: nothing is owed for a fill that no longer answers.
        counters.hits_to_pay = 0;
    }
    if (counters.misses_to_skip > 0) {
        --counters.misses_to_skip;
        return false;
    }
    return true;
}

// A fill tried: made, relying on `records_made` records made since the last try, when
// `refusal` is none.
void
count_fill_or_refusal(SlotCounters& counters, Refusal refusal, int records_made) noexcept
{
    counters.tried_at = dict_watch_clock;
    if (refusal == Refusal::none) {
        move_dict_watch_clock();
        ++counters.fills;
        counters.hits_at_fill = counters.hits;
        counters.hits_to_pay = answers_to_pay_a_fill +
                               answers_to_pay_a_record * static_cast<std::uint32_t>(records_made);
        return;
    }
    ++counters.refusals;
    ++counters.refusals_by_reason[static_cast<int>(refusal)];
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

// The namespaces a lookup about to be made relies on, watched: the module namespace, and
// the builtins for a name the module namespace lacks. When the namespace that answers is
// fillable (see watch_dicts()), the lookup compares strs only and runs no Python code, and
// its answer stands until the generation of the name's entry in that namespace (or, for a
// name of the builtins, in either) moves.
struct WatchedNamespaces {
    DictRecord* records[2];
    WatchedDicts watched;
};

WatchedNamespaces
watch_namespaces(DictWatch* watch, const InterpreterState* state, PyObject* globals, PyObject* name,
                 std::uint64_t made_since) noexcept
{
    WatchedNamespaces namespaces = {};
    if (watch == nullptr) {
        namespaces.watched = {0, Refusal::no_dict_watch, 0};
        return namespaces;
    }
    // A name the module namespace holds needs no record of the builtins: when the
    // namespace's keys are all exact strs, a look runs no Python code and tells which.
    bool found_in_globals =
        has_only_exact_str_keys(globals) && PyDict_GetItemWithError(globals, name) != nullptr;
    assert(!PyErr_Occurred());
    PyObject* dicts[] = {globals, state->builtins};
    namespaces.watched =
        watch_dicts(watch, dicts, namespaces.records, found_in_globals ? 1 : 2, false, made_since);
    return namespaces;
}

// Fills the slot with `value`, just found by a lookup that ran no Python code, in the
// builtins when `found_in_builtins`. Returns why not when a record had no room for the name.
Refusal
fill_name_slot(NameSlot& slot, const WatchedNamespaces& namespaces, PyObject* name, PyObject* value,
               bool found_in_builtins) noexcept
{
    NameEntry* in_globals = watch_name(namespaces.records[0], name);
    NameEntry* in_builtins = found_in_builtins ? watch_name(namespaces.records[1], name) : nullptr;
    if (in_globals == nullptr || (found_in_builtins && in_builtins == nullptr)) {
        return Refusal::no_room_for_name;
    }
    // What the lookup found is what the dict holds under the name now.
    (found_in_builtins ? in_builtins : in_globals)->value = value;
    slot.in_globals = in_globals;
    slot.globals_generation = in_globals->generation;
    slot.in_builtins = in_builtins;
    slot.builtins_generation = in_builtins != nullptr ? in_builtins->generation : 0;
    return Refusal::none;
}

/* Class attributes */

// Whether `value`, just read as owner.<name>, is what type's own attribute lookup answers
// now and will answer for as long as the slot's checks hold; fills the slot when it is.
// Everything here is a read that runs no Python code, so nothing can change between the
// checks and the filling; what ran during the read itself no longer matters. Returns why
// not when the answer cannot be followed so, and counts the records the fill made.
[[gnu::noinline]] Refusal
fill_class_attribute_slot(DictWatch* watch, ClassAttributeSlot& slot, const InterpreterState* state,
                          PyObject* owner, PyObject* name, PyObject* value,
                          int* records_made) noexcept
{
    // Only a subclass of type can have type's own attribute lookup, so the owner is a
    // class, whose fields may be read.
    PyTypeObject* metaclass = Py_TYPE(owner);
    if (metaclass->tp_getattro != PyType_Type.tp_getattro) {
        return Refusal::custom_getattribute;
    }
    if (Py_TYPE(value)->tp_descr_get != nullptr) {
        return Refusal::descriptor_value;
    }
    PyTypeObject* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    // A class has no MRO yet while its metaclass's mro() runs, which may read it and call
    // us; a custom mro() may also put another class before it (it may not return an empty
    // one: the interpreter refuses that).
    PyObject* mro = owner_type->tp_mro;
    if (mro == nullptr || PyTuple_GET_ITEM(mro, 0) != owner) {
        return Refusal::mro_not_own_first;
    }
    if (PyUnstable_Type_AssignVersionTag(metaclass) == 0) {
        return Refusal::out_of_versions;
    }
    // The dicts the answer depends on: that of every class on the metaclass's MRO (the
    // interpreter refuses an MRO with anything but classes in it), which must not have the
    // name, and the class's own, last, which holds it. A static type's dict is the
    // interpreter's (tp_dict may be NULL), so each is asked for; each holds a reference of
    // its own, though the MRO holds the class and the class its dict. Immutable classes'
    // dicts are watched too: they can still be written behind the interpreter's back.
    PyObject* metaclass_mro = metaclass->tp_mro;
    int dict_count = static_cast<int>(PyTuple_GET_SIZE(metaclass_mro)) + 1;
    if (dict_count > max_dicts_per_fill) {
        return Refusal::too_many_dicts;
    }
    Ref dict_refs[max_dicts_per_fill];
    PyObject* dicts[max_dicts_per_fill];
    for (int index = 0; index < dict_count; ++index) {
        PyObject* cls = index + 1 < dict_count ? PyTuple_GET_ITEM(metaclass_mro, index) : owner;
        dict_refs[index] = Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls)));
        // A ready class always has its dict.
        assert(dict_refs[index]);
        dicts[index] = dict_refs[index].get();
    }
    DictRecord* records[max_dicts_per_fill];
    WatchedDicts watched =
        watch_dicts(watch, dicts, records, dict_count, true, slot.counters.tried_at);
    *records_made = watched.records_made;
    if (watched.refusal != Refusal::none) {
        return watched.refusal;
    }
    // From here on no record is made or given away, and no Python code runs: a lookup by
    // an exact str in a dict of exact-str keys cannot raise.
    //
    // The metaclass's attribute lookup is type's now, and its dicts must say it stays so:
    // the interpreter makes the slot again from them, after it has changed one of them and
    // moved the metaclass's version, and type watchers (running any code, a fill included)
    // run in between. So the first __getattribute__ on the MRO is type's; then only a change
    // of one of these dicts or of the MRO, which the slot checks, can give the metaclass
    // another lookup. (A __getattr__ would be asked only for what type's lookup does not
    // find, which an attribute of the class's own dict is not.)
    auto holds = [](PyObject* dict, PyObject* key) {
        return PyDict_GetItemWithError(dict, key) != nullptr;
    };
    bool past_type = false;
    for (int index = 0; index + 1 < dict_count; ++index) {
        PyObject* dict = dicts[index];
        bool is_type =
            PyTuple_GET_ITEM(metaclass_mro, index) == reinterpret_cast<PyObject*>(&PyType_Type);
        if (holds(dict, name)) {
            return Refusal::name_on_metaclass_mro;
        }
        if (!past_type && !is_type && holds(dict, state->name(Name::dunder_getattribute))) {
            return Refusal::custom_getattribute;
        }
        past_type |= is_type;
    }
    assert(!PyErr_Occurred());
    if (PyDict_GetItemWithError(dicts[dict_count - 1], name) != value) {
        assert(!PyErr_Occurred());
        return Refusal::not_in_own_dict;
    }
    const ClassDictsGeneration* class_dicts = class_dicts_generation(watch);
    slot.owner = owner;
    slot.guard = class_guard_of(owner);
    slot.class_dicts = class_dicts;
    slot.class_dicts_generation = class_dicts->value;
    slot.value = value;
    return Refusal::none;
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
    WatchedNamespaces namespaces =
        watch_namespaces(watch, state, globals, name, slot.counters.tried_at);
    bool found_in_builtins = false;
    // When the namespace that answers is fillable, the lookup ran no Python code: nothing
    // changed between it and the filling of the slot.
    Ref value = lookup_module_level(globals, state->builtins, name, &found_in_builtins);
    if (!value) {
        return value;
    }
    // A name found in the module namespace relies on it alone, and one found among the
    // builtins on both: nothing ran between the look above and the lookup.
    Refusal refusal = namespaces.watched.refusal;
    if (namespaces.watched.fillable > static_cast<int>(found_in_builtins)) {
        refusal = fill_name_slot(slot, namespaces, name, value.get(), found_in_builtins);
    }
    count_fill_or_refusal(slot.counters, refusal, namespaces.watched.records_made);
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
    Refusal refusal = Refusal::no_dict_watch;
    int records_made = 0;
    if (watch != nullptr) {
        refusal =
            fill_class_attribute_slot(watch, slot, state, owner, name, value.get(), &records_made);
    }
    count_fill_or_refusal(slot.counters, refusal, records_made);
    return value;
}

Ref
describe_counters(const SlotCounters& counters) noexcept
{
    static constexpr const char* refusal_names[] = {
#define STATUS_REFUSAL_NAME(identifier) #identifier,
        STATUS_REFUSALS(STATUS_REFUSAL_NAME)
#undef STATUS_REFUSAL_NAME
    };
    static_assert(sizeof(refusal_names) / sizeof(refusal_names[0]) == refusal_count);
    Ref refused = Ref::steal(PyDict_New());
    if (!refused) {
        return Ref();
    }
    for (int reason = 0; reason < refusal_count; ++reason) {
        if (counters.refusals_by_reason[reason] == 0) {
            continue;
        }
        Ref count = Ref::steal(PyLong_FromUnsignedLongLong(counters.refusals_by_reason[reason]));
        if (!count || PyDict_SetItemString(refused.get(), refusal_names[reason], count.get()) < 0) {
            return Ref();
        }
    }
    std::uint64_t answered = counters.hits - counters.hits_at_fill;
    std::uint64_t unpaid = answered >= counters.hits_to_pay ? 0 : counters.hits_to_pay - answered;
    return Ref::steal(
        Py_BuildValue("{sKsKsKsKsOsKsKsI}", "hits", static_cast<unsigned long long>(counters.hits),
                      "lookups", static_cast<unsigned long long>(counters.lookups), "fills",
                      static_cast<unsigned long long>(counters.fills), "refusals",
                      static_cast<unsigned long long>(counters.refusals), "refused", refused.get(),
                      "invalidations", static_cast<unsigned long long>(counters.invalidations),
                      "unpaid", static_cast<unsigned long long>(unpaid), "misses_to_skip",
                      static_cast<unsigned int>(counters.misses_to_skip)));
}

} // namespace status
