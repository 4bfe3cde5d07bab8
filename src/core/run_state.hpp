// The state of one run: what its requests share and what it has learnt on the way. The run
// driver makes it and passes it down; nothing of it outlives the run.
#pragma once

#include "core/clients.hpp"
#include "core/mods_folder.hpp"
#include "core/report.hpp"
#include "core/web_stuff.hpp"
#include "platform/download/download.hpp"
#include "platform/http/retry.hpp"

namespace morvane {

struct RunState {
    RunState() : retry(announcing_retry_policy(quotas)) {}
    RunState(const RunState&) = delete;
    RunState& operator=(const RunState&) = delete;

    // What the hosts' answers said of their rate limits, for the requests of every thread.
    platform::Quotas quotas;
    // The installing thread's retry policy: it announces rate-limit waits.
    const platform::RetryPolicy retry;
    // The room of answers in memory, for every thread.
    AnswerRoom answers;
    // The installing thread's clients (each worker of the work ahead has its own).
    Clients clients;
    // What the run's downloads share: their progress line and the folders they cleared.
    platform::download::Session downloads;
    // The failed requests warned about, and those only counted.
    FailureTally failures;
    // The run's last look at the mods folder.
    FolderListing folder;

    // How the installing thread fetches a JSON document.
    Asking asking() { return Asking{clients.catalogue, retry, answers}; }
};

}  // namespace morvane
