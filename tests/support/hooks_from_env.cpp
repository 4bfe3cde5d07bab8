/*
 * Carries the HTTP test hooks from one process to another: one function parses environment
 * variables into a TestHooks and installs it, the other writes the current hooks in the same form.
 * A variable that is not set leaves its field at the default.
 */
#include "hooks_from_env.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/http/http.hpp"

namespace morvane_test {

void set_test_hooks_from_environment() {
    morvane::platform::http::TestHooks hooks;
    if (const char* routes = std::getenv("MORVANE_TEST_CONNECT_TO")) {
        std::istringstream list(routes);
        // Splits at commas, so "a,,b" gives "a" and "b", the empty piece being dropped.
        for (std::string entry; std::getline(list, entry, ',');) {
            if (!entry.empty()) {
                hooks.connect_to.push_back(entry);
            }
        }
    }
    if (const char* ca = std::getenv("MORVANE_TEST_CA")) {
        hooks.ca_file = ca;
    }
    if (const char* scale = std::getenv("MORVANE_TEST_RETRY_SCALE")) {
        hooks.retry_delay_scale = std::atof(scale);
    }
    if (const char* stall = std::getenv("MORVANE_TEST_STALL_S")) {
        hooks.stall_timeout_s = std::atol(stall);
    }
    if (const char* connect = std::getenv("MORVANE_TEST_CONNECT_TIMEOUT_MS")) {
        hooks.connect_timeout_ms = std::atol(connect);
    }
    morvane::platform::http::set_test_hooks(hooks);
}

std::vector<std::string> test_hooks_environment() {
    const morvane::platform::http::TestHooks& hooks = morvane::platform::http::test_hooks();
    std::string routes;
    for (const auto& entry : hooks.connect_to) {
        routes += (routes.empty() ? "" : ",") + entry;
    }
    std::ostringstream scale;
    // A stream keeps small scales that std::to_string would round away: 0.0000001 becomes "1e-07",
    // which atof reads back, not "0.000000".
    scale << hooks.retry_delay_scale;
    // Lists defaults too, so that they override values a program would otherwise inherit.
    return {"MORVANE_TEST_CONNECT_TO=" + routes, "MORVANE_TEST_CA=" + hooks.ca_file,
            "MORVANE_TEST_RETRY_SCALE=" + scale.str(),
            "MORVANE_TEST_STALL_S=" + std::to_string(hooks.stall_timeout_s),
            "MORVANE_TEST_CONNECT_TIMEOUT_MS=" + std::to_string(hooks.connect_timeout_ms)};
}

}  // namespace morvane_test
