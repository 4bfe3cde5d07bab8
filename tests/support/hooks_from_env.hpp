// The HTTP layer's test seam as the test programs (morvane_seamed, morvane_http_probe) take it
// from their environment: MORVANE_TEST_CONNECT_TO (comma-separated connect-to entries),
// MORVANE_TEST_CA, MORVANE_TEST_RETRY_SCALE, MORVANE_TEST_STALL_S and
// MORVANE_TEST_CONNECT_TIMEOUT_MS. The shipped program has no such settings.
#pragma once

#include <string>
#include <vector>

namespace morvane_test {

void set_test_hooks_from_environment();

// The environment assignments ("NAME=value") that give a test program the test hooks of this
// process, as set_test_hooks_from_environment reads them.
std::vector<std::string> test_hooks_environment();

}  // namespace morvane_test
