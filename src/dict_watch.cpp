// The per-interpreter dict watch of dict_watch.hpp.
#include "dict_watch.hpp"

#include <new>

namespace status {

namespace {

// CPython's DICT_MAX_WATCHERS, the same on 3.12 and 3.13; not in the public headers. Ids
// run from 0 (3.13 keeps 0 and 1 for itself) to this less one.
constexpr int dict_watcher_ids = 8;
constexpr int top_dict_watcher_id = dict_watcher_ids - 1;

// Module namespaces, the builtins namespace and the dicts of the classes the caches read:
// a handful in a normal process. When all are taken, they are taken back in turn (round
// robin), so that the caches follow what is used now.
constexpr int record_count = 32;

constexpr const char capsule_name[] = "status._dict_watch";

// The watchers CPython registers for itself (3.13 keeps ids 0 and 1); their callbacks
// only invalidate the interpreter's own caches and run no Python code.
constexpr int first_id_for_others = PY_VERSION_HEX >= 0x030D0000 ? 2 : 0;

} // namespace

struct DictWatch {
    // The interpreter's ID rather than its address: a watch can outlive its interpreter
    // (a function kept alive elsewhere), and a new interpreter can take the old address.
    std::int64_t interpreter_id = -1;
    int watcher_id = -1;
    // An empty dict of our own, to ask which watcher ids are registered (see below).
    PyObject* probe = nullptr;
    int next_to_reuse = 0;
    std::uint64_t clock = 0;
    WatchedName class_dicts;
    WatchedDict records[record_count];
    // All dict watches of the process, for the callback to find every record of a dict.
    // Every interpreter that can import the module shares the main interpreter's GIL (one
    // with a GIL of its own refuses the import, unless its maker turned that check off),
    // so the list needs no lock of its own.
    DictWatch* next_watch = nullptr;
};

namespace {

DictWatch* all_watches = nullptr;

WatchedDict*
record_of(DictWatch* watch, PyObject* dict) noexcept
{
    for (WatchedDict& record : watch->records) {
        if (record.dict == dict) {
            return &record;
        }
    }
    return nullptr;
}

void
move_generation(DictWatch* watch, WatchedName& entry) noexcept
{
    entry.generation = ++watch->clock;
}

void
move_all_generations(DictWatch* watch, WatchedDict* record) noexcept
{
    if (record->is_class_dict) {
        move_generation(watch, watch->class_dicts);
    }
    for (WatchedName& entry : record->names) {
        if (entry.name != nullptr) {
            move_generation(watch, entry);
        }
    }
}

// Equality of two exact strs, which runs no Python code. By value, not by interning: the
// key of an event may come from another interpreter.
bool
same_str(PyObject* left, PyObject* right) noexcept
{
    if (left == right) {
        return true;
    }
    return PyUnicode_GET_LENGTH(left) == PyUnicode_GET_LENGTH(right) &&
           PyUnicode_Compare(left, right) == 0;
}

WatchedName*
entry_of(WatchedDict* record, PyObject* name) noexcept
{
    for (WatchedName& entry : record->names) {
        if (entry.name != nullptr && same_str(entry.name, name)) {
            return &entry;
        }
    }
    return nullptr;
}

// Lets go of the record's dict and names, after moving every generation: no slot filled
// from the record stays current.
void
release_record(DictWatch* watch, WatchedDict* record) noexcept
{
    move_all_generations(watch, record);
    for (WatchedName& entry : record->names) {
        // An exact str: releasing it runs no Python code.
        Py_CLEAR(entry.name);
    }
    record->dict = nullptr;
    record->has_only_str_keys = false;
    record->made_while_others_watched = false;
    record->is_class_dict = false;
}

bool
has_only_str_keys(PyObject* dict) noexcept
{
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) {
            return false;
        }
    }
    return true;
}

void
record_event(DictWatch* watch, WatchedDict* record, PyDict_WatchEvent event, PyObject* key) noexcept
{
    switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
        if (record->has_only_str_keys && PyUnicode_CheckExact(key)) {
            // Only the entry of this very string changes.
            if (WatchedName* entry = entry_of(record, key)) {
                move_generation(watch, *entry);
            }
            if (record->is_class_dict) {
                move_generation(watch, watch->class_dicts);
            }
            break;
        }
        // Any other key may compare equal to any name.
        if (event == PyDict_EVENT_ADDED && !PyUnicode_CheckExact(key)) {
            record->has_only_str_keys = false;
        }
        move_all_generations(watch, record);
        break;
    case PyDict_EVENT_CLONED:
        // An empty dict takes all the entries of `key`, the dict it is updated from.
        move_all_generations(watch, record);
        record->has_only_str_keys = has_only_str_keys(key);
        break;
    case PyDict_EVENT_CLEARED:
        move_all_generations(watch, record);
        record->has_only_str_keys = true;
        break;
    case PyDict_EVENT_DEALLOCATED:
        release_record(watch, record);
        break;
    default:
        move_all_generations(watch, record);
        break;
    }
}

// Runs before the change, and must not run Python code: it only moves generations and
// keeps the key summaries up to date, in the records of every interpreter.
int
on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept
{
    for (DictWatch* watch = all_watches; watch != nullptr; watch = watch->next_watch) {
        if (WatchedDict* record = record_of(watch, dict)) {
            record_event(watch, record, event, key);
        }
    }
    return 0;
}

// Whether a dict watcher other than ours and the interpreter's own is registered. Asked
// of a dict of our own, which no one else knows: watching it with an id succeeds only for a
// registered id, and is undone at once. Runs no Python code.
bool
other_watchers_registered(const DictWatch* watch) noexcept
{
    for (int id = first_id_for_others; id < dict_watcher_ids; ++id) {
        if (id == watch->watcher_id) {
            continue;
        }
        if (PyDict_Watch(id, watch->probe) < 0) {
            PyErr_Clear();
            continue;
        }
        if (PyDict_Unwatch(id, watch->probe) < 0) {
            PyErr_Clear();
        }
        return true;
    }
    return false;
}

void
release_watcher_ids(const int* ids, int count, int kept) noexcept
{
    for (int i = 0; i < count; ++i) {
        if (ids[i] != kept && PyDict_ClearWatcher(ids[i]) < 0) {
            PyErr_Clear();
        }
    }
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
    Py_CLEAR(watch->probe);
    for (WatchedDict& record : watch->records) {
        for (WatchedName& entry : record.names) {
            Py_CLEAR(entry.name);
        }
    }
    watch->~DictWatch();
    PyMem_Free(watch);
    PyErr_SetRaisedException(pending);
}

} // namespace

bool
set_up_dict_watch(InterpreterState* state) noexcept
{
    void* memory = PyMem_Malloc(sizeof(DictWatch));
    if (memory == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    DictWatch* watch = new (memory) DictWatch();
    watch->interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    Ref capsule = Ref::steal(PyCapsule_New(watch, capsule_name, destroy_capsule));
    if (!capsule) {
        watch->~DictWatch();
        PyMem_Free(watch);
        return false;
    }
    // From here on the capsule owns the watch.
    watch->probe = PyDict_New();
    if (watch->probe == nullptr) {
        return false;
    }
    watch->watcher_id = acquire_top_watcher_id();
    if (watch->watcher_id < 0) {
        return true;
    }
    watch->next_watch = all_watches;
    all_watches = watch;
    state->dict_watch = capsule.release();
    return true;
}

DictWatch*
dict_watch_of(PyObject* capsule) noexcept
{
    return static_cast<DictWatch*>(PyCapsule_GetPointer(capsule, capsule_name));
}

WatchedDict*
watch_dict(DictWatch* watch, PyObject* dict) noexcept
{
    if (WatchedDict* record = record_of(watch, dict)) {
        return record;
    }
    WatchedDict* record = record_of(watch, nullptr);
    if (record == nullptr) {
        // The dict it leaves is not unwatched: it may have died in another interpreter
        // that never told us.
        record = &watch->records[watch->next_to_reuse];
        watch->next_to_reuse = (watch->next_to_reuse + 1) % record_count;
        release_record(watch, record);
    }
    if (PyDict_Watch(watch->watcher_id, dict) < 0) {
        PyErr_Clear();
        return nullptr;
    }
    record->dict = dict;
    record->has_only_str_keys = has_only_str_keys(dict);
    record->made_while_others_watched = other_watchers_registered(watch);
    return record;
}

WatchedDict*
watch_class_dict(DictWatch* watch, PyObject* dict) noexcept
{
    WatchedDict* record = watch_dict(watch, dict);
    if (record != nullptr) {
        record->is_class_dict = true;
    }
    return record;
}

WatchedName*
class_dicts_entry(DictWatch* watch) noexcept
{
    if (watch->class_dicts.generation == 0) {
        move_generation(watch, watch->class_dicts);
    }
    return &watch->class_dicts;
}

WatchedName*
watch_name(DictWatch* watch, WatchedDict* record, PyObject* name) noexcept
{
    if (WatchedName* entry = entry_of(record, name)) {
        return entry;
    }
    for (WatchedName& entry : record->names) {
        if (entry.name == nullptr) {
            entry.name = Py_NewRef(name);
            move_generation(watch, entry);
            return &entry;
        }
    }
    return nullptr;
}

} // namespace status
