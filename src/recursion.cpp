// The recursion limit's error, and the C stack check of counted calls.
//
// A counted call is refused in a window at the bottom of its thread's stack,
// c_stack_margin wide. The window is kept per thread, and is looked up with
// pthread_getattr_np, which for the main thread reads the process's memory map: tens of
// microseconds, as long as a tenth of the module's import. So the stack is looked up only
// once a thread's counted calls go deeper than c_stack_margin below the first one; calls
// near the depth of the first (the import's, a program's at its top level) never pay for
// it. Until then the frames below that depth are the window, and the first frame there
// looks the stack up. The one call the lookup comes too late for is a first call made
// with less than c_stack_margin left, inside the window it would have found.
//
// A frame outside the thread's stack (on a stack that a library of user-space threads
// switched to) is outside the window, and passes.
#include "recursion.hpp"

#include <pthread.h>

#include <cstdint>

#if defined(__GLIBC__) && defined(__x86_64__)
// The first versions of the two, which every glibc has: in libpthread, which an interpreter
// with threads loads, until 2.34 moved them into libc, where the newer default versions
// are the same code. Bound to those, the module needs no symbol version newer than 2.3,
// and its wheel keeps the oldest manylinux policy (scripts/release_wheel.sh).
__asm__(".symver pthread_getattr_np, pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack, pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace status {

namespace {

// The frames from `low` up to `low + width` (exclusive), in which a call is refused or
// looks the stack up.
struct Window {
    std::uintptr_t low;
    std::uintptr_t width;
};

// Before the thread's first counted call: every frame is in it. The windows from the first
// call's depth down have `low` 0; a window from the stack never has.
constexpr Window before_first_call = {0, UINTPTR_MAX};
// A stack not found: no frame is in it.
constexpr Window no_window = {1, 0};

thread_local Window thread_window = before_first_call;

bool
is_in(const Window& window, std::uintptr_t frame) noexcept
{
    // One comparison: below the window, the difference wraps around to a large value.
    return frame - window.low < window.width;
}

// The window at the bottom of the calling thread's stack.
Window
window_of_stack() noexcept
{
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) {
        return no_window;
    }
    void* stack_low = nullptr;
    std::size_t stack_size = 0;
    int failed = pthread_attr_getstack(&attributes, &stack_low, &stack_size);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        return no_window;
    }
    return {reinterpret_cast<std::uintptr_t>(stack_low), c_stack_margin};
}

// A frame in the thread's window: the first call, the first one deep below it, or one to
// refuse. Out of line, so that the check's own frame stays small.
[[gnu::cold, gnu::noinline]] bool
refuses_in_window(std::uintptr_t frame) noexcept
{
    Window& window = thread_window;
    if (window.width == before_first_call.width) {
        window = {0, frame - c_stack_margin};
        return false;
    }
    if (window.low == 0) {
        window = window_of_stack();
        return is_in(window, frame);
    }
    return true;
}

} // namespace

void
raise_recursion_error() noexcept
{
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
}

bool
c_stack_nearly_exhausted() noexcept
{
    std::uintptr_t frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    if (is_in(thread_window, frame)) [[unlikely]] {
        return refuses_in_window(frame);
    }
    return false;
}

} // namespace status
