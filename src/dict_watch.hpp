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
// dict watcher but ours and the interpreter's own is registered is never trusted: lookups
// in that dict are not remembered. (Records made earlier stay trusted: a watcher
// registered later has a lower id than ours, and runs before us.)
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
// A record follows the lookups of a few names in its dict: each watched name has a
// generation that moves with every event that can change what a lookup of that name finds.
// The dicts of classes, which change rarely, share one entry instead: every event of any of
// them moves it, so that a class attribute slot checks one generation for all of them.
// Lookups by an exact str in a dict whose keys are all exact strs compare strings only and
// run no Python code, so their answer is the entry of that name, and only an event for
// that key can change it: an event for a key that is an exact str moves the generation of
// that name alone, while every other event (a key of another type, which may compare equal
// to anything; a clear, an update of an empty dict, the dict's deallocation) moves them
// all. Whether all keys are exact strs is tracked from the events too.
#pragma once

#include <Python.h>

#include <cstdint>

#include "interpreter_state.hpp"

namespace status {

struct WatchedName {
    // An exact str, owned; NULL for an unused entry.
    PyObject* name = nullptr;
    // Drawn from one clock per interpreter, so no two entries, and no two states of one
    // entry, ever share one; never 0 for an entry in use.
    std::uint64_t generation = 0;
};

// The names of one dict that lookups are remembered for: a few per dict are enough for
// the module's own names and members.
constexpr int watched_names_per_dict = 8;

struct WatchedDict {
    // Borrowed: the record lets go of it at the dict's last event, its deallocation.
    PyObject* dict = nullptr;
    bool has_only_str_keys = false;
    // Other dict watchers were registered when the record was made (see above).
    bool made_while_others_watched = false;
    // Every event also moves the watch's class-dicts entry (watch_class_dict).
    bool is_class_dict = false;
    WatchedName names[watched_names_per_dict];

    // Whether a lookup by an exact str in the dict runs no Python code and answers the
    // same until the generation of that name moves.
    bool lookups_can_be_remembered() const noexcept
    {
        return has_only_str_keys && !made_while_others_watched;
    }
};

struct DictWatch;

// Makes the calling interpreter's dict watch, state->dict_watch: a capsule that owns it,
// or NULL when the interpreter has no top watcher id to give. Returns false with an
// exception set on failure.
bool set_up_dict_watch(InterpreterState* state) noexcept;

// The dict watch inside the capsule of state->dict_watch.
DictWatch* dict_watch_of(PyObject* capsule) noexcept;

// The record of `dict` (an exact or derived dict), watched from now on; nullptr when it
// cannot be watched. A record may be given to another dict when the table is full; the
// generations of its names then move, and its `dict` no longer is `dict` (the dict it
// leaves stays watched, harmlessly: the callback finds no record for it). Runs no Python
// code.
WatchedDict* watch_dict(DictWatch* watch, PyObject* dict) noexcept;

// The entry of `record` that follows lookups of `name`, an exact str; nullptr when the
// record has no room left. Runs no Python code.
WatchedName* watch_name(DictWatch* watch, WatchedDict* record, PyObject* name) noexcept;

// The record of a class's dict, watched as watch_dict() does, whose every event moves the
// class-dicts entry. Runs no Python code.
WatchedDict* watch_class_dict(DictWatch* watch, PyObject* dict) noexcept;

// The entry that moves at every event of every dict watched by watch_class_dict(), and
// whenever the record of one is given to another dict.
WatchedName* class_dicts_entry(DictWatch* watch) noexcept;

} // namespace status
