// The HealthStatus enumeration, made by the class-creation protocol written out:
//
//     class HealthStatus(str, Enum):
//         """Service health status. ..."""
//         HEALTHY = "healthy"
//         DEGRADED = "degraded"
//         UNHEALTHY = "unhealthy"
//
// Each step reads the objects as they are at that moment, so an Enum, a metaclass or a
// prepared namespace of the caller's making is driven through the same protocol as by the
// interpreter's own class statement (builtins.__build_class__), with these differences:
//   - the namespace gets __module__, __doc__, __qualname__ in that order (the class
//     statement stores __qualname__ before __doc__), and never the __static_attributes__
//     and __firstlineno__ of a 3.13 class statement;
//   - __mro_entries__ and __prepare__ are tested like hasattr() and then read again (two
//     reads; the interpreter reads each once), and __mro_entries__ may give any iterable
//     (the interpreter insists on a tuple);
//   - the mapping test is hasattr(namespace, "__getitem__"), and its message takes the
//     metaclass's __name__ attribute and formats with str % without truncating (the
//     interpreter tests for the mapping protocol and uses tp_name, cut at 200 characters);
//   - the bases are compared by value, `resolved != declared`, to decide on
//     __orig_bases__ (the interpreter sets it whenever __mro_entries__ replaced a base).
#include "module_body.hpp"
#include "names.hpp"
#include "ref.hpp"

namespace status {

namespace {

constexpr const char health_status_doc[] =
    "Service health status.\n"
    "\n"
    "    Determined by error rate during indexing:\n"
    "    - healthy: error_rate <= degraded_threshold\n"
    "    - degraded: degraded_threshold < error_rate <= unhealthy_threshold\n"
    "    - unhealthy: error_rate > unhealthy_threshold\n"
    "\n"
    "    Thresholds can be configured via environment variables:\n"
    "    - KELMO_HEALTH_DEGRADED_THRESHOLD (default: 0.05 = 5%)\n"
    "    - KELMO_HEALTH_UNHEALTHY_THRESHOLD (default: 0.20 = 20%)\n"
    "    ";
static_assert(sizeof(health_status_doc) - 1 == 424);

// The bases after __mro_entries__: types as they are, other bases replaced by the items
// of their __mro_entries__(declared_bases), when they have one.
Ref
resolve_bases(const InterpreterState* state, PyObject* declared_bases) noexcept
{
    Ref resolved = Ref::steal(PyList_New(0));
    if (!resolved) {
        return Ref();
    }
    PyObject* mro_entries_name = state->name(Name::dunder_mro_entries);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(declared_bases); ++i) {
        // Borrowed from the declared bases, which are ours and immutable.
        PyObject* base = PyTuple_GET_ITEM(declared_bases, i);
        if (PyType_Check(base)) {
            if (PyList_Append(resolved.get(), base) < 0) {
                return Ref();
            }
            continue;
        }
        int has_mro_entries = has_attribute(base, mro_entries_name);
        if (has_mro_entries < 0) {
            return Ref();
        }
        if (has_mro_entries == 0) {
            if (PyList_Append(resolved.get(), base) < 0) {
                return Ref();
            }
            continue;
        }
        Ref mro_entries = Ref::steal(PyObject_GetAttr(base, mro_entries_name));
        if (!mro_entries) {
            return Ref();
        }
        Ref entries = Ref::steal(PyObject_CallOneArg(mro_entries.get(), declared_bases));
        if (!entries) {
            return Ref();
        }
        Ref iterator = Ref::steal(PyObject_GetIter(entries.get()));
        if (!iterator) {
            return Ref();
        }
        while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
            if (PyList_Append(resolved.get(), entry.get()) < 0) {
                return Ref();
            }
        }
        if (PyErr_Occurred()) {
            return Ref();
        }
    }
    return Ref::steal(PyList_AsTuple(resolved.get()));
}

[[gnu::cold, gnu::noinline]] void
raise_metaclass_conflict() noexcept
{
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                    "subclass of the metaclasses of all its bases");
}

// The most derived metaclass of the resolved bases.
Ref
select_metaclass(PyObject* resolved_bases) noexcept
{
    Py_ssize_t count = PyTuple_GET_SIZE(resolved_bases);
    PyTypeObject* winner = count > 0 ? Py_TYPE(PyTuple_GET_ITEM(resolved_bases, 0)) : &PyType_Type;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(resolved_bases, i));
        if (PyType_IsSubtype(winner, candidate)) {
            continue;
        }
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        raise_metaclass_conflict();
        return Ref();
    }
    return Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// TypeError("%s.__prepare__() must return a mapping, not %s" % (metaclass name, type name)).
[[gnu::cold, gnu::noinline]] void
raise_not_a_mapping(const InterpreterState* state, PyObject* metaclass,
                    PyObject* namespace_) noexcept
{
    PyObject* name = state->name(Name::dunder_name);
    Ref metaclass_name = Ref::steal(PyObject_GetAttr(metaclass, name));
    if (!metaclass_name) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            return;
        }
        PyErr_Clear();
        metaclass_name = Ref::steal(PyUnicode_FromString("<metaclass>"));
        if (!metaclass_name) {
            return;
        }
    }
    Ref type_name =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(namespace_)), name));
    if (!type_name) {
        return;
    }
    Ref format = Ref::steal(PyUnicode_FromString("%s.__prepare__() must return a mapping, not %s"));
    Ref values = Ref::steal(PyTuple_Pack(2, metaclass_name.get(), type_name.get()));
    if (!format || !values) {
        return;
    }
    Ref message = Ref::steal(PyUnicode_Format(format.get(), values.get()));
    if (message) {
        PyErr_SetObject(PyExc_TypeError, message.get());
    }
}

// The class namespace: metaclass.__prepare__(name, bases, **keywords) when there is one,
// tested to be a mapping; else a new dict.
Ref
prepare_namespace(const InterpreterState* state, PyObject* metaclass, PyObject* resolved_bases,
                  PyObject* keywords) noexcept
{
    PyObject* prepare_name = state->name(Name::dunder_prepare);
    int has_prepare = has_attribute(metaclass, prepare_name);
    if (has_prepare < 0) {
        return Ref();
    }
    if (has_prepare == 0) {
        return Ref::steal(PyDict_New());
    }
    Ref prepare = Ref::steal(PyObject_GetAttr(metaclass, prepare_name));
    if (!prepare) {
        return Ref();
    }
    Ref arguments = Ref::steal(PyTuple_Pack(2, state->name(Name::HealthStatus), resolved_bases));
    if (!arguments) {
        return Ref();
    }
    Ref namespace_ = Ref::steal(PyObject_Call(prepare.get(), arguments.get(), keywords));
    if (!namespace_) {
        return Ref();
    }
    int is_mapping = has_attribute(namespace_.get(), state->name(Name::dunder_getitem));
    if (is_mapping < 0) {
        return Ref();
    }
    if (is_mapping == 0) {
        raise_not_a_mapping(state, metaclass, namespace_.get());
        return Ref();
    }
    return namespace_;
}

// The class body: the entries a class statement and the three assignments would make.
bool
fill_namespace(const BodyContext& body, PyObject* namespace_, PyObject* declared_bases,
               PyObject* resolved_bases) noexcept
{
    const InterpreterState* state = body.state;
    Ref module_name =
        lookup_module_level(body.globals, state->builtins, state->name(Name::dunder_name));
    if (!module_name) {
        return false;
    }
    if (PyObject_SetItem(namespace_, state->name(Name::dunder_module), module_name.get()) < 0) {
        return false;
    }
    Ref doc =
        Ref::steal(PyUnicode_FromStringAndSize(health_status_doc, sizeof(health_status_doc) - 1));
    if (!doc || PyObject_SetItem(namespace_, state->name(Name::dunder_doc), doc.get()) < 0) {
        return false;
    }
    const Name entries[][2] = {
        {Name::dunder_qualname, Name::HealthStatus},
        {Name::HEALTHY, Name::healthy_value},
        {Name::DEGRADED, Name::degraded_value},
        {Name::UNHEALTHY, Name::unhealthy_value},
    };
    for (const auto& [key, value] : entries) {
        if (PyObject_SetItem(namespace_, state->name(key), state->name(value)) < 0) {
            return false;
        }
    }
    int bases_differ = PyObject_RichCompareBool(resolved_bases, declared_bases, Py_NE);
    if (bases_differ < 0) {
        return false;
    }
    if (bases_differ > 0 &&
        PyObject_SetItem(namespace_, state->name(Name::dunder_orig_bases), declared_bases) < 0) {
        return false;
    }
    return true;
}

} // namespace

bool
bind_health_status(const BodyContext& body) noexcept
{
    const InterpreterState* state = body.state;
    Ref enum_class = lookup_module_level(body.globals, state->builtins, state->name(Name::Enum));
    if (!enum_class) {
        return false;
    }
    // The interpreter's own str, whatever the name str is bound to.
    Ref declared_bases =
        Ref::steal(PyTuple_Pack(2, reinterpret_cast<PyObject*>(&PyUnicode_Type), enum_class.get()));
    if (!declared_bases) {
        return false;
    }
    Ref resolved_bases = resolve_bases(state, declared_bases.get());
    if (!resolved_bases) {
        return false;
    }
    Ref keywords = Ref::steal(PyDict_New());
    if (!keywords) {
        return false;
    }
    Ref metaclass = select_metaclass(resolved_bases.get());
    if (!metaclass) {
        return false;
    }
    Ref namespace_ =
        prepare_namespace(state, metaclass.get(), resolved_bases.get(), keywords.get());
    if (!namespace_) {
        return false;
    }
    if (!fill_namespace(body, namespace_.get(), declared_bases.get(), resolved_bases.get())) {
        return false;
    }
    Ref arguments = Ref::steal(
        PyTuple_Pack(3, state->name(Name::HealthStatus), resolved_bases.get(), namespace_.get()));
    if (!arguments) {
        return false;
    }
    Ref health_status = Ref::steal(PyObject_Call(metaclass.get(), arguments.get(), keywords.get()));
    if (!health_status) {
        return false;
    }
    return PyDict_SetItem(body.globals, state->name(Name::HealthStatus), health_status.get()) == 0;
}

} // namespace status
