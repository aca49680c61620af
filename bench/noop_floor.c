/* The floor of the call benchmark: callables that do nothing.
 *
 * As Python:
 *
 *     def noop(a, b, /):
 *         return None
 *
 *     def noop_any_two(*args, **kwargs):      # two arguments in all, names unchecked
 *         return None
 *
 * Both are instances of one heap type that is called the way
 * status.calculate_health_status is: Py_TPFLAGS_HAVE_VECTORCALL with a per-instance
 * vectorcall pointer, and tp_call = PyVectorcall_Call for callers that build a tuple.
 * What status spends above these is the cost of its own argument binding and body.
 *
 * bench_status.py compiles this file on the fly against the running interpreter's headers.
 */

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

/* The callable type */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
} NoopObject;

static PyObject *
Noop_wrong_call(Py_ssize_t given)
{
    PyErr_Format(PyExc_TypeError, "noop takes 2 arguments (%zd given)", given);
    return NULL;
}

/* Exactly two positional arguments and no keywords, else TypeError. */
static PyObject *
Noop_vectorcall(PyObject *Py_UNUSED(self), PyObject *const *Py_UNUSED(args), size_t nargsf,
                PyObject *kwnames)
{
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || kwnames != NULL) {
        return Noop_wrong_call(nargs + (kwnames != NULL ? PyTuple_GET_SIZE(kwnames) : 0));
    }
    return Py_NewRef(Py_None);
}

/* Two arguments in all, by position or keyword; the keyword names are not looked at. */
static PyObject *
Noop_vectorcall_any_two(PyObject *Py_UNUSED(self), PyObject *const *Py_UNUSED(args),
                        size_t nargsf, PyObject *kwnames)
{
    Py_ssize_t given = PyVectorcall_NARGS(nargsf);
    if (kwnames != NULL) {
        given += PyTuple_GET_SIZE(kwnames);
    }
    if (given != 2) {
        return Noop_wrong_call(given);
    }
    return Py_NewRef(Py_None);
}

static void
Noop_dealloc(PyObject *self)
{
    PyTypeObject *type = Py_TYPE(self);
    PyObject_Free(self);
    Py_DECREF(type);
}

static PyMemberDef Noop_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(NoopObject, vectorcall), Py_READONLY, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyType_Slot Noop_slots[] = {
    {Py_tp_call, PyVectorcall_Call},
    {Py_tp_dealloc, Noop_dealloc},
    {Py_tp_members, Noop_members},
    {0, NULL},
};

static PyType_Spec Noop_spec = {
    .name = "noop_floor.Noop",
    .basicsize = sizeof(NoopObject),
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = Noop_slots,
};

/* The module itself */

static int
noop_floor_add_callable(PyObject *module, PyTypeObject *type, const char *name,
                        vectorcallfunc vectorcall)
{
    NoopObject *callable = PyObject_New(NoopObject, type);
    if (callable == NULL) {
        return -1;
    }
    callable->vectorcall = vectorcall;
    /* PyModule_AddObjectRef leaves our reference with us, on success and failure alike. */
    int result = PyModule_AddObjectRef(module, name, (PyObject *)callable);
    Py_DECREF(callable);
    return result;
}

static int
noop_floor_exec(PyObject *module)
{
    PyTypeObject *type = (PyTypeObject *)PyType_FromModuleAndSpec(module, &Noop_spec, NULL);
    if (type == NULL) {
        return -1;
    }
    int result = -1;
    if (noop_floor_add_callable(module, type, "noop", Noop_vectorcall) == 0 &&
        noop_floor_add_callable(module, type, "noop_any_two", Noop_vectorcall_any_two) == 0) {
        result = 0;
    }
    Py_DECREF(type);
    return result;
}

static PyModuleDef_Slot noop_floor_slots[] = {
    {Py_mod_exec, noop_floor_exec},
    {0, NULL},
};

static struct PyModuleDef noop_floor_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "noop_floor",
    .m_doc = "No-op vectorcall callables: the floor of the status call benchmark.",
    .m_size = 0,
    .m_slots = noop_floor_slots,
};

PyMODINIT_FUNC
PyInit_noop_floor(void)
{
    return PyModuleDef_Init(&noop_floor_module);
}
