// The steps of the module body that live beside the objects they make.
//
// status_exec (status_module.cpp) runs the body in order; each step below binds its names
// in the module namespace and returns false with an exception set when it fails, having
// released everything it took.
#pragma once

#include <Python.h>

#include "interpreter_state.hpp"

namespace status {

// What every step of one execution of the body works with.
struct BodyContext {
    PyObject* globals;       // the module namespace
    PyObject* state_capsule; // owns `state`
    const InterpreterState* state;
};

// Step 4: class HealthStatus(str, Enum).
bool bind_health_status(const BodyContext& body) noexcept;

// Step 5: def _get_threshold(env_var: str, default: float) -> float.
bool bind_get_threshold(const BodyContext& body) noexcept;

// Steps 6 and 7: DEGRADED_THRESHOLD and UNHEALTHY_THRESHOLD.
bool bind_thresholds(const BodyContext& body) noexcept;

// Step 8: def calculate_health_status(total_files: int, error_count: int) -> HealthStatus.
bool bind_calculate_health_status(const BodyContext& body) noexcept;

} // namespace status
