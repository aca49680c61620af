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
// the cache alone. Both paths walk the same cascade of thresholds and share one reading of
// the counts. The general path takes and releases each object at the step where the
// Python function does, so that a __del__ or weakref callback sees the same world in both.
#include <cstdint>
#include <iterator>
#include <utility>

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

const ClassificationCache&
cache_of(const ModuleFunction* function) noexcept
{
    return *static_cast<const ClassificationCache*>(function->body_memory);
}

Ref
resolve(ModuleFunction* function, NameSlot& slot, Name name) noexcept
{
    return resolve_module_level(cache_of(function).names, slot, function->state, function->globals,
                                function->state->name(name));
}

// HealthStatus.<member>, with HealthStatus resolved now. HealthStatus is released after the
// read, as the interpreter's attribute load releases the object it read from.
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

// _cache_info: what each slot did, by the name it resolves.
PyObject*
describe_classification_cache(const ModuleFunction* function) noexcept
{
    const ClassificationCache& cache = cache_of(function);
    const InterpreterState* state = function->state;
    Ref info = Ref::steal(PyDict_New());
    if (!info) {
        return nullptr;
    }
    auto add = [&](PyObject* key, const SlotCounters& counters) {
        Ref described = describe_counters(counters);
        return key != nullptr && described && PyDict_SetItem(info.get(), key, described.get()) == 0;
    };
    for (std::size_t band = 0; band < band_count; ++band) {
        if (!add(state->name(threshold_cascade[band].threshold), cache.thresholds[band].counters)) {
            return nullptr;
        }
    }
    if (!add(state->name(Name::HealthStatus), cache.health_status.counters)) {
        return nullptr;
    }
    for (std::size_t index = 0; index < std::size(member_names); ++index) {
        Ref key = Ref::steal(PyUnicode_FromFormat("%U.%U", state->name(Name::HealthStatus),
                                                  state->name(member_names[index])));
        if (!add(key.get(), cache.members[index].counters)) {
            return nullptr;
        }
    }
    return info.release();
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

// A count as the interpreter's ==, / and > treat it: `is_plain` for an exact float, or an
// exact int of at most 53 bits, with `value` the double it holds exactly. Made once per
// call and shared by the cached and the general path.
struct PlainCount {
    double value;
    bool is_plain;
};

inline PlainCount
plain_count(PyObject* number) noexcept
{
    if (PyFloat_CheckExact(number)) {
        return {PyFloat_AS_DOUBLE(number), true};
    }
    if (!PyLong_CheckExact(number)) {
        return {0.0, false};
    }
    PyLongObject* as_long = reinterpret_cast<PyLongObject*>(number);
    if (PyUnstable_Long_IsCompact(as_long)) [[likely]] {
        return {static_cast<double>(PyUnstable_Long_CompactValue(as_long)), true};
    }
    PlainCount count = {0.0, false};
    count.is_plain = wide_int_as_exact_double(as_long, &count.value);
    return count;
}

// The two counts of one call. error_count is read only once total_files is known to be a
// plain number other than zero: every other path converts it no further.
struct Counts {
    PyObject* total_files;
    PyObject* error_count;
    PlainCount total;
    PlainCount errors;
};

inline Counts
read_counts(PyObject* total_files, PyObject* error_count) noexcept
{
    Counts counts = {total_files, error_count, plain_count(total_files), {0.0, false}};
    if (counts.total.is_plain && counts.total.value != 0.0) {
        counts.errors = plain_count(error_count);
    }
    return counts;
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
equals_zero(const Counts& counts) noexcept
{
    if (counts.total.is_plain) {
        return counts.total.value == 0.0;
    }
    if (PyLong_CheckExact(counts.total_files)) {
        // Zero has at most 53 bits: a wider int is not zero.
        return 0;
    }
    return equals_zero_generic(counts.total_files);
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
divide_generic(const Counts& counts, ErrorRate& rate) noexcept
{
    rate.object = Ref::steal(PyNumber_TrueDivide(counts.error_count, counts.total_files));
    if (!rate.object) {
        return false;
    }
    if (PyFloat_CheckExact(rate.object.get())) {
        rate.value = PyFloat_AS_DOUBLE(rate.object.get());
        rate.is_float = true;
    }
    return true;
}

// The zero test has failed, so a plain divisor is not zero here.
bool
divide(const Counts& counts, ErrorRate& rate) noexcept
{
    if (counts.total.is_plain && counts.errors.is_plain) {
        rate.value = counts.errors.value / counts.total.value;
        rate.is_float = true;
        return true;
    }
    return divide_generic(counts, rate);
}

/* error_rate > threshold */

// The threshold is released right after the comparison, before the truth test of its
// result, as the interpreter's comparison releases its operands: a __del__ or weakref
// callback it sets off then runs at the same step as in the Python function.
[[gnu::noinline]] int
exceeds_generic(ErrorRate& rate, Ref threshold) noexcept
{
    if (!rate.object) {
        rate.object = Ref::steal(PyFloat_FromDouble(rate.value));
        if (!rate.object) {
            return -1;
        }
    }
    Ref greater = Ref::steal(PyObject_RichCompare(rate.object.get(), threshold.get(), Py_GT));
    threshold.reset();
    if (!greater) {
        return -1;
    }
    return PyObject_IsTrue(greater.get());
}

// 1, 0, or -1 with an exception set. Takes the caller's reference to the threshold.
int
exceeds(ErrorRate& rate, Ref threshold) noexcept
{
    if (rate.is_float && PyFloat_CheckExact(threshold.get())) {
        // An exact float's release runs no Python code.
        return rate.value > PyFloat_AS_DOUBLE(threshold.get());
    }
    return exceeds_generic(rate, std::move(threshold));
}

/* The whole call from the cache alone */

// The common call: plain-number counts, float thresholds, and every slot the call's path
// reaches current. Nothing on this path can run Python code, so the borrowed values stay
// valid to the end and no reference is taken but the result's. Returns the member as a
// new reference, with a hit counted on every slot the call took, or NULL (no exception)
// when the general path must answer, which also fills the slots this one reads.
PyObject*
calculate_from_cache(ClassificationCache& cache, const Counts& counts) noexcept
{
    // The checks read nothing that can change while they run, so their order is free:
    // HealthStatus first, the slot that a rebinding before each call keeps missing.
    PyObject* health_status = current_value(cache.health_status);
    if (health_status == nullptr || !counts.total.is_plain) {
        return nullptr;
    }
    Member result = Member::HEALTHY;
    std::size_t bands_read = 0;
    if (counts.total.value != 0.0) {
        if (!counts.errors.is_plain) {
            return nullptr;
        }
        double rate = counts.errors.value / counts.total.value;
        result = below_every_threshold;
        while (bands_read < band_count) {
            PyObject* threshold = current_value(cache.thresholds[bands_read]);
            if (threshold == nullptr || !PyFloat_CheckExact(threshold)) {
                return nullptr;
            }
            const Band& band = threshold_cascade[bands_read++];
            if (rate > PyFloat_AS_DOUBLE(threshold)) {
                result = band.member;
                break;
            }
        }
    }
    ClassAttributeSlot& member_slot = cache.members[static_cast<int>(result)];
    PyObject* member = current_value(member_slot, health_status);
    if (member == nullptr) {
        return nullptr;
    }
    for (std::size_t band = 0; band < bands_read; ++band) {
        count_hit(cache.thresholds[band]);
    }
    count_hit(cache.health_status);
    count_hit(member_slot);
    return Py_NewRef(member);
}

/* The call */

// Every call the cache alone cannot answer: each step as the Python function takes it.
[[gnu::noinline]] PyObject*
calculate_in_general(ModuleFunction* function, const Counts* counts) noexcept
{
    int is_zero = equals_zero(*counts);
    if (is_zero < 0) {
        return nullptr;
    }
    if (is_zero) {
        return health_status_member(function, Member::HEALTHY);
    }
    ErrorRate rate;
    if (!divide(*counts, rate)) {
        return nullptr;
    }
    ClassificationCache& cache = cache_of(function);
    for (std::size_t index = 0; index < band_count; ++index) {
        const Band& band = threshold_cascade[index];
        // Owned before the comparison, which may run Python code that unbinds it, and
        // handed to it to release.
        Ref threshold = resolve(function, cache.thresholds[index], band.threshold);
        if (!threshold) {
            return nullptr;
        }
        int is_above = exceeds(rate, std::move(threshold));
        if (is_above < 0) {
            return nullptr;
        }
        if (is_above) {
            return health_status_member(function, band.member);
        }
    }
    return health_status_member(function, below_every_threshold);
}

PyObject*
calculate_health_status(ModuleFunction* function, PyObject* total_files,
                        PyObject* error_count) noexcept
{
    Counts counts = read_counts(total_files, error_count);
    if (PyObject* member = calculate_from_cache(cache_of(function), counts)) {
        return member;
    }
    // The answer from the cache runs no Python code and cannot recurse; every other one
    // may, through the operands' methods.
    return counted_as_frame(calculate_in_general, function, &counts);
}

constexpr FunctionDefinition calculate_health_status_definition =
    define_function<calculate_health_status>(
        Name::calculate_health_status, calculate_health_status_doc, Name::total_files,
        Name::error_count, sizeof(ClassificationCache), describe_classification_cache);

} // namespace

bool
bind_calculate_health_status(const BodyContext& body) noexcept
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
