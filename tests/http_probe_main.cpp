// Sends requests through the HTTP layer and prints their outcomes as JSON, so that the tests can
// drive the HTTP client, the retries and the JSON fetch of either backend: the Linux build
// directly, the Windows build under Wine. Only the tests build this.
//
// Usage: morvane_http_probe [option]... REQUEST...
// A REQUEST is a kind and an address:
//   GET URL, HEAD URL   one request (options before it apply)
//   LIST URL            the program's JSON fetch of a mod list (json_from_request<ModList>)
//   VERSIONS URL        the same of a catalogue version list (std::vector<ModData>)
// Options, for the requests after them:
//   --header "Name: value"   sent with every request
//   --no-compression         Request::accept_compressed = false
//   --sink                   the body goes to a sink that records what it is given
//   --cancel-after MS        each request is cancelled this long after it starts
//   --retries                GET and HEAD go through send_with_retries with the program's
//                            catalogue client and retry policy (core/clients.hpp) instead of the
//                            probe's own client (User-Agent "morvane-probe/1")
// and, for the whole run:
//   --threads N              N threads send the requests at once, each all of them in order
// The test seam comes from the environment as for morvane_seamed (MORVANE_TEST_CONNECT_TO,
// MORVANE_TEST_CA, MORVANE_TEST_RETRY_SCALE, MORVANE_TEST_STALL_S,
// MORVANE_TEST_CONNECT_TIMEOUT_MS).
//
// Output: a line with a JSON object per request; the lines before it (since the previous one)
// are what the program printed while it was sent (the retry policy's rate-limit lines). With
// --threads the objects come after every thread is done, thread after thread. Each object has
// "took_ms" (how long the request took) and "error" ({"text", "kind"}) when there is one. GET and
// HEAD add "status", "final_url", "headers" (pairs) and "body"; with --sink also "begun" (the
// heads the sink was given, as [status, final_url] pairs); with --cancel-after "after_cancel_ms".
// LIST and VERSIONS add "status", "bytes", "no_room" and "record": the decoded record, with the
// document's member names.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clients.hpp"
#include "core/web_stuff.hpp"
#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"
#include "platform/terminal.hpp"
#include "probe_json.hpp"
#include "test_settings.hpp"

namespace morvane {

// Records as the documents name their members, so that the tests decode them back.
void to_json(nlohmann::json& out, const ModList& list) {
    out = {{"both", list.Both},
           {"client", list.Client},
           {"server", list.Server},
           {"version", list.Version},
           {"loader", list.Loader}};
}

void to_json(nlohmann::json& out, const FileData& file) {
    out = {{"url", file.Url},
           {"filename", file.Filename},
           {"hashes", {{"sha512", file.Hashes.Sha512}, {"sha1", file.Hashes.Sha1}}},
           {"size", file.Size ? nlohmann::json(*file.Size) : nlohmann::json()}};
}

void to_json(nlohmann::json& out, const DependencyData& dependency) {
    out = {{"version_id", dependency.VersionId},
           {"project_id", dependency.ProjectId},
           {"file_name", dependency.Filename},
           {"dependency_type", dependency.Type}};
}

void to_json(nlohmann::json& out, const ModData& version) {
    out = {{"name", version.Name},       {"project_id", version.ID},
           {"files", version.Files},     {"game_versions", version.Versions},
           {"loaders", version.Loaders}, {"dependencies", version.Dependencies}};
}

}  // namespace morvane

namespace {

namespace http = morvane::platform::http;
using Clock = std::chrono::steady_clock;

class RecordingSink : public http::BodySink {
  public:
    morvane::platform::Result<void> begin(const http::Response& head) override {
        begun.push_back({head.status, head.final_url});
        return {};
    }
    morvane::platform::Result<void> write(std::string_view bytes) override {
        body.append(bytes);
        return {};
    }

    nlohmann::json begun = nlohmann::json::array();
    std::string body;
};

using morvane_test::error_json;

// One request of the command line and how it is to be sent.
struct Job {
    enum class Kind { send, list, versions };
    Kind kind = Kind::send;
    http::Request request;
    bool use_sink = false;
    bool retries = false;
    long cancel_after_ms = -1;
};

// What the probe's threads share, as the threads of one run of the program do, and what each
// thread has of its own.
struct Shared {
    http::Engine engine;
    morvane::platform::Quotas quotas;
    const morvane::platform::RetryPolicy retry =
        morvane::announcing_retry_policy(quotas, morvane_test::test_settings().wait_scale);
    morvane::AnswerRoom room;
};
struct Own {
    explicit Own(Shared& to_share) : shared(to_share) {}
    Shared& shared;
    morvane::Clients clients{shared.engine, morvane_test::test_settings().client};
    http::Client client{shared.engine, "morvane-probe/1", morvane_test::test_settings().client};
    // The thread's retry policy: the shared one, or, when several threads send, one that keeps
    // what it announces with the request it was announced for.
    morvane::platform::RetryPolicy retry = shared.retry;
    std::string announced;
};

template <typename T>
nlohmann::json fetch(const std::string& address, Own& own) {
    const auto fetched = morvane::json_from_request<T>(
        morvane::Asking{own.clients.catalogue, own.retry, own.shared.room}, address);
    nlohmann::json outcome = {
        {"status", fetched.status}, {"no_room", fetched.no_room}, {"record", fetched.value}};
    if (fetched.error) {
        outcome["error"] = error_json(*fetched.error);
    }
    return outcome;
}

nlohmann::json send(const Job& job, Own& own) {
    RecordingSink sink;
    std::atomic<bool> cancel{false};
    Clock::time_point cancelled{};
    std::thread canceller;
    http::Request sent = job.request;
    if (job.cancel_after_ms >= 0) {
        sent.cancel = &cancel;
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(job.cancel_after_ms));
            cancelled = Clock::now();
            cancel = true;
            own.shared.engine.recheck_cancels();
        });
    }
    http::BodySink* const to = job.use_sink ? &sink : nullptr;
    auto result = job.retries ? morvane::platform::send_with_retries(own.clients.catalogue, sent,
                                                                     own.retry, to)
                              : own.client.send(sent, to);
    const auto returned = Clock::now();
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
    outcome["body"] = job.use_sink ? sink.body : answer.body;
    if (job.use_sink) {
        outcome["begun"] = sink.begun;
    }
    if (job.cancel_after_ms >= 0) {
        // How long the exchange went on once cancelled (negative: it ended before).
        outcome["after_cancel_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - cancelled).count();
    }
    if (!result) {
        outcome["error"] = error_json(result.error());
    }
    return outcome;
}

// Sends every job in order, giving each outcome to `done` as it comes.
template <typename Done>
void run(const std::vector<Job>& jobs, Shared& shared, bool keep_announced, Done&& done) {
    Own own(shared);
    if (keep_announced) {
        own.retry.on_rate_limit_wait =
            own.retry.on_refused = [&own](std::chrono::milliseconds wait) {
                own.announced += morvane::rate_limit_line(wait) + "\n";
            };
    }
    for (const auto& job : jobs) {
        const auto start = Clock::now();
        nlohmann::json outcome = job.kind == Job::Kind::list
                                     ? fetch<morvane::ModList>(job.request.url, own)
                                 : job.kind == Job::Kind::versions
                                     ? fetch<std::vector<morvane::ModData>>(job.request.url, own)
                                     : send(job, own);
        outcome["took_ms"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        if (!own.announced.empty()) {
            outcome["announced"] = std::exchange(own.announced, std::string());
        }
        done(std::move(outcome));
    }
}

// The outcome as one line of its own, after what the program printed before it.
void print(nlohmann::json outcome) {
    if (outcome.contains("announced")) {
        // Kept by its thread: printed as the program would have printed it.
        const std::string announced = outcome["announced"];
        outcome.erase("announced");
        std::fwrite(announced.data(), 1, announced.size(), stdout);
    }
    const std::string line =
        outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    static const morvane::platform::terminal::ConsoleSession console;
    static const http::GlobalInit http_library;
    morvane_test::test_settings() = morvane_test::test_settings_from_environment();

    Job base;
    int threads = 1;
    std::vector<Job> jobs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--header" && has_value) {
            const std::string line = argv[++i];
            const auto colon = line.find(':');
            const auto value = line.find_first_not_of(' ', colon + 1);
            base.request.headers.push_back(
                {line.substr(0, colon), value == std::string::npos ? "" : line.substr(value)});
        } else if (arg == "--no-compression") {
            base.request.accept_compressed = false;
        } else if (arg == "--cancel-after" && has_value) {
            base.cancel_after_ms = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--sink") {
            base.use_sink = true;
        } else if (arg == "--retries") {
            base.retries = true;
        } else if (arg == "--threads" && has_value) {
            threads = std::max(1, std::atoi(argv[++i]));
        } else if ((arg == "GET" || arg == "HEAD" || arg == "LIST" || arg == "VERSIONS") &&
                   has_value) {
            Job job = base;
            job.kind = arg == "LIST"       ? Job::Kind::list
                       : arg == "VERSIONS" ? Job::Kind::versions
                                           : Job::Kind::send;
            job.request.method = arg == "HEAD" ? http::Method::head : http::Method::get;
            job.request.url = argv[++i];
            jobs.push_back(std::move(job));
        } else {
            std::cerr << "morvane_http_probe: unexpected argument " << arg << "\n";
            return 2;
        }
    }

    Shared shared;
    if (threads == 1) {
        run(jobs, shared, false, [](nlohmann::json outcome) { print(std::move(outcome)); });
        return 0;
    }
    std::vector<std::vector<nlohmann::json>> outcomes(static_cast<size_t>(threads));
    std::vector<std::thread> senders;
    for (auto& mine : outcomes) {
        senders.emplace_back([&jobs, &shared, &mine] {
            run(jobs, shared, true,
                [&mine](nlohmann::json outcome) { mine.push_back(std::move(outcome)); });
        });
    }
    for (auto& sender : senders) {
        sender.join();
    }
    for (const auto& mine : outcomes) {
        for (const auto& outcome : mine) {
            print(outcome);
        }
    }
    return 0;
}
