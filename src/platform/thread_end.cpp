// Thread-end hooks where `thread_local` objects are destroyed while their storage is still
// there (native thread-local storage: POSIX systems, MSVC): one such list per thread.

#include <utility>
#include <vector>

#include "platform/thread_end.hpp"

namespace morvane::platform {
namespace {

struct Hooks {
    std::vector<std::pair<void (*)(void*), void*>> list;

    ~Hooks() {
        while (!list.empty()) {
            const auto [done, object] = list.back();
            list.pop_back();
            done(object);
        }
    }
};

}  // namespace

void at_thread_end(void (*done)(void*), void* object) {
    thread_local Hooks hooks;
    hooks.list.emplace_back(done, object);
}

}  // namespace morvane::platform
