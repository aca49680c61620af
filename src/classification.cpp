// The classification:
//
//     def calculate_health_status(total_files: int, error_count: int) -> HealthStatus:
//         if total_files == 0:
//             return HealthStatus.HEALTHY
//         error_rate = error_count / total_files
//         if error_rate > UNHEALTHY_THRESHOLD:
//             return HealthStatus.UNHEALTHY
//         if error_rate > DEGRADED_THRESHOLD:
//             return HealthStatus.DEGRADED
//         return HealthStatus.HEALTHY
//
// Every step has a generic path that does exactly what the interpreter's operators do;
// it is the definition of the semantics. Exact int and float operands take shortcuts
// that give the same results without allocating, and the three names and the member read
// go through the caches of name_cache.hpp.
#include <cstdint>

#include "module_body.hpp"
#include "module_function.hpp"
#include "name_cache.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace status {

namespace {

constexpr const char calculate_health_status_doc[] =
    "Calculate health status based on error rate.\n"
    "\n"
    "    Args:\n"
    "        total_files: Total number of files indexed or attempted.\n"
    "        error_count: Number of files that failed to index.\n"
    "\n"
    "    Returns:\n"
    "        HealthStatus based on error rate thresholds.\n"
    "    ";
static_assert(sizeof(calculate_health_status_doc) - 1 == 251);

// Integers of at most 53 bits are doubles exactly, so one IEEE division of two of them is
// the correctly rounded quotient, as int / int gives it.
constexpr long long exact_double_limit = 1LL << 53;

/* The names, resolved through the function's caches */

Ref
resolve(ModuleFunction* function, CachedName which, Name name) noexcept
{
    return lookup_module_level_cached(function->name_slots[static_cast<int>(which)],
                                      function->cacheable, function->state, function->globals,
                                      function->state->name(name));
}

// HealthStatus.<member>, with HealthStatus resolved now.
PyObject*
health_status_member(ModuleFunction* function, CachedMember which, Name member) noexcept
{
    Ref health_status = resolve(function, CachedName::HealthStatus, Name::HealthStatus);
    if (!health_status) {
        return nullptr;
    }
    return get_attribute_cached(function->member_slots[static_cast<int>(which)],
                                function->cacheable, function->state, health_status.get(),
                                function->state->name(member))
        .release();
}

/* total_files == 0 */

[[gnu::noinline]] int
equals_zero_generic(PyObject* total_files) noexcept
{
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero) {
        return -1;
    }
    Ref equal = Ref::steal(PyObject_RichCompare(total_files, zero.get(), Py_EQ));
    if (!equal) {
        return -1;
    }
    return PyObject_IsTrue(equal.get());
}

// 1, 0, or -1 with an exception set.
int
equals_zero(PyObject* total_files) noexcept
{
    if (PyLong_CheckExact(total_files)) {
        // Zero is compact; an int that is not compact is not zero.
        PyLongObject* number = reinterpret_cast<PyLongObject*>(total_files);
        return PyUnstable_Long_IsCompact(number) && PyUnstable_Long_CompactValue(number) == 0;
    }
    if (PyFloat_CheckExact(total_files)) {
        return PyFloat_AS_DOUBLE(total_files) == 0.0;
    }
    return equals_zero_generic(total_files);
}

/* error_rate = error_count / total_files */

// The rate, made once per call. `object` is the rate as an object once one exists;
// `is_double` tells that the rate is a float and `value` holds it.
struct ErrorRate {
    double value = 0.0;
    bool is_double = false;
    Ref object;
};

// Fits the value of an exact int into `value` when it has at most 53 bits.
bool
small_int_value(PyObject* number, double* value) noexcept
{
    PyLongObject* as_long = reinterpret_cast<PyLongObject*>(number);
    if (PyUnstable_Long_IsCompact(as_long)) {
        *value = static_cast<double>(PyUnstable_Long_CompactValue(as_long));
        return true;
    }
    int overflow = 0;
    long long integer = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow != 0 || integer < -exact_double_limit || integer > exact_double_limit) {
        return false;
    }
    *value = static_cast<double>(integer);
    return true;
}

[[gnu::noinline]] bool
divide_generic(PyObject* error_count, PyObject* total_files, ErrorRate& rate) noexcept
{
    rate.object = Ref::steal(PyNumber_TrueDivide(error_count, total_files));
    if (!rate.object) {
        return false;
    }
    if (PyFloat_CheckExact(rate.object.get())) {
        rate.value = PyFloat_AS_DOUBLE(rate.object.get());
        rate.is_double = true;
    }
    return true;
}

// The zero test has failed, so an exact int or float divisor is not zero here.
bool
divide(PyObject* error_count, PyObject* total_files, ErrorRate& rate) noexcept
{
    double dividend = 0.0;
    double divisor = 0.0;
    if (PyLong_CheckExact(error_count) && PyLong_CheckExact(total_files)) {
        if (small_int_value(error_count, &dividend) && small_int_value(total_files, &divisor)) {
            rate.value = dividend / divisor;
            rate.is_double = true;
            return true;
        }
    } else if (PyFloat_CheckExact(error_count) && PyFloat_CheckExact(total_files)) {
        rate.value = PyFloat_AS_DOUBLE(error_count) / PyFloat_AS_DOUBLE(total_files);
        rate.is_double = true;
        return true;
    }
    return divide_generic(error_count, total_files, rate);
}

/* error_rate > threshold */

[[gnu::noinline]] int
exceeds_generic(ErrorRate& rate, PyObject* threshold) noexcept
{
    if (!rate.object) {
        rate.object = Ref::steal(PyFloat_FromDouble(rate.value));
        if (!rate.object) {
            return -1;
        }
    }
    Ref greater = Ref::steal(PyObject_RichCompare(rate.object.get(), threshold, Py_GT));
    if (!greater) {
        return -1;
    }
    return PyObject_IsTrue(greater.get());
}

// 1, 0, or -1 with an exception set.
int
exceeds(ErrorRate& rate, PyObject* threshold) noexcept
{
    if (rate.is_double && PyFloat_CheckExact(threshold)) {
        return rate.value > PyFloat_AS_DOUBLE(threshold);
    }
    return exceeds_generic(rate, threshold);
}

/* The whole call from the caches alone */

// Both counts as doubles when both are exact floats, or both exact ints that are compact
// (well within 53 bits): the operands for which ==, / and > are plain double arithmetic.
bool
counts_as_doubles(PyObject* total_files, PyObject* error_count, double* total,
                  double* errors) noexcept
{
    if (PyLong_CheckExact(total_files) && PyLong_CheckExact(error_count)) {
        PyLongObject* total_long = reinterpret_cast<PyLongObject*>(total_files);
        PyLongObject* errors_long = reinterpret_cast<PyLongObject*>(error_count);
        if (!PyUnstable_Long_IsCompact(total_long) || !PyUnstable_Long_IsCompact(errors_long)) {
            return false;
        }
        *total = static_cast<double>(PyUnstable_Long_CompactValue(total_long));
        *errors = static_cast<double>(PyUnstable_Long_CompactValue(errors_long));
        return true;
    }
    if (PyFloat_CheckExact(total_files) && PyFloat_CheckExact(error_count)) {
        *total = PyFloat_AS_DOUBLE(total_files);
        *errors = PyFloat_AS_DOUBLE(error_count);
        return true;
    }
    return false;
}

// A float threshold from a slot that is valid now, or NULL.
PyObject*
cached_float(const NameSlot& slot, std::uint64_t epoch) noexcept
{
    if (slot.epoch != epoch || !PyFloat_CheckExact(slot.value)) {
        return nullptr;
    }
    return slot.value;
}

// The common call, answered from the caches when every name and member the call's path
// reaches is cached and valid, the counts are plain numbers and the thresholds floats:
// nothing on that path can run Python code, so no reference needs taking until the
// result. Returns the member as a new reference, or NULL (no exception) when the general
// path must answer, which also fills the caches this one reads.
PyObject*
calculate_from_caches(ModuleFunction* function, PyObject* total_files,
                      PyObject* error_count) noexcept
{
    double total = 0.0;
    double errors = 0.0;
    if (!counts_as_doubles(total_files, error_count, &total, &errors)) {
        return nullptr;
    }
    std::uint64_t epoch = current_epoch();
    const NameSlot* names = function->name_slots;
    CachedMember result = CachedMember::HEALTHY;
    if (total != 0.0) {
        double rate = errors / total;
        PyObject* unhealthy =
            cached_float(names[static_cast<int>(CachedName::UNHEALTHY_THRESHOLD)], epoch);
        if (unhealthy == nullptr) {
            return nullptr;
        }
        if (rate > PyFloat_AS_DOUBLE(unhealthy)) {
            result = CachedMember::UNHEALTHY;
        } else {
            PyObject* degraded =
                cached_float(names[static_cast<int>(CachedName::DEGRADED_THRESHOLD)], epoch);
            if (degraded == nullptr) {
                return nullptr;
            }
            if (rate > PyFloat_AS_DOUBLE(degraded)) {
                result = CachedMember::DEGRADED;
            }
        }
    }
    const NameSlot& health_status = names[static_cast<int>(CachedName::HealthStatus)];
    const AttributeSlot& member = function->member_slots[static_cast<int>(result)];
    if (health_status.epoch != epoch || member.epoch != epoch ||
        member.owner != health_status.value || Py_TYPE(member.owner) != member.metaclass) {
        return nullptr;
    }
    return Py_NewRef(member.value);
}

/* The call */

PyObject*
calculate_health_status(ModuleFunction* function, PyObject* total_files,
                        PyObject* error_count) noexcept
{
    if (PyObject* cached = calculate_from_caches(function, total_files, error_count)) {
        return cached;
    }
    int is_zero = equals_zero(total_files);
    if (is_zero < 0) {
        return nullptr;
    }
    if (is_zero) {
        return health_status_member(function, CachedMember::HEALTHY, Name::HEALTHY);
    }
    ErrorRate rate;
    if (!divide(error_count, total_files, rate)) {
        return nullptr;
    }
    // Each threshold is owned before the comparison, which may run Python code that
    // unbinds it.
    Ref unhealthy_threshold =
        resolve(function, CachedName::UNHEALTHY_THRESHOLD, Name::UNHEALTHY_THRESHOLD);
    if (!unhealthy_threshold) {
        return nullptr;
    }
    int is_unhealthy = exceeds(rate, unhealthy_threshold.get());
    if (is_unhealthy < 0) {
        return nullptr;
    }
    if (is_unhealthy) {
        return health_status_member(function, CachedMember::UNHEALTHY, Name::UNHEALTHY);
    }
    Ref degraded_threshold =
        resolve(function, CachedName::DEGRADED_THRESHOLD, Name::DEGRADED_THRESHOLD);
    if (!degraded_threshold) {
        return nullptr;
    }
    int is_degraded = exceeds(rate, degraded_threshold.get());
    if (is_degraded < 0) {
        return nullptr;
    }
    if (is_degraded) {
        return health_status_member(function, CachedMember::DEGRADED, Name::DEGRADED);
    }
    return health_status_member(function, CachedMember::HEALTHY, Name::HEALTHY);
}

constexpr FunctionDefinition calculate_health_status_definition = {
    Name::calculate_health_status,
    calculate_health_status_doc,
    {Name::total_files, Name::error_count},
    calculate_health_status,
};

} // namespace

bool
bind_calculate_health_status(const ModuleBody& body) noexcept
{
    const InterpreterState* state = body.state;
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref annotations = Ref::steal(PyDict_New());
    if (!annotations ||
        PyDict_SetItem(annotations.get(), state->name(Name::total_files), int_type) < 0 ||
        PyDict_SetItem(annotations.get(), state->name(Name::error_count), int_type) < 0) {
        return false;
    }
    Ref health_status =
        lookup_module_level(body.globals, state->builtins, state->name(Name::HealthStatus));
    if (!health_status ||
        PyDict_SetItem(annotations.get(), state->name(Name::return_), health_status.get()) < 0) {
        return false;
    }
    Ref function = make_module_function(body.state_capsule, calculate_health_status_definition,
                                        body.globals, annotations.get());
    if (!function) {
        return false;
    }
    return PyDict_SetItem(body.globals, state->name(Name::calculate_health_status),
                          function.get()) == 0;
}

} // namespace status
