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

#include <atomic>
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

// Bumped by every event of every dictionary or type the caches depend on, in any
// interpreter. Starts above 0 so that a slot that was never filled is never valid.
extern std::atomic<std::uint64_t> watched_epoch;

inline std::uint64_t
current_epoch() noexcept
{
    return watched_epoch.load(std::memory_order_relaxed);
}

// The uncached lookups, which also fill the slots when `cacheable`.
Ref fill_module_level(NameSlot& slot, bool cacheable, const InterpreterState* state,
                      PyObject* globals, PyObject* name) noexcept;
Ref fill_attribute(AttributeSlot& slot, bool cacheable, const InterpreterState* state,
                   PyObject* owner, PyObject* name) noexcept;

// The module-level lookup of names.hpp through a cache. Returns a new reference, or NULL
// with an exception set. With `cacheable` false the slot is never filled.
inline Ref
lookup_module_level_cached(NameSlot& slot, bool cacheable, const InterpreterState* state,
                           PyObject* globals, PyObject* name) noexcept
{
    if (slot.epoch == current_epoch()) [[likely]] {
        return Ref::borrow(slot.value);
    }
    return fill_module_level(slot, cacheable, state, globals, name);
}

// PyObject_GetAttr(owner, name) through a cache. Returns a new reference, or NULL with an
// exception set.
inline Ref
get_attribute_cached(AttributeSlot& slot, bool cacheable, const InterpreterState* state,
                     PyObject* owner, PyObject* name) noexcept
{
    if (slot.epoch == current_epoch() && slot.owner == owner && Py_TYPE(owner) == slot.metaclass)
        [[likely]] {
        return Ref::borrow(slot.value);
    }
    return fill_attribute(slot, cacheable, state, owner, name);
}

} // namespace status
