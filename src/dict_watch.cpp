// The per-interpreter dict watch of dict_watch.hpp.
#include "dict_watch.hpp"

#include <cassert>
#include <new>

namespace status {

namespace {

// CPython's DICT_MAX_WATCHERS, the same on 3.12 and 3.13; not in the public headers. Ids
// run from 0 (3.13 keeps 0 and 1 for itself) to this less one.
constexpr int dict_watcher_ids = 8;
constexpr int top_dict_watcher_id = dict_watcher_ids - 1;

// Module namespaces, the builtins namespace and the dicts of the classes the caches read:
// a handful in a normal process. When all are taken, the least recently used is taken
// back, so that the caches follow what is used now; the slots back off when that keeps
// happening to them (name_cache.hpp).
constexpr int record_count = 32;

constexpr const char capsule_name[] = "status._dict_watch";

// The watchers CPython registers for itself (3.13 keeps ids 0 and 1); their callbacks
// only invalidate the interpreter's own caches and run no Python code.
constexpr int first_id_for_others = PY_VERSION_HEX >= 0x030D0000 ? 2 : 0;

// The names of one dict that fills are followed for: a few per dict are enough for the
// module's own names and members.
constexpr int watched_names_per_dict = 8;

struct WatchedName {
    // An exact str, owned; NULL for an unused entry.
    PyObject* name = nullptr;
    // Its hash, so that an event's key is told apart without reading the name.
    Py_hash_t hash = -1;
    NameEntry entry;
};

} // namespace

// What the watch knows of one dict; the dict itself is in the watch's `dicts`, at the
// record's index.
struct DictRecord {
    // Other dict watchers were registered when the record was made (see dict_watch.hpp).
    bool made_while_others_watched = false;
    // Every event also moves the class-dicts generation.
    bool is_class_dict = false;
    // The clock when the record was given its dict.
    std::uint64_t made_at = 0;
    // The fill that last handed the record out (watch_dicts numbers them): the record taken
    // back when the table is full is the one least recently used, so that the records of
    // dicts that fill after fill relies on (the builtins', those of the classes on a
    // metaclass's MRO) outlast those of dicts no longer used, and no fill gives away a
    // record it relies on, which it handed out itself.
    std::uint64_t used_by = 0;
    WatchedName names[watched_names_per_dict];
};

struct DictWatch {
    // The interpreter's ID rather than its address: a watch can outlive its interpreter
    // (a function kept alive elsewhere), and a new interpreter can take the old address.
    std::int64_t interpreter_id = -1;
    int watcher_id = -1;
    // Numbers the calls of watch_dicts(), for their pins.
    std::uint64_t fills = 0;
    ClassDictsGeneration class_dicts;
    // The dict each record follows, side by side, so that the callback finds a dict's
    // record without reading the records themselves; written only by assign_record().
    // Borrowed: a record lets go of its dict at the dict's last event, its deallocation.
    PyObject* dicts[record_count] = {};
    DictRecord records[record_count];
    // All dict watches of the process, for the callback to find every record of a dict.
    // Every interpreter that can import the module shares the main interpreter's GIL (one
    // with a GIL of its own refuses the import, unless its maker turned that check off),
    // so the list needs no lock of its own.
    DictWatch* next_watch = nullptr;
};

std::uint64_t dict_watch_clock = 1;

namespace {

DictWatch* all_watches = nullptr;

int
index_of_dict(const DictWatch* watch, PyObject* dict) noexcept
{
    for (int index = 0; index < record_count; ++index) {
        if (watch->dicts[index] == dict) {
            return index;
        }
    }
    return -1;
}

DictRecord*
record_of(DictWatch* watch, PyObject* dict) noexcept
{
    int index = index_of_dict(watch, dict);
    return index < 0 ? nullptr : &watch->records[index];
}

int
index_of_record(const DictWatch* watch, const DictRecord* record) noexcept
{
    return static_cast<int>(record - watch->records);
}

void
assign_record(DictWatch* watch, DictRecord* record, PyObject* dict) noexcept
{
    watch->dicts[index_of_record(watch, record)] = dict;
}

// A new value of the clock, for a change that something followed.
std::uint64_t
tick() noexcept
{
    return ++dict_watch_clock;
}

void
move_class_dicts_generation(DictWatch* watch) noexcept
{
    watch->class_dicts.value = tick();
}

// The name's lookup may now find anything: what the entry followed is forgotten.
void
empty_entry(NameEntry& entry) noexcept
{
    entry.value = nullptr;
    entry.generation = tick();
}

// Any lookup in the dict may now find anything: every entry is emptied, and for a class
// dict the class-dicts generation moves.
void
empty_all_entries(DictWatch* watch, DictRecord* record) noexcept
{
    if (record->is_class_dict) {
        move_class_dicts_generation(watch);
    }
    for (WatchedName& watched : record->names) {
        if (watched.name != nullptr) {
            empty_entry(watched.entry);
        }
    }
}

// The hash an exact str keeps, or -1 when none was computed yet; reading it runs no code.
Py_hash_t
kept_hash(PyObject* text) noexcept
{
    return reinterpret_cast<PyASCIIObject*>(text)->hash;
}

// Equality of two exact strs, which runs no Python code. By value, not by interning: the
// key of an event may come from another interpreter.
bool
same_str(PyObject* left, PyObject* right) noexcept
{
    return left == right || (PyUnicode_GET_LENGTH(left) == PyUnicode_GET_LENGTH(right) &&
                             PyUnicode_Compare(left, right) == 0);
}

WatchedName*
watched_name_of(DictRecord* record, PyObject* name) noexcept
{
    // Every watched name's hash is known (watch_name() computes it), and so is nearly every
    // key's: a dict computes it to store or find the key. Unused entries keep -1.
    Py_hash_t hash = kept_hash(name);
    for (WatchedName& watched : record->names) {
        if (watched.hash == hash && watched.name != nullptr && same_str(watched.name, name)) {
            return &watched;
        }
    }
    if (hash != -1) {
        return nullptr;
    }
    for (WatchedName& watched : record->names) {
        if (watched.name != nullptr && same_str(watched.name, name)) {
            return &watched;
        }
    }
    return nullptr;
}

// Lets go of the record's dict and names, after emptying every entry: no slot filled from
// the record stays current.
void
release_record(DictWatch* watch, DictRecord* record) noexcept
{
    empty_all_entries(watch, record);
    for (WatchedName& watched : record->names) {
        // An exact str: releasing it runs no Python code.
        Py_CLEAR(watched.name);
        watched.hash = -1;
    }
    assign_record(watch, record, nullptr);
    record->made_while_others_watched = false;
    record->is_class_dict = false;
    record->made_at = 0;
    record->used_by = 0;
}

void
record_event(DictWatch* watch, DictRecord* record, PyDict_WatchEvent event, PyObject* key,
             PyObject* new_value) noexcept
{
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
        if (PyUnicode_CheckExact(key)) {
            // Only the entry of this very string changes: a rebinding to the value the
            // dict stores next, anything else to what a new lookup will tell.
            if (WatchedName* watched = watched_name_of(record, key)) {
                if (event == PyDict_EVENT_MODIFIED) {
                    watched->entry.value = new_value;
                    tick();
                } else {
                    empty_entry(watched->entry);
                }
            }
            if (record->is_class_dict) {
                move_class_dicts_generation(watch);
            }
            return;
        }
        // Any other key may compare equal to any name, and its arrival makes the dict's
        // lookups call its __eq__.
        empty_all_entries(watch, record);
        return;
    case PyDict_EVENT_DEALLOCATED:
        release_record(watch, record);
        return;
    default:
        // A clear, an empty dict updated from another (CLONED), or an event of a later
        // interpreter: any entry may have changed, and any key come in.
        empty_all_entries(watch, record);
        return;
    }
}

// Runs before the change, and must not run Python code: it only follows rebindings and moves
// generations, in the records of every interpreter.
int
on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject* new_value) noexcept
{
    for (DictWatch* watch = all_watches; watch != nullptr; watch = watch->next_watch) {
        if (DictRecord* record = record_of(watch, dict)) {
            record_event(watch, record, event, key, new_value);
        }
    }
    return 0;
}

void
release_watcher_ids(const int* ids, int count, int kept) noexcept
{
    for (int i = 0; i < count; ++i) {
        if (ids[i] != kept) {
            // Each id was given by PyDict_AddWatcher just before, and no code ran since:
            // giving it back cannot fail.
            [[maybe_unused]] int cleared = PyDict_ClearWatcher(ids[i]);
            assert(cleared == 0);
        }
    }
}

// Whether a dict watcher other than ours and the interpreter's own is registered. Ids are
// given lowest-free first, so every id left for others can be taken only when none of
// them is registered; they are given back at once. While an id is free this raises
// nothing (only the try that finds none free raises the interpreter's RuntimeError, which
// is cleared). Runs no Python code, so no other thread sees the ids taken in between.
bool
other_watchers_registered(const DictWatch* watch) noexcept
{
    int taken[dict_watcher_ids];
    int count = 0;
    bool registered = false;
    for (int id = first_id_for_others; id < dict_watcher_ids; ++id) {
        if (id == watch->watcher_id) {
            continue;
        }
        int taken_id = PyDict_AddWatcher(on_dict_event);
        if (taken_id < 0) {
            PyErr_Clear();
            registered = true;
            break;
        }
        taken[count++] = taken_id;
    }
    release_watcher_ids(taken, count, -1);
    return registered;
}

// Takes every free id, keeps the top one if it came free, gives the others back. Runs no
// Python code, so no other thread sees the ids taken in between.
int
acquire_top_watcher_id() noexcept
{
    int ids[dict_watcher_ids];
    int count = 0;
    int top = -1;
    while (count < dict_watcher_ids) {
        int id = PyDict_AddWatcher(on_dict_event);
        if (id < 0) {
            PyErr_Clear();
            break;
        }
        ids[count++] = id;
        if (id == top_dict_watcher_id) {
            top = id;
        }
    }
    release_watcher_ids(ids, count, top);
    return top;
}

void
destroy_capsule(PyObject* capsule) noexcept
{
    // A capsule may die while an exception is being raised; it is kept as it was.
    PyObject* pending = PyErr_GetRaisedException();
    DictWatch* watch = static_cast<DictWatch*>(PyCapsule_GetPointer(capsule, capsule_name));
    for (DictWatch** link = &all_watches; *link != nullptr; link = &(*link)->next_watch) {
        if (*link == watch) {
            *link = watch->next_watch;
            break;
        }
    }
    // The id is the interpreter's; give it back only from that interpreter. Dicts still
    // marked with it cost nothing: the callback finds no watch and returns.
    if (watch->watcher_id >= 0 &&
        PyInterpreterState_GetID(PyInterpreterState_Get()) == watch->interpreter_id &&
        PyDict_ClearWatcher(watch->watcher_id) < 0) {
        PyErr_Clear();
    }
    for (DictRecord& record : watch->records) {
        for (WatchedName& watched : record.names) {
            Py_CLEAR(watched.name);
        }
    }
    watch->~DictWatch();
    PyMem_Free(watch);
    PyErr_SetRaisedException(pending);
}

/* The keys table */

#if PY_VERSION_HEX >= 0x030C0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
// The head of CPython's PyDictKeysObject (Include/internal/pycore_dict.h), the same on 3.12
// and 3.13 in every build but the free-threaded one, which has no GIL for the caches to
// rely on anyway. The interpreter's own specializer reads the kind to decide whether a
// global's lookup can be cached: a "unicode" (or split) table holds exact strs only, and
// its lookups by an exact str compare strings; the first key of any other type turns the
// dict's table into a "general" one for good, until a clear or a clone gives it a new
// table. The layout is copied, not included, so it is checked against the running
// interpreter once, when the watch is made (keys_layout_is_known).
struct KeysTableHead {
    Py_ssize_t refcount;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t entries;
};
constexpr std::uint8_t general_keys_kind = 0; // DICT_KEYS_GENERAL
constexpr std::uint8_t unicode_keys_kind = 1; // DICT_KEYS_UNICODE

const KeysTableHead*
keys_table_of(PyObject* dict) noexcept
{
    return reinterpret_cast<const KeysTableHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

bool
keys_table_has_only_exact_strs(PyObject* dict) noexcept
{
    return keys_table_of(dict)->kind != general_keys_kind;
}

// Whether a dict of one key has the table this file reads: its own table (one reference),
// of 8 slots indexed by bytes, with 4 entries left of the 5 a table that size holds, of the
// kind its key gives it.
bool
has_the_known_table(PyObject* dict, std::uint8_t kind) noexcept
{
    const KeysTableHead* keys = keys_table_of(dict);
    return keys->refcount == 1 && keys->log2_size == 3 && keys->log2_index_bytes == 3 &&
           keys->kind == kind && keys->usable == 4 && keys->entries == 1;
}

// Two dicts of one key each, one a str, one an int, read as the interpreter wrote them.
// false, with no exception set, when the layout is not the one copied above; -1 (an
// exception set) when the dicts could not be made.
int
keys_layout_is_known() noexcept
{
    Ref strs = Ref::steal(PyDict_New());
    Ref ints = Ref::steal(PyDict_New());
    Ref key = Ref::steal(PyLong_FromLong(1));
    if (!strs || !ints || !key || PyDict_SetItemString(strs.get(), "key", Py_None) < 0 ||
        PyDict_SetItem(ints.get(), key.get(), Py_None) < 0) {
        return -1;
    }
    return has_the_known_table(strs.get(), unicode_keys_kind) &&
           has_the_known_table(ints.get(), general_keys_kind);
}
#else
// A layout not known here: the caches stay cold.
bool
keys_table_has_only_exact_strs(PyObject*) noexcept
{
    return false;
}

int
keys_layout_is_known() noexcept
{
    return 0;
}
#endif

/* Records */

// Whether other dict watchers are registered, asked at most once per fill: -1 until asked.
struct OtherWatchers {
    int registered = -1;

    bool ask(const DictWatch* watch) noexcept
    {
        if (registered < 0) {
            registered = other_watchers_registered(watch);
        }
        return registered != 0;
    }
};

// The record to give another dict when every record is in use: the least recently used.
// Those the fill asking relies on it handed out itself, the most recently of all, and they
// are at most max_dicts_per_fill, fewer than the records: the one taken is another's.
DictRecord*
record_to_take_back(DictWatch* watch) noexcept
{
    DictRecord* oldest = &watch->records[0];
    for (DictRecord& candidate : watch->records) {
        if (candidate.used_by < oldest->used_by) {
            oldest = &candidate;
        }
    }
    return oldest;
}

// A record for `dict`, watched from now on, handed out to the fill numbered `fill`.
DictRecord*
watched_record(DictWatch* watch, PyObject* dict, std::uint64_t fill, OtherWatchers& others) noexcept
{
    DictRecord* record = record_of(watch, dict);
    if (record == nullptr) {
        record = record_of(watch, nullptr);
        if (record == nullptr) {
            // The dict a record leaves is not unwatched: it may have died in another
            // interpreter that never told us; its events then find no record.
            record = record_to_take_back(watch);
            release_record(watch, record);
        }
        // A valid id and a dict: the watch cannot fail.
        [[maybe_unused]] int watched = PyDict_Watch(watch->watcher_id, dict);
        assert(watched == 0);
        assign_record(watch, record, dict);
        record->made_while_others_watched = others.ask(watch);
        record->made_at = tick();
    }
    record->used_by = fill;
    return record;
}

// Whether slots may be filled from the dict `record` follows: it was not made while other
// dict watchers were registered, or none is registered any more.
bool
is_trusted(DictWatch* watch, DictRecord* record, PyObject* dict) noexcept
{
    // A record made while other watchers were registered is trusted once none is: a change
    // that one of them was notifying then has been made since, unless that watcher cleared
    // its own id while it was notified (not caught, see name_cache.hpp). The dict is watched
    // again: 3.12 writes a dict's watchers back as they were when a notification began, so
    // a watch made during one is undone, and the dict may even have died untold and a new
    // one taken its address. Nothing was filled from the record meanwhile, so nothing
    // depends on what the watch missed.
    if (record->made_while_others_watched && !other_watchers_registered(watch)) {
        [[maybe_unused]] int watched = PyDict_Watch(watch->watcher_id, dict);
        assert(watched == 0);
        record->made_while_others_watched = false;
    }
    return !record->made_while_others_watched;
}

} // namespace

Ref
make_dict_watch() noexcept
{
    int layout_known = keys_layout_is_known();
    if (layout_known <= 0) {
        return Ref();
    }
    void* memory = PyMem_Malloc(sizeof(DictWatch));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    DictWatch* watch = new (memory) DictWatch();
    watch->interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    move_class_dicts_generation(watch);
    Ref capsule = Ref::steal(PyCapsule_New(watch, capsule_name, destroy_capsule));
    if (!capsule) {
        watch->~DictWatch();
        PyMem_Free(watch);
        return Ref();
    }
    // From here on the capsule owns the watch.
    watch->watcher_id = acquire_top_watcher_id();
    if (watch->watcher_id < 0) {
        return Ref();
    }
    watch->next_watch = all_watches;
    all_watches = watch;
    return capsule;
}

bool
has_only_exact_str_keys(PyObject* dict) noexcept
{
    return keys_table_has_only_exact_strs(dict);
}

void
move_dict_watch_clock() noexcept
{
    tick();
}

DictWatch*
dict_watch_of(PyObject* capsule) noexcept
{
    return static_cast<DictWatch*>(PyCapsule_GetPointer(capsule, capsule_name));
}

const ClassDictsGeneration*
class_dicts_generation(const DictWatch* watch) noexcept
{
    return &watch->class_dicts;
}

WatchedDicts
watch_dicts(DictWatch* watch, PyObject* const* dicts, DictRecord** records, int count,
            bool class_dicts, std::uint64_t made_since) noexcept
{
    WatchedDicts watched = {0, Refusal::none, 0};
    if (count > max_dicts_per_fill) {
        watched.refusal = Refusal::too_many_dicts;
        return watched;
    }
    // Every dict is watched before any is checked: a check may watch its dict again.
    std::uint64_t fill = ++watch->fills;
    OtherWatchers others;
    for (int index = 0; index < count; ++index) {
        records[index] = watched_record(watch, dicts[index], fill, others);
        watched.records_made += records[index]->made_at > made_since;
        if (class_dicts) {
            records[index]->is_class_dict = true;
        }
    }
    for (; watched.fillable < count; ++watched.fillable) {
        int index = watched.fillable;
        if (!is_trusted(watch, records[index], dicts[index])) {
            watched.refusal = Refusal::other_dict_watcher;
            break;
        }
        if (!keys_table_has_only_exact_strs(dicts[index])) {
            watched.refusal = Refusal::key_not_exact_str;
            break;
        }
    }
    return watched;
}

NameEntry*
watch_name(DictRecord* record, PyObject* name) noexcept
{
    if (WatchedName* watched = watched_name_of(record, name)) {
        return &watched->entry;
    }
    for (WatchedName& watched : record->names) {
        if (watched.name == nullptr) {
            watched.name = Py_NewRef(name);
            // The name's hash, computed now if it was not (str's hash runs no Python code).
            watched.hash = PyObject_Hash(name);
            empty_entry(watched.entry);
            return &watched.entry;
        }
    }
    return nullptr;
}

} // namespace status
