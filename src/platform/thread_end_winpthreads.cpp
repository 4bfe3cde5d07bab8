// Thread-end hooks for MinGW, through a key of its POSIX threads library (winpthreads): the
// key's destructor is given the thread's list itself, not a thread-local variable, and runs
// after the thread's function has returned. The main thread's hooks do not run: its objects go
// with the process.

#include <pthread.h>

#include <utility>
#include <vector>

#include "platform/thread_end.hpp"

namespace morvane::platform {
namespace {

using Hooks = std::vector<std::pair<void (*)(void*), void*>>;

extern "C" void run_hooks(void* value) {
    auto* hooks = static_cast<Hooks*>(value);
    while (!hooks->empty()) {
        const auto [done, object] = hooks->back();
        hooks->pop_back();
        done(object);
    }
    delete hooks;
}

pthread_key_t hooks_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, run_hooks);
        return made;
    }();
    return key;
}

}  // namespace

void at_thread_end(void (*done)(void*), void* object) {
    const pthread_key_t key = hooks_key();
    auto* hooks = static_cast<Hooks*>(pthread_getspecific(key));
    if (hooks == nullptr) {
        hooks = new Hooks;
        pthread_setspecific(key, hooks);
    }
    hooks->emplace_back(done, object);
}

}  // namespace morvane::platform
