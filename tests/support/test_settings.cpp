/*
 * Holds the settings of this process and carries them to child programs as environment variables.
 * test_settings_environment writes the assignments that test_settings_from_environment parses on
 * the other side, so names and formats in the two must stay in step.
 */
#include "test_settings.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

namespace morvane_test {

morvane::RunSettings& test_settings() {
    // Built on the first call and shared by later ones, so a change through the returned reference
    // lasts for the process.
    static morvane::RunSettings settings;
    return settings;
}

morvane::RunSettings test_settings_from_environment() {
    morvane::RunSettings settings;
    if (const char* routes = std::getenv("MORVANE_TEST_CONNECT_TO")) {
        std::istringstream list(routes);
        for (std::string entry; std::getline(list, entry, ',');) {
            // Empty entries are dropped: "a,,b" gives two routes.
            if (!entry.empty()) {
                settings.client.connect_to.push_back(entry);
            }
        }
    }
    if (const char* ca = std::getenv("MORVANE_TEST_CA")) {
        settings.client.ca_file = ca;
    }
    if (const char* scale = std::getenv("MORVANE_TEST_RETRY_SCALE")) {
        settings.wait_scale = std::atof(scale);
    }
    // atol gives 0 for text that is no number, which leaves the default in place.
    if (const char* stall = std::getenv("MORVANE_TEST_STALL_S"); stall && std::atol(stall) > 0) {
        settings.client.stall_timeout_s = std::atol(stall);
    }
    if (const char* connect = std::getenv("MORVANE_TEST_CONNECT_TIMEOUT_MS");
        connect && std::atol(connect) > 0) {
        settings.client.connect_timeout_ms = std::atol(connect);
    }
    return settings;
}

std::vector<std::string> test_settings_environment() {
    const morvane::RunSettings& settings = test_settings();
    std::string routes;
    for (const auto& entry : settings.client.connect_to) {
        routes += (routes.empty() ? "" : ",") + entry;
    }
    std::ostringstream scale;
    // A stream keeps small scales that std::to_string would round away: 1e-7 is written "1e-07",
    // not "0.000000".
    scale << settings.wait_scale;
    return {
        "MORVANE_TEST_CONNECT_TO=" + routes, "MORVANE_TEST_CA=" + settings.client.ca_file,
        "MORVANE_TEST_RETRY_SCALE=" + scale.str(),
        "MORVANE_TEST_STALL_S=" + std::to_string(settings.client.stall_timeout_s),
        "MORVANE_TEST_CONNECT_TIMEOUT_MS=" + std::to_string(settings.client.connect_timeout_ms)};
}

}  // namespace morvane_test
