// Counting calls as Python frames, and guarding the C stack they use.
//
// A call of a module function that can run Python code counts against the recursion limit
// as the frame of a Python function would (counted_as_frame), so that a recursion through
// the operands' methods ends in RecursionError at the depth where the plain function's
// does. The count alone does not keep the C stack whole: a level of such a recursion
// takes more C stack through the module's functions than through a Python function, whose
// frame the interpreter pushes without a C call of its own. So each counted call also
// looks at the C stack itself, and raises the same RecursionError when less than
// c_stack_margin is left below it. On an ample stack the recursion limit always comes
// first, and the module stops where the plain function stops; on a small one, it stops
// shallower, where the plain function would still go on, rather than overflow the stack.
//
// Python-level equivalent of a counted call:
//
//     if recursion_limit_reached() or stack_left() < c_stack_margin:
//         raise RecursionError("maximum recursion depth exceeded")
//     with one_more_frame():
//         return step(*arguments)
#pragma once

#include <Python.h>

#include <cstddef>

namespace status {

// How much C stack a counted call leaves below itself for what it runs. A level of a
// recursion through the operands' methods takes 720 to 912 bytes from one counted call to
// the next on 3.12 and 3.13 (400 through the function itself as a threshold's __lt__), and
// 1.1 to 1.6 KiB in a Debug build with AddressSanitizer, whose allocator also takes a few
// KiB of stack at each allocation to record where it was made. Swept over thread stacks
// from 256 KiB to 1 MiB in 8 KiB steps, so that the last level fell anywhere near the end of
// the stack, the smallest margin that never let the stack run out was 2 KiB (6 KiB with
// AddressSanitizer): the last level, the RecursionError made, and the way back up. The
// margin is eight to ten times that, for the methods that do more at a level than call the
// function again (a __del__, a trace function, a handler of the error); 16 KiB is also
// what the interpreter's own stack checks (3.14) leave between two checks. The recursion
// through the costliest route needs 464 KiB of stack to reach the recursion limit with this
// margin: on an ample stack the limit comes first, and the call stops where the plain
// function's does.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t c_stack_margin = 64 * 1024;
#else
constexpr std::size_t c_stack_margin = 16 * 1024;
#endif

// Raises the RecursionError of a Python frame pushed past the limit.
[[gnu::cold, gnu::noinline]] void raise_recursion_error() noexcept;

// The calling thread's state. A module function is only ever called by a thread that has
// one, so the test for none that PyThreadState_Get() makes is left out.
inline PyThreadState*
calling_thread_state() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked();
#else
    return _PyThreadState_UncheckedGet();
#endif
}

// Whether a Python frame pushed now would raise RecursionError. A call that runs no Python
// code cannot recurse and need not count itself, but at the limit it raises all the same
// (raise_recursion_error()), as the plain function's frame would.
inline bool
recursion_limit_reached(const PyThreadState* thread) noexcept
{
    return thread->py_recursion_remaining <= 0;
}

// Whether less than c_stack_margin of the calling thread's C stack is left below the
// caller. False where the thread's stack is not known, where the caller runs on another
// stack than the thread's own (a library of user-space threads switched it), and for the
// first call of a thread (recursion.cpp).
bool c_stack_nearly_exhausted() noexcept;

// step(arguments...), counted against the recursion limit as the frame of a Python
// function would be, and refused when the C stack is nearly exhausted, so that a recursion
// through the operands' methods ends in RecursionError, not in a C stack overflow. A body
// counts every step that can run Python code. Returns NULL with RecursionError set when
// either limit is reached.
// `thread` is the calling thread's state.
template <typename Step, typename... Arguments>
inline PyObject*
counted_as_frame_on(PyThreadState* thread, Step step, Arguments... arguments) noexcept
{
    if (recursion_limit_reached(thread) || c_stack_nearly_exhausted()) [[unlikely]] {
        raise_recursion_error();
        return nullptr;
    }
    --thread->py_recursion_remaining;
    PyObject* result = step(arguments...);
    ++thread->py_recursion_remaining;
    return result;
}

// counted_as_frame_on() the calling thread.
template <typename Step, typename... Arguments>
inline PyObject*
counted_as_frame(Step step, Arguments... arguments) noexcept
{
    return counted_as_frame_on(calling_thread_state(), step, arguments...);
}

} // namespace status
