// The program as the tests run it: the program's own entry (src/main.cpp, compiled here as it
// is), with the HTTP layer's test seam set from the environment first so that the fixed
// catalogue and file host addresses reach loopback servers, and with MORVANE_TEST_ONE_STEP=1 the
// run done without work ahead. Only the tests build this; the shipped program has no such settings.

#include <cstdlib>

#include "hooks_from_env.hpp"

namespace {

bool prepare_seamed_run() {
    morvane_test::set_test_hooks_from_environment();
    const char* one_step = std::getenv("MORVANE_TEST_ONE_STEP");
    return one_step == nullptr || *one_step == '\0';
}

}  // namespace

#define MORVANE_PREPARE_RUN prepare_seamed_run
#include "../src/main.cpp"
