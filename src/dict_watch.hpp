// The dict watcher that keeps the name caches honest: one per interpreter, at the top id.
//
// Dict watchers are called before the change, in ascending order of their ids, and nothing
// runs between the last callback and the change itself. So a watcher holding the highest
// id of all, CPython's DICT_MAX_WATCHERS - 1 (7 on 3.12 and 3.13), sees every change of a
// watched dict last: when its callback has moved a generation, the change follows with no
// Python code in between, and no code can see the old contents under the new generation.
// Other watchers get ids below it (ids are given lowest-free first), so they can only ever
// run before it.
//
// That holds for a change whose notification began after the dict was first watched: the
// interpreter takes the set of a dict's watchers once, when it starts to notify a change
// (and 3.12 even writes that set back with the change, undoing a watch made meanwhile).
// Code that another watcher runs while it is notified (its callback, or sys.unraisablehook
// when the callback fails) may make us watch the dict for the first time, and that change
// then goes by unseen. Only another watcher can run such code, so a record made while any
// dict watcher but ours and the interpreter's own is registered is not trusted, and no slot
// is filled from that dict, until no other watcher is registered: the change it may have
// been notifying is made by then (unless the watcher cleared its own id while it was
// notified, which is not caught). Records made earlier stay trusted: a watcher registered
// later has a lower id than ours, and runs before us.
//
// When the top id cannot be had (taken by other code when the interpreter first imports
// the module), the interpreter gets no dict watch at all: its caches stay cold, and every
// call takes the uncached path.
//
// Objects shared between legacy sub-interpreters (a single-phase module's class is the
// same object in each) are changed under the watchers of the interpreter that changes
// them: the callback of every interpreter that imported the module looks for the dict in
// the records of all of them.
//
// A record follows the lookups of a few names in its dict: each watched name has an entry
// (NameEntry) that follows a rebinding of the name, and a generation that moves with every
// other event that can change what a lookup of that name finds.
// The dicts of classes, which change rarely, share one generation instead: every event of
// any of them moves it, so that a class attribute slot checks one generation for all of
// them. A lookup by an exact str in a dict whose keys are all exact strs compares strings
// only and runs no Python code, so its answer is the entry of that name, and only an event
// for that key can change it: an event for a key that is an exact str touches the entry of
// that name alone, while every other event (a key of another type, which may compare
// equal to anything; a clear, an update of an empty dict, the dict's deallocation) moves
// them all. Whether all keys are exact strs is read from the dict's keys table when a slot
// is filled (watch_dicts), as the interpreter's specializer reads it, and only once the
// table's layout was found to be the one this module knows (when the watch is made); a
// dict can lose that property only through an event with a key of another type, which
// moves every generation of its record.
//
// Every change an entry or a class-dicts generation follows also moves one clock, so that an
// answer put together from many entries is guarded by that one number.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ref.hpp"
#include "refusal.hpp"

namespace status {

// What one watched dict holds under one name. `value` is the dict's own value under the
// name (borrowed), once a fill has seen it, and it follows every rebinding of the name:
// the watcher is told the new value just before the dict stores it, and nothing runs in
// between (a rebinding's store cannot fail once it has been notified). Every other change
// of what a lookup of the name finds (the name deleted or added, a key of another type
// coming in, a clear, the dict freed) empties `value` and moves `generation`, drawn from the
// clock below, so that no two entries, and no two states of one entry, ever share
// one; never 0 for an entry in use. A value added is not followed: the dict may still fail
// to store it after the watcher was told.
struct NameEntry {
    PyObject* value = nullptr;
    std::uint64_t generation = 0;
};

// The generation that every event of every watched class dict moves, drawn from the same
// clock.
struct ClassDictsGeneration {
    std::uint64_t value = 0;
};

// The watch, with what it knows of each dict it follows, and the record of one dict:
// opaque outside dict_watch.cpp.
struct DictWatch;
struct DictRecord;

// A new dict watch for the calling interpreter, in a capsule that owns it; an empty Ref
// with no exception set when the interpreter has no top watcher id to give, or its dicts
// are not laid out as this module reads them, or with an exception set on failure.
Ref make_dict_watch() noexcept;

// The dict watch inside a capsule made by make_dict_watch().
DictWatch* dict_watch_of(PyObject* capsule) noexcept;

// The clock of every dict watch of the process: it moves at every change of any entry or
// of any class-dicts generation, a rebinding that an entry follows included, and never
// shows 0. So an answer derived from entries and class dicts stands for as long as the
// clock stands where it stood when the answer was taken. One counter for all interpreters
// (which share one GIL, see dict_watch.cpp), so that a check of it reads one word.
[[gnu::visibility("hidden")]] extern std::uint64_t dict_watch_clock;

// Moves the clock for a change that no dict event tells: a slot filled, whose answer an
// answer put together from the slots before did not have.
void move_dict_watch_clock() noexcept;

// The generation that moves at every event of every dict watched as a class dict, and
// whenever the record of one is given to another dict.
const ClassDictsGeneration* class_dicts_generation(const DictWatch* watch) noexcept;

// The most dicts one fill may rely on: half the records, so that one fill never takes
// the records of every other dict in use.
constexpr int max_dicts_per_fill = 16;

// What watch_dicts() tells of the dicts a fill relies on.
struct WatchedDicts {
    // Slots may be filled from the first `fillable` dicts; the next one is refused for
    // `refusal` (Refusal::none when all are fillable).
    int fillable;
    Refusal refusal;
    // The records made since the clock showed `made_since` (see watch_dicts), this call's
    // included: each cost a dict watch, a look at the other watchers, and the record it
    // took from another dict.
    int records_made;
};

// Watches each of `dicts` (exact or derived dicts, `count` of them, at most
// max_dicts_per_fill) from now on, with a record of its own that `records` receives, then
// tells from which of them slots may be filled: a dict whose record can be trusted (see
// above) and whose keys are all exact strs, so that a lookup in it by an exact str runs no
// Python code. Records of other dicts may be given to these when the table is full (their
// entries then move), never the records of one another. `class_dicts` marks every record as
// a class dict's, whose events move the class-dicts generation. Counts the records made
// since the clock showed `made_since`. Makes no key of any dict read and raises no
// exception; runs no Python code.
WatchedDicts watch_dicts(DictWatch* watch, PyObject* const* dicts, DictRecord** records, int count,
                         bool class_dicts, std::uint64_t made_since) noexcept;

// Whether every key of `dict` is an exact str, so that a lookup in it by an exact str
// compares strings only and runs no Python code: read from its keys table. Runs no Python
// code.
bool has_only_exact_str_keys(PyObject* dict) noexcept;

// The entry of `name`, an exact str, in `record`, as watch_dicts() gave it and before
// anything else made or gave away a record; nullptr when the record has no room left.
// The caller that fills a slot from it sets its value. Runs no Python code.
NameEntry* watch_name(DictRecord* record, PyObject* name) noexcept;

} // namespace status
