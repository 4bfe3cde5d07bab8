/*
 * Starts the probe program and turns what it prints into ProbeOutcome values. run_probe passes
 * routes and the CA through the environment, then walks the output line by line: JSON lines go
 * through read_outcome, other lines are attached to the outcome that follows them. A ProbeOutcome
 * holds plain fields, and its methods rebuild the platform's Response or Result from them on
 * demand.
 */
#include "probe.hpp"

#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "loopback.hpp"
#include "probe_json.hpp"

namespace morvane_test {

morvane::platform::http::Response ProbeOutcome::answer() const {
    morvane::platform::http::Response answer;
    answer.status = status;
    answer.final_url = final_url;
    for (const auto& [name, value] : headers) {
        answer.headers.push_back({name, value});
    }
    answer.body = body;
    return answer;
}

std::string ProbeOutcome::header(const std::string& name) const {
    return answer().header(name).value_or("<none>");
}

morvane::platform::Result<morvane::platform::http::Response> ProbeOutcome::result() const {
    if (!error.empty()) {
        // The two strings go back into the shape error_json writes, so the mapping from name to
        // ErrorKind stays in error_from_json alone.
        return error_from_json({{"text", error}, {"kind", kind}});
    }
    return answer();
}

namespace {

ProbeOutcome read_outcome(const nlohmann::json& item) {
    ProbeOutcome outcome;
    // The default's type decides the type read: 0L gives a long. A missing key takes the default.
    outcome.status = item.value("status", 0L);
    outcome.final_url = item.value("final_url", "");
    for (const auto& pair : item.value("headers", nlohmann::json::array())) {
        outcome.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
    }
    outcome.body = item.value("body", "");
    if (item.contains("error")) {
        outcome.error = item["error"].at("text").get<std::string>();
        outcome.kind = item["error"].at("kind").get<std::string>();
    }
    outcome.after_cancel_ms = item.value("after_cancel_ms", 0L);
    for (const auto& pair : item.value("begun", nlohmann::json::array())) {
        outcome.begun.emplace_back(pair.at(0).get<long>(), pair.at(1).get<std::string>());
    }
    // Unlike the keys read with a default, took_ms is required: at() throws when it is absent.
    outcome.took = std::chrono::milliseconds(item.at("took_ms").get<long>());
    if (item.contains("record")) {
        outcome.record = item["record"].dump();
    }
    outcome.no_room = item.value("no_room", false);
    return outcome;
}

}  // namespace

std::vector<ProbeOutcome> run_probe(const std::vector<std::string>& args,
                                    const std::vector<std::string>& routes,
                                    std::vector<std::string> environment) {
    std::string joined;
    for (const auto& route : routes) {
        // Two routes "a" and "b" become "a,b", and none gives an empty string.
        joined += (joined.empty() ? "" : ",") + route;
    }
    environment.push_back("MORVANE_TEST_CONNECT_TO=" + joined);
    environment.push_back("MORVANE_TEST_CA=" + test_ca_file());
    TempDir dir;
    const auto run = run_program(dir.path(), MORVANE_HTTP_PROBE, args, environment);
    if (run.status != 0) {
        throw std::runtime_error("the probe ended with status " + std::to_string(run.status) +
                                 ": " + run.err);
    }
    // A line per outcome; the lines before it are what was printed while it was sent.
    std::vector<ProbeOutcome> outcomes;
    std::string printed;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        // Output "x", "y", "{...}" gives one outcome whose printed is "x\ny\n".
        if (line.empty() || line[0] != '{') {
            printed += line + "\n";
            continue;
        }
        // With exceptions off, malformed JSON yields a discarded value, which is no object, so the
        // error below can quote the line.
        const auto item = nlohmann::json::parse(line, nullptr, false);
        if (!item.is_object()) {
            throw std::runtime_error("the probe printed: " + line);
        }
        outcomes.push_back(read_outcome(item));
        outcomes.back().printed = std::move(printed);
        printed.clear();
    }
    if (!printed.empty()) {
        throw std::runtime_error("the probe printed after its last outcome: " + printed);
    }
    return outcomes;
}

}  // namespace morvane_test
