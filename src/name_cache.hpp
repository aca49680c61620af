// Slots filled with what a module-level name, or an attribute of a class, resolved to.
//
// A slot is only ever filled with the answer the uncached operation gives at that very
// moment, checked by reads that run no Python code, together with what must stay unchanged
// for the answer to stay right: the generations of the dicts it came from (dict_watch.hpp)
// and the identity and version of the types involved. It is used only after all of that is
// checked again, at the moment of use. Values are borrowed; the table says why a borrowed
// pointer is never used after its owner let go of it.
//
// Every way a filled answer can change, and what catches it ("generation": of the name's
// entry in that dict's record, moved by our dict watcher before the change; "followed": the
// entry takes the new value, which the dict stores next):
//
//   what changes                                      caught by
//   ------------------------------------------------  -------------------------------------
//   module namespace: the name rebound, by any        its dict event: followed
//     means
//   module namespace: the name bound or deleted,      its dict event: the generation moves
//     the dict cleared, updated wholesale or freed      (any event whose key is not an exact
//                                                       str, or for all keys, moves them all)
//   builtins namespace: the same, for a name the      its dict event, likewise
//     module namespace lacks
//   a namespace gains a key that is not an exact      its ADDED event moves every generation
//     str (its __eq__ can answer each lookup            of the dict; a slot is filled only
//     differently with no change to the dict)           from dicts whose keys are all exact
//                                                       strs when the lookup runs (checked on
//                                                       the dict itself), and a name found in
//                                                       the module namespace needs only that
//                                                       namespace so
//   HealthStatus rebound to another class (its      at use: the class is the slot's own
//     dict may hold the same name, even the same      object
//     value)
//   the class's own __dict__ (setattr, raw writes,    its dict event (one generation for all
//     a clear)                                          class dicts); its version tag
//   the class's __bases__ or MRO                      filled only for an attribute found in
//                                                       the class's own __dict__, with an MRO
//                                                       that starts with the class, so that
//                                                       only an MRO that no longer does can
//                                                       change it, a custom mro()'s; at use,
//                                                       the same MRO tuple (the class keeps
//                                                       its version until after the new MRO is
//                                                       set, and a metaclass whose `mro` is a
//                                                       descriptor runs Python code between
//                                                       the two) and the same version
//   __class__ of the class (another metaclass)        at use: the metaclass's version (the
//                                                       interpreter never gives two types one)
//   the metaclass gains __getattribute__/__getattr__  filled only while its tp_getattro is
//                                                       type's own; at use, the same (a change
//                                                       of a base of the metaclass takes the
//                                                       metaclass's version, then runs the
//                                                       base's type watchers, and only then
//                                                       gives the metaclass its new slot: a
//                                                       fill in between has the version the
//                                                       metaclass keeps)
//   a class on the metaclass's MRO gains an           the dict events of every class on that
//     attribute of that name (a data descriptor         MRO, immutable ones too (raw writes);
//     there would win), through setattr or raw          the metaclass's version tag; filled
//     writes into its dict                              only while no class there has one
//   the metaclass's __bases__ or MRO                  at use: its tp_mro is the same tuple
//                                                       (the new one is in place before the
//                                                       interpreter moves the version, while
//                                                       type watchers run) and its version
//                                                       (a later MRO can take the address of
//                                                       a freed one)
//   the value's type gains __get__, or the value's    filled only while Py_TYPE(value) has no
//     __class__ is assigned (no event at all)           tp_descr_get; at use, the same
//   a class whose versions ran out (3.13 gives a      never filled: it has no version to tell
//     class at most 1000; it then keeps version 0       its states apart
//     through every change)
//   a class, metaclass or dict freed and another      dict deallocation moves the generation;
//     made at the same address                          both version tags are compared (the
//                                                       interpreter never gives one twice)
//   a class read by its metaclass's mro() while it    never filled: it has no MRO yet
//     is being made
//   another watcher's callback runs Python code       our id is the top one: other callbacks
//     while a change is being notified                  run before ours, and whatever they
//                                                       fill, ours then invalidates; nothing
//                                                       runs between ours and the change
//   ... and that code looks at a dict we did not      a record made while any other dict
//     watch yet (our callback is not told of a          watcher is registered is not filled
//     change whose notification began before, and       from until none is, and then its dict
//     3.12 undoes the watch when it ends)               is watched again
//   __eq__, __del__, __bool__, garbage collection     a slot is checked when its step is
//     running Python code in the middle of a call       reached and its value owned before
//                                                       anything that can run Python code;
//                                                       fills verify with reads that run none
//   threads                                           checks and use under the GIL, with no
//                                                       call in between that could release it
//   sub-interpreters                                  one watch, watcher id and record table
//                                                       per interpreter; a dict event is
//                                                       recorded in every interpreter's records
//   watcher ids exhausted, or the top one taken       no dict watch: no slot is ever filled
//   the record table full                             a record given to another dict moves
//                                                       its generations (its entries may then
//                                                       follow other names: a value is always
//                                                       its dict's, but only the generation
//                                                       tells whose); a fill checks each dict
//                                                       it relies on only once it has watched
//                                                       them all (its own watching can give
//                                                       the records of others away)
//
// Not caught: other code that clears our watcher id or unwatches our dicts (through ctypes
// or _testcapi), which breaks the watcher's owner as it would the interpreter's own; a
// watcher that clears its own id while it is notified and then has the function make its
// first look at that dict; and objects shared between interpreters, which the interpreter
// itself does not support (a single-phase module's class is one object in all of them): a
// dict changed in an interpreter where the module has no watch, a class whose version an
// interpreter's own counter gives again, or a function called in another interpreter,
// whose types' dicts are that interpreter's. An interpreter with a GIL of its own, made
// with the extension check turned off, shares the records without a common lock.
//
// Borrowed values: a name slot's value is held by its namespace, which reports every change
// of that entry to our callback before the entry lets go of it: the callback then follows
// the new value, or empties the entry and moves the generation that is checked before any
// use. An attribute slot's value is held by the
// class's own __dict__, watched the same way; the class is the current value of a checked
// name slot, so it is alive, and its type and dict with it.
//
// Backing off: a slot whose fills do not pay stops trying for a while, as the interpreter's
// specializer backs off an instruction that keeps failing. A fill that is refused (the
// answer cannot be followed), or a fill that went stale before it answered once, doubles
// the number of misses that take the uncached path before the next try (up to 4095); a
// fill that answered before it went stale lets the next miss fill again. So no workload
// pays for a fill at every call: not many live modules or classes taking the records in
// turn, not a namespace rebound before every call, not a dict that cannot be followed.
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
