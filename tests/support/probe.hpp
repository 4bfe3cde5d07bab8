// Runs the probe program (tests/http_probe_main.cpp) and reads what it printed: the HTTP client,
// the retries and the JSON fetch of the Linux build, or, when the tests drive the Windows build
// (see loopback.hpp), of the Windows build run under Wine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/result.hpp"

namespace morvane_test {

// One request's outcome as the probe printed it.
struct ProbeOutcome {
    long status = 0;
    std::string final_url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string error;  // empty: none
    std::string kind;
    std::vector<std::pair<long, std::string>> begun;  // with --sink
    long after_cancel_ms = 0;                         // with --cancel-after
    std::chrono::milliseconds took{};
    std::string printed;  // what the program printed while the request was sent
    // LIST and VERSIONS: the decoded record (as JSON with the document's member names), the
    // size of the body decoded, and whether it was dropped for want of room.
    std::string record;
    bool no_room = false;

    // The answer's fields as a response (empty for a failed request).
    morvane::platform::http::Response answer() const;
    // The value of the first header with this name (any case), or "<none>".
    std::string header(const std::string& name) const;
    // As send and send_with_retries gave it.
    morvane::platform::Result<morvane::platform::http::Response> result() const;
};

// Runs the probe with `args` (requests and options) in a fresh folder, its requests routed to
// loopback servers by the connect-to entries `routes` (or, under Wine, by the hosts file), with
// the test CA and extra environment; the outcomes in the order printed. Throws (so the test
// fails) when the probe fails or prints anything after its last outcome.
std::vector<ProbeOutcome> run_probe(const std::vector<std::string>& args,
                                    const std::vector<std::string>& routes,
                                    std::vector<std::string> environment = {});

}  // namespace morvane_test
