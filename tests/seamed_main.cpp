// The program as the tests run it: the program's own entry (core/entry.hpp) with its run's
// settings taken from the environment, so that the fixed catalogue and file host addresses reach
// loopback servers, and with MORVANE_TEST_ONE_STEP=1 the run done without work ahead. Only the
// tests build this; the shipped program has no such settings.

#include <cstdlib>

#include "core/entry.hpp"
#include "platform/arguments.hpp"
#include "test_settings.hpp"

int main(int argc, char** argv) {
    morvane::RunSettings settings = morvane_test::test_settings_from_environment();
    const char* one_step = std::getenv("MORVANE_TEST_ONE_STEP");
    settings.work_ahead = one_step == nullptr || *one_step == '\0';
    return morvane::entry(settings, morvane::platform::arguments(argc, argv));
}
