// What the tests set for the HTTP layer of the code they run: in this process (the clients and
// runs a test makes there), and, through the environment, in the test programs it starts
// (morvane_seamed, morvane_http_probe, morvane_download_probe): MORVANE_TEST_CONNECT_TO
// (comma-separated connect-to entries), MORVANE_TEST_CA, MORVANE_TEST_RETRY_SCALE,
// MORVANE_TEST_STALL_S and MORVANE_TEST_CONNECT_TIMEOUT_MS. The shipped program has no such
// settings.
#pragma once

#include <string>
#include <vector>

#include "core/run_state.hpp"

namespace morvane_test {

// This process's settings, given to the clients, retry policies and runs a test makes (`client`
// and `wait_scale`; in-process runs also take `work_ahead`); route_to and ScopedRoutes change where
// they connect.
morvane::RunSettings& test_settings();

// The settings a test program was started with; those not set keep the program's defaults.
morvane::RunSettings test_settings_from_environment();

// The environment assignments ("NAME=value") that give a test program this process's settings,
// as test_settings_from_environment reads them.
std::vector<std::string> test_settings_environment();

}  // namespace morvane_test
