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
// through the function's own cache (name_cache.hpp), whose slots, when current, give the
// function its warm answers: what each return gives for plain-number counts, kept until
// the dict watches' clock moves and checked at each call with the class's state alone.
// All paths walk the same cascade of thresholds and read the counts alike. The general path
// takes and releases each object at the step where the Python function does, so that a
// __del__ or weakref callback sees the same world in both.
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

// Where a call ends: each return of the function, in the order of the cascade.
enum class Answer : int { zero_total, unhealthy, degraded, healthy };
constexpr int answer_count = 4;

// What the call that gives an answer reads: the thresholds of the first `bands_read`
// bands, HealthStatus and its `member`.
struct AnswerReads {
    std::size_t bands_read;
    Member member;
};

constexpr AnswerReads answer_reads[answer_count] = {
    {0, Member::HEALTHY},
    {1, Member::UNHEALTHY},
    {2, Member::DEGRADED},
    {2, below_every_threshold},
};

// The answer of the band that gives `member`, or the one below every threshold.
constexpr Answer
answer_of_band(std::size_t band) noexcept
{
    return static_cast<Answer>(band + 1);
}
static_assert(answer_reads[static_cast<int>(answer_of_band(band_count))].member ==
              below_every_threshold);

// The answers the slots gave when they were last all checked, kept for the calls that
// follow: each costs one compare of the dict watches' clock, which moves at every change
// the slots' entries and class-dicts generations follow, and the checks of the class that
// no dict watcher sees (still_holds). While the clock stands and the class still holds,
// every slot these answers came from would answer as it did, so these are its answers.
// Values are borrowed, as the slots' are. The hits are the slots' too: they are added to
// the counters of the slots each answer reads before anything else reads those counters.
struct WarmAnswer {
    // The answer's member; for an answer that cannot be given so (a slot it reads was not
    // current, or a threshold it compares with not an exact float), the function itself,
    // whose type is a descriptor, so that the check every member passes turns it down.
    PyObject* member;
    std::uint64_t hits;
};

struct WarmAnswers {
    // The clock's value when the answers were taken; 0, which the clock never shows, for
    // none.
    std::uint64_t taken_at;
    double thresholds[band_count];
    PyObject* health_status;
    ClassGuard guard;
    WarmAnswer answers[answer_count];
    // For _cache_info: how often the answers were taken, and the answers they gave, those
    // not yet given to the slots left out.
    std::uint64_t takes;
    std::uint64_t hits_given;
};

struct ClassificationCache {
    WarmAnswers warm;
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

// Calls visit() with the counters of each slot that a call giving `answer` reads.
template <typename Visit>
void
for_each_slot_read(ClassificationCache& cache, Answer answer, Visit visit) noexcept
{
    const AnswerReads& reads = answer_reads[static_cast<int>(answer)];
    for (std::size_t band = 0; band < reads.bands_read; ++band) {
        visit(cache.thresholds[band].counters);
    }
    visit(cache.health_status.counters);
    visit(cache.members[static_cast<int>(reads.member)].counters);
}

// The slots of a new function: the records of the dicts it will rely on made before it
// existed cost its fills nothing.
void
start_counting(ClassificationCache& cache) noexcept
{
    for (NameSlot& slot : cache.thresholds) {
        slot.counters.tried_at = dict_watch_clock;
    }
    cache.health_status.counters.tried_at = dict_watch_clock;
    for (ClassAttributeSlot& slot : cache.members) {
        slot.counters.tried_at = dict_watch_clock;
    }
}

// Gives the warm answers' hits to the slots they came from.
void
count_warm_hits_in_slots(ClassificationCache& cache) noexcept
{
    for (int index = 0; index < answer_count; ++index) {
        std::uint64_t hits = cache.warm.answers[index].hits;
        if (hits != 0) {
            for_each_slot_read(cache, static_cast<Answer>(index),
                               [hits](SlotCounters& counters) { counters.hits += hits; });
            cache.warm.answers[index].hits = 0;
            cache.warm.hits_given += hits;
        }
    }
}

// Takes the warm answers of `function` from its slots as they are now: called when the
// clock has moved since they were last taken, with nothing run since the slots were read.
void
take_warm_answers(ModuleFunction* function) noexcept
{
    ClassificationCache& cache = cache_of(function);
    WarmAnswers& warm = cache.warm;
    warm.taken_at = 0;
    PyObject* health_status = current_value(cache.health_status);
    if (health_status == nullptr) {
        return;
    }
    PyObject* members[std::size(member_names)];
    bool any_member = false;
    for (std::size_t index = 0; index < std::size(member_names); ++index) {
        members[index] = current_value(cache.members[index], health_status);
        any_member |= members[index] != nullptr;
    }
    if (!any_member) {
        return;
    }
    // The bands whose thresholds can be compared as doubles, from the first on.
    std::size_t bands_known = 0;
    for (; bands_known < band_count; ++bands_known) {
        PyObject* threshold = current_value(cache.thresholds[bands_known]);
        if (threshold == nullptr || !PyFloat_CheckExact(threshold)) {
            break;
        }
        warm.thresholds[bands_known] = PyFloat_AS_DOUBLE(threshold);
    }
    for (std::size_t band = bands_known; band < band_count; ++band) {
        warm.thresholds[band] = 0.0;
    }
    for (int index = 0; index < answer_count; ++index) {
        const AnswerReads& reads = answer_reads[index];
        PyObject* member =
            reads.bands_read <= bands_known ? members[static_cast<int>(reads.member)] : nullptr;
        warm.answers[index].member =
            member != nullptr ? member : reinterpret_cast<PyObject*>(function);
    }
    // A member is current for this very class: it is a class, and the guard its slots
    // compared is the one it shows now.
    warm.health_status = health_status;
    warm.guard = class_guard_of(health_status);
    warm.taken_at = dict_watch_clock;
    ++warm.takes;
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

// _cache_info: what each slot did, by the name it resolves, the warm answers' hits given
// to the slots they came from (in a copy: reading the counters changes nothing), and under
// "warm answers" how often they were taken and the calls they answered.
PyObject*
describe_classification_cache(const ModuleFunction* function) noexcept
{
    ClassificationCache cache = cache_of(function);
    count_warm_hits_in_slots(cache);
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
    Ref warm = Ref::steal(Py_BuildValue("{sKsK}", "taken",
                                        static_cast<unsigned long long>(cache.warm.takes), "hits",
                                        static_cast<unsigned long long>(cache.warm.hits_given)));
    if (!warm || PyDict_SetItemString(info.get(), "warm answers", warm.get()) < 0) {
        return nullptr;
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

// An exact int as plain_count() reads it.
inline PlainCount
plain_int(PyObject* number) noexcept
{
    PyLongObject* as_long = reinterpret_cast<PyLongObject*>(number);
    if (PyUnstable_Long_IsCompact(as_long)) [[likely]] {
        return {static_cast<double>(PyUnstable_Long_CompactValue(as_long)), true};
    }
    PlainCount count = {0.0, false};
    count.is_plain = wide_int_as_exact_double(as_long, &count.value);
    return count;
}

inline PlainCount
plain_count(PyObject* number) noexcept
{
    if (PyLong_CheckExact(number)) {
        return plain_int(number);
    }
    if (PyFloat_CheckExact(number)) {
        return {PyFloat_AS_DOUBLE(number), true};
    }
    return {0.0, false};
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

// One of the counts, when it is an exact int, positive, of one digit (the common count) or
// two of at most 53 bits in all: true, with its value in `value`. The warm answers read any
// other count with plain_count().
[[gnu::always_inline]] inline bool
is_positive_digit(PyObject* number, double* value) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && PyLong_SHIFT == 30
    // The tags of cpython/longintrepr.h with a digit count of 1 or 2 and the sign bits 0,
    // as PyUnstable_Long_CompactValue reads them.
    constexpr std::uintptr_t positive_one_digit = std::uintptr_t{1} << _PyLong_NON_SIZE_BITS;
    constexpr std::uintptr_t positive_two_digits = std::uintptr_t{2} << _PyLong_NON_SIZE_BITS;
    if (PyLong_CheckExact(number)) [[likely]] {
        PyLongObject* as_long = reinterpret_cast<PyLongObject*>(number);
        std::uintptr_t tag = as_long->long_value.lv_tag;
        if (tag == positive_one_digit) [[likely]] {
            // A digit holds 30 bits: as a signed int, it converts in one instruction.
            *value = static_cast<std::int32_t>(as_long->long_value.ob_digit[0]);
            return true;
        }
        // Two digits, the high one of at most 23 bits: at most 53 bits in all, so both the
        // high digit's place and the sum are doubles exactly.
        if (tag == positive_two_digits && as_long->long_value.ob_digit[1] < (1u << 23)) {
            *value = static_cast<std::int32_t>(as_long->long_value.ob_digit[1]) * 0x1p30 +
                     static_cast<std::int32_t>(as_long->long_value.ob_digit[0]);
            return true;
        }
    }
#else
    (void)number;
    (void)value;
#endif
    return false;
}

// `given`, when the class still holds for its member; NULL when it cannot be given.
[[gnu::always_inline]] inline WarmAnswer*
if_still_holds(const WarmAnswers& warm, WarmAnswer* given) noexcept
{
    return still_holds(warm.guard, warm.health_status, given->member) ? given : nullptr;
}

// The warm answer to a call with these counts; NULL when the warm answers cannot give it,
// and the slots must answer. Reads what nothing can change while it runs, and runs no
// Python code.
[[gnu::always_inline]] inline WarmAnswer*
warm_answer(WarmAnswers& warm, PyObject* total_files, PyObject* error_count) noexcept
{
    if (warm.taken_at != dict_watch_clock) {
        return nullptr;
    }
    double total = 0.0;
    if (!is_positive_digit(total_files, &total)) {
        PlainCount count = plain_count(total_files);
        if (!count.is_plain) {
            return nullptr;
        }
        if (count.value == 0.0) {
            return if_still_holds(warm, &warm.answers[static_cast<int>(Answer::zero_total)]);
        }
        total = count.value;
    }
    double errors = 0.0;
    if (!is_positive_digit(error_count, &errors)) {
        PlainCount count = plain_count(error_count);
        if (!count.is_plain) {
            return nullptr;
        }
        errors = count.value;
    }
    // The cascade, each answer given where it is found: one branch per band.
    double rate = errors / total;
    WarmAnswer* given = &warm.answers[static_cast<int>(answer_of_band(0))];
    for (std::size_t band = 0; band < band_count; ++band, ++given) {
        if (rate > warm.thresholds[band]) {
            return if_still_holds(warm, given);
        }
    }
    return if_still_holds(warm, given);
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

// Every call the warm answers cannot give. A call made with no recursion headroom left
// raises RecursionError, however warm the cache, as the plain function's frame would.
[[gnu::noinline]] PyObject*
calculate_when_not_warm(ModuleFunction* function, PyObject* total_files,
                        PyObject* error_count) noexcept
{
    ClassificationCache& cache = cache_of(function);
    count_warm_hits_in_slots(cache);
    PyThreadState* thread = calling_thread_state();
    // The warm answers taken again from the slots once the clock has moved: while it
    // stands, the slots answer as they did when the answers were taken.
    if (!recursion_limit_reached(thread) && cache.warm.taken_at != dict_watch_clock) {
        take_warm_answers(function);
        if (WarmAnswer* answer = warm_answer(cache.warm, total_files, error_count)) {
            ++answer->hits;
            return Py_NewRef(answer->member);
        }
    }
    // The answers from the cache run no Python code and cannot recurse; every other one
    // may, through the operands' methods.
    Counts counts = read_counts(total_files, error_count);
    return counted_as_frame_on(thread, calculate_in_general, function, &counts);
}

inline PyObject*
calculate_health_status(ModuleFunction* function, PyObject* total_files,
                        PyObject* error_count) noexcept
{
    WarmAnswer* answer = warm_answer(cache_of(function).warm, total_files, error_count);
    if (answer == nullptr) {
        return calculate_when_not_warm(function, total_files, error_count);
    }
    // The answer runs no Python code and cannot recurse, but a Python function would still
    // be refused its frame at the limit.
    if (recursion_limit_reached(calling_thread_state())) [[unlikely]] {
        raise_recursion_error();
        return nullptr;
    }
    ++answer->hits;
    return Py_NewRef(answer->member);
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
    start_counting(cache_of(reinterpret_cast<ModuleFunction*>(function.get())));
    return PyDict_SetItem(body.globals, state->name(Name::calculate_health_status),
                          function.get()) == 0;
}

} // namespace status
