// Ref: the owned-reference handle used for every strong reference the module takes.
//
// A Ref owns at most one reference and releases it when it goes out of scope, so every
// early return releases what the function took without a goto ladder. The two ways of
// taking a pointer are spelled out at the call site: Ref::steal() adopts a new reference
// returned by the C API, Ref::borrow() takes one more reference to a borrowed pointer.
// release() hands the reference back to the interpreter, normally as a call's result.
#pragma once

#include <Python.h>

namespace status {

class Ref {
  public:
    Ref() noexcept = default;

    // Adopts a new reference (or NULL, for a failed call).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }

    // Takes a reference of its own to a borrowed pointer (or NULL).
    static Ref borrow(PyObject* object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }

    Ref& operator=(Ref&& other) noexcept
    {
        reset(other.release());
        return *this;
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives up ownership without releasing the reference.
    [[nodiscard]] PyObject* release() noexcept
    {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }

    // Installs the new pointer before releasing the old one: the old object's destructor
    // may run Python code, and it must not see this handle half updated.
    void reset(PyObject* stolen = nullptr) noexcept
    {
        PyObject* old = object_;
        object_ = stolen;
        Py_XDECREF(old);
    }

  private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

} // namespace status
