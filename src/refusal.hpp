// Why a fill was refused: every reason a cache slot can be left empty after a lookup, as
// the interpreter's specializer names the kinds of its failures. Each is counted per slot
// and shown by name in the function's _cache_info.
#pragma once

#include <cstdint>

namespace status {

// X(identifier): the reasons, in the order _cache_info lists them.
#define STATUS_REFUSALS(X)                                                                         \
    /* The interpreter has no dict watch: its caches stay cold. */                                 \
    X(no_dict_watch)                                                                               \
    /* A dict the answer relies on was first watched while another dict watcher was */             \
    /* registered, and still is. */                                                                \
    X(other_dict_watcher)                                                                          \
    /* A dict the answer relies on holds a key that is not an exact str. */                        \
    X(key_not_exact_str)                                                                           \
    /* The answer relies on more dicts than one fill may take records for. */                      \
    X(too_many_dicts)                                                                              \
    /* The record of a dict the answer relies on follows as many names as it can. */               \
    X(no_room_for_name)                                                                            \
    /* The class's metaclass looks attributes up with a method of its own. */                      \
    X(custom_getattribute)                                                                         \
    /* The value's type has __get__. */                                                            \
    X(descriptor_value)                                                                            \
    /* The class has no MRO yet, or one that does not start with the class. */                     \
    X(mro_not_own_first)                                                                           \
    /* The class's metaclass has no version left to give. */                                       \
    X(out_of_versions)                                                                             \
    /* A class on the metaclass's MRO has an attribute of that name. */                            \
    X(name_on_metaclass_mro)                                                                       \
    /* The class's own dict does not hold the value read. */                                       \
    X(not_in_own_dict)

enum class Refusal : std::uint8_t {
#define STATUS_REFUSAL_ENUMERATOR(identifier) identifier,
    STATUS_REFUSALS(STATUS_REFUSAL_ENUMERATOR)
#undef STATUS_REFUSAL_ENUMERATOR
        count,
    // Not a refusal: the fill may go ahead.
    none = count,
};

constexpr int refusal_count = static_cast<int>(Refusal::count);

} // namespace status
