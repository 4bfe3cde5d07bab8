// Sends requests through one HTTP client and prints their outcomes as JSON, so that the HTTP
// tests can drive the client of either backend: the Linux build (libcurl) directly, the Windows
// build (WinHTTP) under Wine. Only the tests build this.
//
// Usage: morvane_http_probe [option]... METHOD URL [METHOD URL]...
//   --header "Name: value"   sent with every request
//   --max-body N             Request::max_body
//   --no-compression         Request::accept_compressed = false
//   --sink                   the body goes to a sink that records what it is given
// The test seam comes from the environment as for morvane_seamed (MORVANE_TEST_CONNECT_TO,
// MORVANE_TEST_CA, MORVANE_TEST_STALL_S, MORVANE_TEST_CONNECT_TIMEOUT_MS).
//
// Output: one JSON array with an object per request: "status", "final_url", "headers" (pairs),
// "body", and "error" ({"text", "kind"}) when there is one; with --sink also "begun" (the heads
// the sink was given, as [status, final_url] pairs).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "hooks_from_env.hpp"
#include "platform/http/http.hpp"
#include "platform/terminal.hpp"

namespace {

namespace http = morvane::platform::http;

class RecordingSink : public http::BodySink {
  public:
    std::optional<morvane::platform::Error> begin(const http::Response& head) override {
        begun.push_back({head.status, head.final_url});
        return std::nullopt;
    }
    std::optional<morvane::platform::Error> write(std::string_view bytes) override {
        body.append(bytes);
        return std::nullopt;
    }

    nlohmann::json begun = nlohmann::json::array();
    std::string body;
};

const char* kind_name(morvane::platform::ErrorKind kind) {
    switch (kind) {
        case morvane::platform::ErrorKind::transient:
            return "transient";
        case morvane::platform::ErrorKind::no_space:
            return "no_space";
        case morvane::platform::ErrorKind::permanent:
            break;
    }
    return "permanent";
}

}  // namespace

int main(int argc, char** argv) {
    static const morvane::platform::terminal::ConsoleSession console;
    static const http::GlobalInit http_library;
    morvane_test::set_test_hooks_from_environment();

    http::Request base;
    bool use_sink = false;
    long cancel_after_ms = -1;  // each request is cancelled this long after it starts
    std::vector<http::Request> requests;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--header" && i + 1 < argc) {
            const std::string line = argv[++i];
            const auto colon = line.find(':');
            const auto value = line.find_first_not_of(' ', colon + 1);
            base.headers.push_back(
                {line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)});
        } else if (arg == "--max-body" && i + 1 < argc) {
            base.max_body = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--no-compression") {
            base.accept_compressed = false;
        } else if (arg == "--cancel-after" && i + 1 < argc) {
            cancel_after_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--sink") {
            use_sink = true;
        } else if ((arg == "GET" || arg == "HEAD") && i + 1 < argc) {
            http::Request request = base;
            request.method = arg == "HEAD" ? http::Method::head : http::Method::get;
            request.url = argv[++i];
            requests.push_back(std::move(request));
        } else {
            std::cerr << "morvane_http_probe: unexpected argument " << arg << "\n";
            return 2;
        }
    }

    http::Client client("morvane-probe/1");
    nlohmann::json outcomes = nlohmann::json::array();
    for (const auto& request : requests) {
        RecordingSink sink;
        std::atomic<bool> cancel{false};
        std::chrono::steady_clock::time_point cancelled{};
        std::thread canceller;
        http::Request sent = request;
        if (cancel_after_ms >= 0) {
            sent.cancel = &cancel;
            canceller = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
                cancelled = std::chrono::steady_clock::now();
                cancel = true;
            });
        }
        auto result = client.send(sent, use_sink ? &sink : nullptr);
        const auto returned = std::chrono::steady_clock::now();
        if (canceller.joinable()) {
            canceller.join();
        }
        // A failed request has no answer: its fields are printed empty.
        const http::Response answer = result ? *result : http::Response{};
        nlohmann::json outcome;
        outcome["status"] = answer.status;
        outcome["final_url"] = answer.final_url;
        outcome["headers"] = nlohmann::json::array();
        for (const auto& header : answer.headers) {
            outcome["headers"].push_back({header.name, header.value});
        }
        outcome["body"] = use_sink ? sink.body : answer.body;
        if (use_sink) {
            outcome["begun"] = sink.begun;
        }
        if (cancel_after_ms >= 0) {
            // How long the exchange went on once cancelled (negative: it ended before).
            outcome["after_cancel_ms"] =
                std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled).count();
        }
        if (!result) {
            outcome["error"] = {{"text", result.error().text},
                                {"kind", kind_name(result.error().kind)}};
        }
        outcomes.push_back(std::move(outcome));
    }
    std::cout << outcomes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
