#include "core/lookahead.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "core/install.hpp"
#include "core/mods_folder.hpp"
#include "core/network.hpp"
#include "core/search.hpp"
#include "platform/download.hpp"
#include "platform/files.hpp"
#include "platform/work_pool.hpp"

namespace morvane {
namespace {

using Answer = Fetched<std::vector<ModData>>;
using platform::download::Prefetched;

// Queries answered ahead and not yet used, and files received ahead and not yet taken: bounds
// on what work ahead may hold (memory, disk) before the installation catches up.
constexpr size_t kQueriesAhead = 64;
constexpr size_t kDownloadsAhead = 16;
// The answers held, ahead or remembered, in bytes of their bodies: beyond it nothing more is
// asked ahead, and an answer is forgotten once used (asked again should it be needed again).
constexpr std::uint64_t kAnswerBytes = 256ull << 20;
// Searches and files that wait for room: what more an answer shows is not worked on ahead.
constexpr size_t kWaiting = 4096;

// The rank of work the installation waits for: before everything queued ahead.
constexpr std::uint64_t kNow = 0;

std::string query_name(std::string name) {
    std::replace(name.begin(), name.end(), ' ', '-');
    return name;
}

std::string squeezed(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    return name;
}

// A search the installation is expected to make.
struct Search {
    std::string slug;  // as the installation will pass it
    std::string loader;
    std::string version;
    bool first = true;  // not the fallback query
    // Where the installation will need it: the position of the listed name it serves, in the
    // run. Work for an earlier name goes first.
    std::uint64_t rank = 0;
    size_t depth = 0;  // 0 for a listed name, one more for each dependency level
};

}  // namespace

struct Lookahead::State {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    bool stopping = false;  // nothing more is started
    std::map<std::string, std::shared_ptr<platform::Job<Answer>>> queries;
    std::set<std::string> used;  // addresses the installation has asked for
    std::multimap<std::uint64_t, Search> waiting_searches;  // by rank, then as they came
    size_t queries_ahead = 0;                               // asked ahead, not yet used
    std::map<std::string, std::size_t> held;  // body sizes of the answers in `queries`
    std::uint64_t held_bytes = 0;
    std::map<std::string, std::shared_ptr<platform::Job<std::shared_ptr<Prefetched>>>> downloads;
    std::multimap<std::uint64_t, FileData> waiting_files;  // by rank, then as they came
    std::set<std::string> taken;       // file addresses the installation has downloaded
    size_t downloads_ahead = 0;        // begun ahead, not yet taken
    std::uint64_t names_foreseen = 0;  // listed names handed to foresee so far
    // Declared last, so that it goes first: no worker outlives the state it works on.
    std::unique_ptr<platform::WorkPool> pool;

    platform::download::Transport transport() {
        return {download_client(), retry_policy(), &cancel};
    }

    static std::string address_of(const Search& search) {
        return version_list_address(query_name(search.slug), search.loader, search.version);
    }

    // Starts the searches and downloads that wait while there is room. Holds `mutex`.
    void pump() {
        if (stopping) {
            return;
        }
        while (!waiting_searches.empty() && queries_ahead < kQueriesAhead &&
               held_bytes < kAnswerBytes) {
            Search search = std::move(waiting_searches.begin()->second);
            waiting_searches.erase(waiting_searches.begin());
            const std::string address = address_of(search);
            if (queries.count(address) == 0) {
                ++queries_ahead;
                start_query(address, search, search.rank);
            }
        }
        while (!waiting_files.empty() && downloads_ahead < kDownloadsAhead) {
            const std::uint64_t rank = waiting_files.begin()->first;
            FileData file = std::move(waiting_files.begin()->second);
            waiting_files.erase(waiting_files.begin());
            if (downloads.count(file.Url) != 0 || taken.count(file.Url) != 0) {
                continue;
            }
            ++downloads_ahead;
            downloads[file.Url] = pool->start<std::shared_ptr<Prefetched>>(
                [this, file = file] {
                    return std::make_shared<Prefetched>(platform::download::prefetch(
                        transport(), platform::files::utf8_path(kModsFolder), file.Url,
                        expected_of(file)));
                },
                rank);
        }
    }

    // Asks the catalogue for a search's answer on a worker, and follows the answer. Holds
    // `mutex`.
    void start_query(const std::string& address, const Search& search, std::uint64_t rank) {
        // Work ahead never waits for room for its answer: it is dropped, and asked again in
        // order.
        queries[address] = pool->start<Answer>(
            [this, address, search, now = rank == kNow] {
                Answer answer = fetch(address, now);
                if (!answer.no_room) {
                    follow(search, answer);
                }
                return answer;
            },
            rank);
    }

    // Asks the catalogue, counting the answer as held.
    Answer fetch(const std::string& address, bool now) {
        Answer answer = json_from_request<std::vector<ModData>>(address, &cancel, now);
        std::lock_guard lock(mutex);
        held[address] = answer.bytes;
        held_bytes += answer.bytes;
        return answer;
    }

    // Once an answer has been used: forgotten when the answers held take more than their
    // share. Holds `mutex`.
    void forget_if_over(const std::string& address) {
        if (held_bytes <= kAnswerBytes) {
            return;
        }
        if (auto size = held.find(address); size != held.end()) {
            held_bytes -= size->second;
            held.erase(size);
            queries.erase(address);
            used.erase(address);
            pump();
        }
    }

    void expect(std::vector<Search> searches, std::vector<FileData> files, std::uint64_t rank) {
        std::lock_guard lock(mutex);
        for (auto& search : searches) {
            if (waiting_searches.size() < kWaiting) {
                waiting_searches.emplace(search.rank, std::move(search));
            }
        }
        for (auto& file : files) {
            if (waiting_files.size() < kWaiting) {
                waiting_files.emplace(rank, std::move(file));
            }
        }
        pump();
    }

    // What an answer shows the installation will do next: the fallback query when it is empty;
    // when the newest version's file is not in the folder, its download and the searches of its
    // required dependencies.
    void follow(const Search& search, const Answer& answer) {
        if (cancel.load()) {
            return;
        }
        const auto& mods = answer.value;
        if (mods.empty()) {
            if (search.first) {
                expect({Search{squeezed(search.slug), search.loader, search.version, false,
                               search.rank, search.depth}},
                       {}, search.rank);
            }
            return;
        }
        const ModData& newest = mods.front();
        if (newest.Files.empty()) {
            return;
        }
        const FileData& file = newest.Files.front();
        if (in_mods_folder(file.Filename)) {
            return;
        }
        std::vector<Search> dependencies;
        for (const auto& dependency : newest.Dependencies) {
            // The installation follows required dependencies so deep, and no deeper.
            if (dependency.Type == "required" && search.depth < kMaxDependencyDepth) {
                dependencies.push_back({dependency.ProjectId, search.loader, search.version, true,
                                        search.rank, search.depth + 1});
            }
        }
        expect(std::move(dependencies), {file}, search.rank);
    }
};

Lookahead::Lookahead() : state_(std::make_unique<State>()) {
    state_->pool = std::make_unique<platform::WorkPool>(kRequestsInFlight);
}

Lookahead::~Lookahead() {
    state_->cancel = true;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->pool.reset();
}

void Lookahead::foresee(const std::vector<std::string>& names, const std::string& loader,
                        const std::string& version) {
    std::vector<Search> searches;
    std::uint64_t rank = 0;
    {
        std::lock_guard lock(state_->mutex);
        rank = kNow + 1 + state_->names_foreseen;
        state_->names_foreseen += names.size();
    }
    for (const auto& name : names) {
        searches.push_back({name, loader, version, true, rank++});
    }
    state_->expect(std::move(searches), {}, 0);
}

Fetched<std::vector<ModData>> Lookahead::query(const std::string& address) {
    State& state = *state_;
    std::shared_ptr<platform::Job<Answer>> job;
    {
        std::lock_guard lock(state.mutex);
        auto found = state.queries.find(address);
        if (found == state.queries.end()) {
            // Not asked yet: asked now, before anything else, and remembered. A search that
            // was foreseen but waited for room is followed up as it would have been.
            auto waiting = std::find_if(
                state.waiting_searches.begin(), state.waiting_searches.end(),
                [&](const auto& entry) { return State::address_of(entry.second) == address; });
            if (waiting != state.waiting_searches.end()) {
                const Search search = waiting->second;
                state.waiting_searches.erase(waiting);
                state.start_query(address, search, kNow);
            } else {
                state.queries[address] = state.pool->start<Answer>(
                    [&state, address] { return state.fetch(address, true); }, kNow);
            }
            job = state.queries[address];
            state.used.insert(address);
        } else {
            job = found->second;
            if (state.used.insert(address).second) {
                --state.queries_ahead;
                state.pump();
            }
        }
    }
    const Answer* done = job->wait();
    // Work that failed on a worker (it threw, or found no room for its answer) is done here,
    // as a run without work ahead does it.
    Answer answer = done != nullptr && !done->no_room ? *done : state.fetch(address, true);
    std::lock_guard lock(state.mutex);
    state.forget_if_over(address);
    return answer;
}

platform::Result<std::string> Lookahead::download(const FileData& file,
                                                  const std::vector<std::string>& replaceable) {
    State& state = *state_;
    std::shared_ptr<platform::Job<std::shared_ptr<Prefetched>>> begun;
    {
        std::lock_guard lock(state.mutex);
        state.taken.insert(file.Url);
        auto found = state.downloads.find(file.Url);
        if (found != state.downloads.end()) {
            begun = found->second;
            state.downloads.erase(found);
            --state.downloads_ahead;
            state.pump();
        }
    }
    if (begun) {
        // A body received ahead is moved into place here; what needs a request goes on below.
        // Work that failed on a worker counts as never begun.
        const std::shared_ptr<Prefetched>* prefetched = begun->wait();
        if (prefetched == nullptr) {
            begun.reset();
        } else if (auto done =
                       platform::download::finish_without_sending(**prefetched, replaceable)) {
            return std::move(*done);
        }
    }
    // The rest of the download is done by a worker (this thread sends nothing, so the workers'
    // requests are all there are), and waited for: nothing else happens meanwhile.
    auto finished = state.pool->start<platform::Result<std::string>>(
        [&state, &file, &replaceable, begun] {
            if (!begun) {
                return platform::download::download(state.transport(),
                                                    platform::files::utf8_path(kModsFolder),
                                                    file.Url, expected_of(file), replaceable);
            }
            const std::shared_ptr<Prefetched>& prefetched = *begun->wait();
            return platform::download::finish(state.transport(), std::move(*prefetched),
                                              replaceable);
        },
        kNow);
    if (const auto* saved = finished->wait()) {
        return *saved;
    }
    // It threw on the worker: done here, as a run without work ahead does it.
    return platform::download::download(state.transport(), platform::files::utf8_path(kModsFolder),
                                        file.Url, expected_of(file), replaceable);
}

}  // namespace morvane
