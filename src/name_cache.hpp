// Slots filled with what a module-level name, or an attribute of a class, resolved to.
//
// A slot is only ever filled with the answer the uncached operation gives at that very
// moment, checked by reads that run no Python code, together with what must stay unchanged
// for the answer to stay right: the generations of the dicts it came from (dict_watch.hpp)
// and the state of the types involved. It is used only after all of that is checked again,
// at the moment of use. The classification keeps the answers its slots gave as its warm
// answers, guarded by the dict watches' clock and the class's state (classification.cpp).
//
// The index of the argument: each row is one way a filled answer can change, the check that
// catches it, where its reason is written, and in brackets the mutations of
// scripts/cache_mutations.toml that remove or weaken that check, each of which some test
// catches ("entry": a watched name's entry in a dict's record, dict_watch.hpp; "the clock":
// dict_watch_clock). tests/test_cache_index.py holds the index and that list to each other.
//
// clang-format off
// index begins
//   a name rebound in the dict that answered it: its entry follows the new value, the clock moves (record_event) [rebinding-not-followed, following-moves-no-clock]
//   a name deleted, or bound where a lookup finds it first: its entry's generation moves (record_event, current_value) [event-key-moves-nothing, name-slot-ignores-module-namespace, name-slot-ignores-builtins, addition-followed]
//   a name of the builtins bound in the module namespace: the slot holds its entry there too (fill_name_slot) [builtins-name-not-followed, builtins-name-filled-as-a-module-name]
//   a key that is not an exact str comes in: every entry of the dict moves; a fill reads the keys table (record_event, watch_dicts, watch_namespaces) [other-key-moves-nothing, keys-taken-for-strs, dict-keys-unchecked, namespace-looked-in-with-other-keys]
//   a dict cleared or updated wholesale: every entry moves (record_event) [clear-moves-nothing]
//   a dict freed, another made at its address: its record is released (record_event) [deallocation-keeps-the-record]
//   a record given to another dict: its entries move (release_record) [reused-record-keeps-its-names]
//   a fill that needs a record in a full table: the least recently used goes, never one the fill relies on (record_to_take_back) [records-in-use-taken-back]
//   a store under an equal str that is another object: names are compared by value (same_str) [names-compared-by-identity]
//   another watcher runs code while a change is notified: a dict first watched meanwhile is not trusted until none is (is_trusted, dict_watch.hpp) [other-watchers-never-seen, record-trusted-whatever-watched, untrusted-record-trusted-without-asking, retrusted-record-not-watched-again, dict-trust-unchecked]
//   another watcher's callback runs after ours: ours holds the top id (acquire_top_watcher_id) [watcher-id-not-the-top]
//   a dict changed in another interpreter: every interpreter's records hear of it (on_dict_event) [events-reach-one-interpreter]
//   HealthStatus bound to another class: a slot holds its class; the warm answers, the clock (current_value) [member-slot-ignores-owner]
//   the class's dict, or one on its metaclass's MRO, written (behind the interpreter's back too): one class-dicts generation, and the clock (record_event) [member-slot-ignores-class-dicts, event-moves-no-class-dicts, class-dict-watched-as-a-namespace]
//   the class's MRO starts with another class: checked at use and at a fill (still_holds, fill_class_attribute_slot) [guard-ignores-class-mro, member-filled-before-the-class-has-an-mro, member-filled-with-a-base-first]
//   the class's metaclass replaced or changed: its version (still_holds) [guard-ignores-metaclass-version]
//   the metaclass's MRO replaced before its version moves: the same MRO tuple (still_holds) [guard-ignores-metaclass-mro]
//   the metaclass gets an attribute hook of its own: a fill needs type's, and dicts that keep it so (fill_class_attribute_slot) [member-filled-under-a-custom-getattribute, fill-ignores-getattribute-in-dicts]
//   a class on the metaclass's MRO has an attribute of the name: a fill needs none to (fill_class_attribute_slot) [member-filled-despite-the-metaclass-mro]
//   the value's type gets __get__, or the value another class: checked at use and at a fill (still_holds) [guard-ignores-value-type, member-filled-with-a-descriptor]
//   the value read is not the class's own: a fill needs the own dict to hold it (fill_class_attribute_slot) [member-filled-from-a-base]
//   a metaclass whose versions ran out: a fill needs its version (fill_class_attribute_slot) [member-filled-without-a-metaclass-version]
//   anything the warm answers came from: the clock, checked first (warm_answer) [warm-ignores-the-clock]
//   counts that are no plain numbers, thresholds no exact floats: both caches answer those only (warm_answer, take_warm_answers) [warm-takes-any-threshold, warm-takes-any-total, warm-takes-any-error-count, wide-int-taken-whole]
//   an answer whose slots were not current when the warm answers were taken: it holds the function, which the value check refuses (take_warm_answers) [warm-answer-without-its-slots]
//   the layout of the interpreter's dicts differs from the one read here: checked when the watch is made (keys_layout_is_known) [layout-deemed-unknown]
//   -- what keeps a call the plain function's, and the cache paying for itself:
//   a recursion through the operands: a call that can run Python code counts as a frame, and looks at the C stack (recursion.hpp) [general-path-not-counted-as-a-frame, recursion-limit-never-reached, recursion-limit-one-frame-late, count-never-given-back, c-stack-never-checked, c-stack-never-looked-up]
//   a call at the recursion limit: it raises however warm the cache, the warm answers taken again or not (calculate_health_status, calculate_when_not_warm) [warm-call-ignores-the-recursion-limit, retaken-answers-ignore-the-recursion-limit]
//   a __del__ or weakref callback set off by a threshold's release: released before the truth test (exceeds_generic) [threshold-released-after-the-truth-test]
//   a name not found: the NameError carries the name (raise_name_error) [name-error-without-its-name]
//   fills that do not pay: the slot backs off, weighing what the fill cost (may_fill_on_miss, count_fill_or_refusal) [backoff-never-skips, backoff-ignores-wasted-fills, backoff-never-forgiven, backoff-ignores-refusals, backoff-capped-low, fill-cost-ignores-records, judged-fill-still-owed]
//   the answers the cache gives: counted where _cache_info shows them (calculate_health_status, calculate_when_not_warm, count_warm_hits_in_slots) [warm-call-counts-no-hit, retaken-answer-counts-no-hit, warm-hits-kept-from-the-slots]
//   a warm call: it is answered from the warm answers, taken again once the clock moved (calculate_when_not_warm) [cache-switched-off, fill-forgets-the-value, warm-answers-never-taken, fill-moves-no-clock]
// index ends
// clang-format on
//
// What is not caught: other code that clears our watcher id or unwatches our dicts (through
// ctypes or _testcapi), which breaks the watcher's owner as it would the interpreter's own;
// a watcher that clears its own id while it is notified and then has the function make its
// first look at that dict; and objects shared between interpreters, which the interpreter
// itself does not support (a single-phase module's class is one object in all of them): a
// dict changed in an interpreter where the module has no watch, a class whose version an
// interpreter's own counter gives again, or a function called in another interpreter, whose
// types' dicts are that interpreter's. An interpreter with a GIL of its own, made with the
// extension check turned off, shares the records and the clock without a common lock.
//
// Borrowed values: a name slot's value is held by its namespace, which reports every change
// of that entry to our callback before the entry lets go of it: the callback then follows
// the new value, or empties the entry and moves the generation that is checked before any
// use, and moves the clock. An attribute slot's value is held by the class's own __dict__,
// watched the same way; the class is the current value of a checked name slot, so it is
// alive, and its type and dict with it. Threads: every check and use runs under the GIL,
// with no call in between that could release it.
//
// Backing off: a slot whose fills do not pay stops trying for a while, as the interpreter's
// specializer backs off an instruction that keeps failing. A fill that is refused (the
// answer cannot be followed), or a fill that went stale before it gave as many answers as
// it cost, doubles the number of misses that take the uncached path before the next try (up
// to 4095); a fill that paid lets the next miss fill again. So no workload pays for fills
// more than they save: not many live modules or classes taking the records in turn, not a
// namespace rebound before every call, not a dict that cannot be followed.
#pragma once

#include <Python.h>

#include <cstdint>

#include "dict_watch.hpp"
#include "ref.hpp"
#include "refusal.hpp"

namespace status {

struct InterpreterState;

// What a slot has done since its function was made, and how long it waits before its next
// fill. Exposed to the tests through the function's _cache_info.
struct SlotCounters {
    std::uint64_t hits;          // answers given from the slot
    std::uint64_t lookups;       // answers looked up afresh: the uncached operation
    std::uint64_t fills;         // lookups whose answer was filled in
    std::uint64_t refusals;      // fills tried and refused
    std::uint64_t invalidations; // fills found no longer current when next needed
    std::uint64_t hits_at_fill;  // hits when last filled
    std::uint64_t tried_at;      // the dict watches' clock when a fill was last tried
    std::uint32_t hits_to_pay;   // the answers the last fill must give to have paid
    std::uint16_t misses_to_skip;
    std::uint8_t backoff_exponent;
    std::uint64_t refusals_by_reason[refusal_count];
};

// What the slots of one function share: the interpreter's dict watch. Zeroed means empty;
// it is set up by the first fill.
struct NameCache {
    DictWatch* watch;
};

// A module-level name, filled while the name's entries had these generations: its entry in
// the module namespace, whose value is the slot's answer, or, for a name the module
// namespace lacked, its entry there (which tells it is still lacking) and its entry in the
// builtins, whose value is the answer. A rebinding of the name where it was found is
// followed by the entry, so it leaves the slot current. in_globals is NULL for an empty
// slot; zeroed means empty.
struct NameSlot {
    const NameEntry* in_globals;
    std::uint64_t globals_generation;
    const NameEntry* in_builtins;
    std::uint64_t builtins_generation;
    SlotCounters counters;
};

// What an answer read from a class's own __dict__ relies on besides the dicts: the state
// of its metaclass, as no dict watcher sees it change. Taken from the live metaclass when a
// slot is filled, and compared with it at each use.
struct ClassGuard {
    unsigned int metaclass_version;
    PyObject* metaclass_mro;
};

// The guard of `owner`, a class, as it stands now.
inline ClassGuard
class_guard_of(PyObject* owner) noexcept
{
    PyTypeObject* metaclass = Py_TYPE(owner);
    return {metaclass->tp_version_tag, metaclass->tp_mro};
}

// Whether `value`, read from the own __dict__ of `owner` (the class the guard was taken
// of), is still what type's lookup of that attribute answers, the dicts being unchanged.
inline bool
still_holds(const ClassGuard& guard, PyObject* owner, PyObject* value) noexcept
{
    // The class the guard was taken of: its fields may be read. Its own dict is searched
    // first for as long as its MRO starts with it, whatever else the MRO holds (a class
    // never loses its MRO but to a garbage collection that clears its dict first). Its
    // metaclass, whatever object it is now, is a type, whose version no other type shares;
    // its MRO is compared as well, since a new one is in place before the interpreter
    // moves the version (type watchers, or the metaclass's own mro descriptor, run in
    // between), and an old one lives until it has, so that a tuple at the same address is
    // the same tuple.
    PyTypeObject* owner_type = reinterpret_cast<PyTypeObject*>(owner);
    PyTypeObject* metaclass = Py_TYPE(owner);
    return PyTuple_GET_ITEM(owner_type->tp_mro, 0) == owner &&
           metaclass->tp_version_tag == guard.metaclass_version &&
           metaclass->tp_mro == guard.metaclass_mro && Py_TYPE(value)->tp_descr_get == nullptr;
}

// An attribute `name` of the class `owner`, as type's own attribute lookup answers it:
// `value`, taken from the class's own __dict__, with no attribute of that name anywhere on
// the metaclass's MRO. The dicts of the class and of every class on the metaclass's MRO
// are watched as class dicts, so that one generation follows them all. Zeroed means empty.
struct ClassAttributeSlot {
    PyObject* owner;
    ClassGuard guard;
    const ClassDictsGeneration* class_dicts;
    std::uint64_t class_dicts_generation;
    PyObject* value;
    SlotCounters counters;
};

// The slot's value when the slot still answers for now, else NULL. Borrowed, and only
// until something runs Python code.
inline PyObject*
current_value(const NameSlot& slot) noexcept
{
    if (slot.in_globals == nullptr || slot.in_globals->generation != slot.globals_generation) {
        return nullptr;
    }
    if (slot.in_builtins == nullptr) {
        return slot.in_globals->value;
    }
    return slot.in_builtins->generation == slot.builtins_generation ? slot.in_builtins->value
                                                                    : nullptr;
}

// The slot's value when it still answers for `owner.<name>` now, else NULL. Borrowed, as
// above; `owner` is a live object.
inline PyObject*
current_value(const ClassAttributeSlot& slot, PyObject* owner) noexcept
{
    if (slot.value == nullptr) {
        return nullptr;
    }
    if (slot.owner != owner || slot.class_dicts->value != slot.class_dicts_generation ||
        !still_holds(slot.guard, owner, slot.value)) {
        return nullptr;
    }
    return slot.value;
}

// Counts an answer given from the slot by a caller that checked it with current_value().
template <typename Slot>
inline void
count_hit(Slot& slot) noexcept
{
    ++slot.counters.hits;
}

// The module-level lookup of names.hpp, answered from `slot` when it is current, else
// looked up afresh and filled in when that can be done soundly. Returns a new reference,
// or NULL with an exception set.
Ref resolve_module_level(NameCache& cache, NameSlot& slot, const InterpreterState* state,
                         PyObject* globals, PyObject* name) noexcept;

// PyObject_GetAttr(owner, name), answered from `slot` when it is current, else read afresh
// and filled in when that can be done soundly. Returns a new reference, or NULL with an
// exception set.
Ref read_class_attribute(NameCache& cache, ClassAttributeSlot& slot, const InterpreterState* state,
                         PyObject* owner, PyObject* name) noexcept;

// The slot's counters as a dict: hits, lookups, fills, refusals, invalidations, unpaid (the
// answers the last fill must still give to pay for itself) and misses_to_skip as ints, and
// refused, the refusals by reason (those counted only). Returns a new reference, or NULL
// with an exception set.
Ref describe_counters(const SlotCounters& counters) noexcept;

} // namespace status
