// Objects that belong to one thread and go when it ends, as a `thread_local` variable with a
// destructor would. MinGW's emulated thread-local storage frees a thread's variables before it
// runs their destructors, so such an object lives on the heap instead, a trivially destructible
// `thread_local` pointer finds it, and a thread-end hook of the platform destroys it.
#pragma once

#include <utility>

namespace morvane::platform {

// Calls `done(object)` when the calling thread ends, the hooks of a thread in the reverse order
// of their registration. For the main thread: when the process ends through `exit` (returning
// from `main`) where the platform offers that, otherwise never (the system takes what is left).
void at_thread_end(void (*done)(void*), void* object);

// Where the calling thread's object of type T for `Tag` is, once made.
template <typename T, typename Tag>
T*& thread_object_slot() {
    thread_local T* object = nullptr;
    return object;
}

// The calling thread's object of type T for `Tag`, made from `args` on the thread's first call
// and destroyed when the thread ends.
template <typename T, typename Tag, typename... Args>
T& thread_object(Args&&... args) {
    T*& object = thread_object_slot<T, Tag>();
    if (object == nullptr) {
        object = new T(std::forward<Args>(args)...);
        at_thread_end([](void* made) { delete static_cast<T*>(made); }, object);
    }
    return *object;
}

}  // namespace morvane::platform
