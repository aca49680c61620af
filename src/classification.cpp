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
// it is the definition of the semantics. Exact int and float operands take shortcuts that
// give the same results without allocating. The three names and the member read go
// through the function's own cache (name_cache.hpp); when every slot a call's path needs
// is current and the counts and thresholds are plain numbers, the call is answered from
// the cache alone. Both paths walk the same cascade of thresholds.
#include <cstdint>
#include <iterator>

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

/* The cascade */

enum class Member : int { HEALTHY, DEGRADED, UNHEALTHY };

constexpr Name member_names[] = {Name::HEALTHY, Name::DEGRADED, Name::UNHEALTHY};

// A rate above `threshold` gives `member`. The thresholds are tested in this order, and
// each is resolved only when the test before it failed; a rate above none of them gives
// below_every_threshold.
struct Band {
    Name threshold;
    Member member;
};

constexpr Band threshold_cascade[] = {
    {Name::UNHEALTHY_THRESHOLD, Member::UNHEALTHY},
    {Name::DEGRADED_THRESHOLD, Member::DEGRADED},
};
constexpr Member below_every_threshold = Member::HEALTHY;
constexpr std::size_t band_count = std::size(threshold_cascade);

/* The cache */

struct ClassificationCache {
    NameCache names;
    NameSlot thresholds[band_count]; // in the order of the cascade
    NameSlot health_status;
    ClassAttributeSlot members[std::size(member_names)];
};

ClassificationCache&
cache_of(ModuleFunction* function) noexcept
{
    return *static_cast<ClassificationCache*>(function->body_memory);
}

Ref
resolve(ModuleFunction* function, NameSlot& slot, Name name) noexcept
{
    return resolve_module_level(cache_of(function).names, slot, function->state, function->globals,
                                function->state->name(name));
}

// HealthStatus.<member>, with HealthStatus resolved now.
PyObject*
health_status_member(ModuleFunction* function, Member member) noexcept
{
    ClassificationCache& cache = cache_of(function);
    Ref health_status = resolve(function, cache.health_status, Name::HealthStatus);
    if (!health_status) {
        return nullptr;
    }
    int index = static_cast<int>(member);
    return read_class_attribute(cache.names, cache.members[index], function->state,
                                health_status.get(), function->state->name(member_names[index]))
        .release();
}

/* Plain numbers */

// Integers of at most 53 bits are doubles exactly, so one IEEE division of two of them is
// the correctly rounded quotient, as int / int gives it.
constexpr long long exact_double_limit = 1LL << 53;

// An exact int too wide to be compact (30 bits or more), when it has at most 53 bits.
//
// The public conversion, PyLong_AsLongLongAndOverflow, costs as much as the rest of a
// cached call; on the versions whose <cpython/longintrepr.h> is known here, the two digits
// such an int needs are read from the layout that the header's own inline functions (those
// behind PyUnstable_Long_CompactValue) read: the digit count and sign in lv_tag, the
// magnitude in 30-bit digits.
inline bool
wide_int_as_exact_double(PyLongObject* number, double* value) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && PyLong_SHIFT == 30
    std::uintptr_t tag = number->long_value.lv_tag;
    if ((tag >> _PyLong_NON_SIZE_BITS) != 2) {
        // Three digits or more: at least 2**60.
        return false;
    }
    unsigned long long magnitude =
        (static_cast<unsigned long long>(number->long_value.ob_digit[1]) << PyLong_SHIFT) |
        number->long_value.ob_digit[0];
    if (magnitude > static_cast<unsigned long long>(exact_double_limit)) {
        return false;
    }
    // The sign bits: 0 for a positive int, 2 for a negative one (1, zero, is compact).
    double magnitude_value = static_cast<double>(magnitude);
    *value = (tag & _PyLong_SIGN_MASK) == 2 ? -magnitude_value : magnitude_value;
    return true;
#else
    int overflow = 0;
    long long integer =
        PyLong_AsLongLongAndOverflow(reinterpret_cast<PyObject*>(number), &overflow);
    if (overflow != 0 || integer < -exact_double_limit || integer > exact_double_limit) {
        return false;
    }
    *value = static_cast<double>(integer);
    return true;
#endif
}

// Sets `value` and returns true for the numbers the interpreter's ==, / and > treat as
// the double they hold exactly: an exact float, or an exact int of at most 53 bits.
inline bool
exact_double_value(PyObject* number, double* value) noexcept
{
    if (PyFloat_CheckExact(number)) {
        *value = PyFloat_AS_DOUBLE(number);
        return true;
    }
    if (!PyLong_CheckExact(number)) {
        return false;
    }
    PyLongObject* as_long = reinterpret_cast<PyLongObject*>(number);
    if (PyUnstable_Long_IsCompact(as_long)) [[likely]] {
        *value = static_cast<double>(PyUnstable_Long_CompactValue(as_long));
        return true;
    }
    return wide_int_as_exact_double(as_long, value);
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
    double total = 0.0;
    if (exact_double_value(total_files, &total)) {
        return total == 0.0;
    }
    if (PyLong_CheckExact(total_files)) {
        // Zero has at most 53 bits: a wider int is not zero.
        return 0;
    }
    return equals_zero_generic(total_files);
}

/* error_rate = error_count / total_files */

// The rate, made once per call: as an object once one exists, and as `value` when it is
// an exact float.
struct ErrorRate {
    double value = 0.0;
    bool is_float = false;
    Ref object;
};

[[gnu::noinline]] bool
divide_generic(PyObject* error_count, PyObject* total_files, ErrorRate& rate) noexcept
{
    rate.object = Ref::steal(PyNumber_TrueDivide(error_count, total_files));
    if (!rate.object) {
        return false;
    }
    if (PyFloat_CheckExact(rate.object.get())) {
        rate.value = PyFloat_AS_DOUBLE(rate.object.get());
        rate.is_float = true;
    }
    return true;
}

// The zero test has failed, so an exact int or float divisor is not zero here.
bool
divide(PyObject* error_count, PyObject* total_files, ErrorRate& rate) noexcept
{
    double dividend = 0.0;
    double divisor = 0.0;
    if (exact_double_value(error_count, &dividend) && exact_double_value(total_files, &divisor)) {
        rate.value = dividend / divisor;
        rate.is_float = true;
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
    if (rate.is_float && PyFloat_CheckExact(threshold)) {
        return rate.value > PyFloat_AS_DOUBLE(threshold);
    }
    return exceeds_generic(rate, threshold);
}

/* The whole call from the cache alone */

// The common call: plain-number counts, float thresholds, and every slot the call's path
// reaches current. Nothing on this path can run Python code, so the borrowed values stay
// valid to the end and no reference is taken but the result's. Returns the member as a
// new reference, or NULL (no exception) when the general path must answer, which also
// refills the slots this one reads.
PyObject*
calculate_from_cache(const ClassificationCache& cache, PyObject* total_files,
                     PyObject* error_count) noexcept
{
    double total = 0.0;
    if (!exact_double_value(total_files, &total)) {
        return nullptr;
    }
    Member result = Member::HEALTHY;
    if (total != 0.0) {
        double errors = 0.0;
        if (!exact_double_value(error_count, &errors)) {
            return nullptr;
        }
        double rate = errors / total;
        result = below_every_threshold;
        for (std::size_t band = 0; band < band_count; ++band) {
            PyObject* threshold = current_value(cache.thresholds[band]);
            if (threshold == nullptr || !PyFloat_CheckExact(threshold)) {
                return nullptr;
            }
            if (rate > PyFloat_AS_DOUBLE(threshold)) {
                result = threshold_cascade[band].member;
                break;
            }
        }
    }
    PyObject* health_status = current_value(cache.health_status);
    if (health_status == nullptr) {
        return nullptr;
    }
    PyObject* member = current_value(cache.members[static_cast<int>(result)], health_status);
    return member == nullptr ? nullptr : Py_NewRef(member);
}

/* The call */

PyObject*
calculate_health_status(ModuleFunction* function, PyObject* total_files,
                        PyObject* error_count) noexcept
{
    ClassificationCache& cache = cache_of(function);
    if (PyObject* member = calculate_from_cache(cache, total_files, error_count)) {
        return member;
    }
    int is_zero = equals_zero(total_files);
    if (is_zero < 0) {
        return nullptr;
    }
    if (is_zero) {
        return health_status_member(function, Member::HEALTHY);
    }
    ErrorRate rate;
    if (!divide(error_count, total_files, rate)) {
        return nullptr;
    }
    for (std::size_t band = 0; band < band_count; ++band) {
        // Owned before the comparison, which may run Python code that unbinds it.
        Ref threshold =
            resolve(function, cache.thresholds[band], threshold_cascade[band].threshold);
        if (!threshold) {
            return nullptr;
        }
        int is_above = exceeds(rate, threshold.get());
        if (is_above < 0) {
            return nullptr;
        }
        if (is_above) {
            return health_status_member(function, threshold_cascade[band].member);
        }
    }
    return health_status_member(function, below_every_threshold);
}

constexpr FunctionDefinition calculate_health_status_definition = {
    Name::calculate_health_status,
    calculate_health_status_doc,
    {Name::total_files, Name::error_count},
    calculate_health_status,
    vectorcall_with_body<calculate_health_status>,
    sizeof(ClassificationCache),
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
