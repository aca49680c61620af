// Caches for the names a call resolves, kept exact by dict and type watchers.
//
// calculate_health_status resolves UNHEALTHY_THRESHOLD, DEGRADED_THRESHOLD and
// HealthStatus by the module-level lookup on every call, then reads a member of whatever
// HealthStatus is. Done naively that is three dictionary lookups and a metaclass
// attribute read per call; cached, it is a handful of compares.
//
// A cache entry is valid only while nothing it depends on has changed. Every dictionary
// and type the entries depend on is watched, and every watcher event bumps one
// process-wide epoch; an entry records the epoch it was filled at and is used only while
// the epoch still has that value. Dict watchers fire before the change, so a borrowed
// pointer in an entry is never used after the dictionary that owned it let go of it.
// Type watchers fire after a change of the type or any of its bases, once per arming;
// every fill re-arms them.
//
// When the interpreter has no watcher id left, the entries are never filled and every
// call takes the uncached path, which is the single source of truth for the semantics.
#pragma once

#include <Python.h>

#include <cstdint>

#include "ref.hpp"

namespace status {

struct InterpreterState;

// Registers the interpreter's dict and type watchers; on failure the ids stay -1.
void register_watchers(InterpreterState* state) noexcept;

// Starts watching a module namespace for the caches of the functions made in it. Returns
// false when the caches of those functions must stay cold.
bool watch_namespace(const InterpreterState* state, PyObject* globals) noexcept;

// One cached module-level name: what the lookup found, borrowed from the namespace or
// the builtins namespace that holds it.
struct NameSlot {
    PyObject* value = nullptr;
    std::uint64_t epoch = 0;
};

// One cached class attribute read: `owner.<name>` gave `value`, borrowed from the
// __dict__ of a class on owner's MRO, while owner's metaclass was `metaclass`.
struct AttributeSlot {
    PyObject* owner = nullptr;
    PyTypeObject* metaclass = nullptr;
    PyObject* value = nullptr;
    std::uint64_t epoch = 0;
};

// The module-level lookup of names.hpp through a cache. Returns a new reference, or NULL
// with an exception set.
// With `cacheable` false the slot is never filled.
Ref lookup_module_level_cached(NameSlot& slot, bool cacheable, const InterpreterState* state,
                               PyObject* globals, PyObject* name) noexcept;

// PyObject_GetAttr(owner, name) through a cache. Returns a new reference, or NULL with an
// exception set.
Ref get_attribute_cached(AttributeSlot& slot, bool cacheable, const InterpreterState* state,
                         PyObject* owner, PyObject* name) noexcept;

} // namespace status
