// The state of one run: what its requests share and what it has learnt on the way. The run
// driver makes it and passes it down; nothing of it outlives the run.
#pragma once

#include <atomic>

#include "core/clients.hpp"
#include "core/mods_folder.hpp"
#include "core/report.hpp"
#include "core/web_stuff.hpp"
#include "platform/download/download.hpp"
#include "platform/http/retry.hpp"

namespace morvane {

// How a run sends its requests. The program runs with the defaults; tests route the requests to
// loopback servers, shorten the waits, or run without work ahead.
struct RunSettings {
    // Every client of the run, on every thread, connects so.
    platform::http::ClientSettings client;
    // Multiplies every wait between tries and for a host's rate limit (0 to 1); the announced
    // waits stay as the answers stated them.
    double wait_scale = 1.0;
    // Off: every request is sent when the installation needs it, one at a time (the same output,
    // folder and status, more slowly).
    bool work_ahead = true;
};

struct RunState {
    explicit RunState(const RunSettings& run_settings = {})
        : settings(run_settings),
          retry(announcing_retry_policy(quotas, run_settings.wait_scale)),
          clients(engine, run_settings.client) {}
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    const RunSettings settings;

    // What the hosts' answers said of their rate limits, for the requests of every thread.
    platform::Quotas quotas;
    // The installing thread's retry policy: it announces rate-limit waits.
    const platform::RetryPolicy retry;
    // The room of answers in memory, for every thread.
    AnswerRoom answers;
    // What carries every request of the run, of every thread; before the clients, which it
    // outlives.
    platform::http::Engine engine;
    // The installation's clients (each request of work ahead has its own).
    Clients clients;
    // What the run's downloads share: their progress line and the folders they cleared.
    platform::download::Session downloads;
    // The failed requests warned about, and those only counted.
    FailureTally failures;
    // The mods not installed, for the summary at the end.
    MissingMods missing;
    // The run's last look at the mods folder.
    FolderListing folder;

    // How the installing thread fetches a JSON document, and downloads a file; `cancel`, when
    // set and true, stops the transfer.
    // `policy`, when given, replaces the thread's retry policy (and must outlive the result).
    Asking asking(const std::atomic<bool>* cancel = nullptr,
                  const platform::RetryPolicy* policy = nullptr) {
        return {.client = clients.catalogue,
                .retry = policy != nullptr ? *policy : retry,
                .room = answers,
                .cancel = cancel};
    }
    platform::download::Transport downloading(const std::atomic<bool>* cancel = nullptr,
                                              const platform::RetryPolicy* policy = nullptr) {
        return {.client = clients.download,
                .retry = policy != nullptr ? *policy : retry,
                .session = downloads,
                .cancel = cancel};
    }
};

}  // namespace morvane
