// Errors as the test probes print them on standard output and the tests read them back:
// {"text": ..., "kind": "permanent" | "transient" | "no_space"}.
#pragma once

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

namespace morvane_test {

nlohmann::json error_json(const morvane::platform::Error& error);

// The error `error_json` printed; a kind it does not know reads as permanent.
morvane::platform::Error error_from_json(const nlohmann::json& json);

}  // namespace morvane_test
