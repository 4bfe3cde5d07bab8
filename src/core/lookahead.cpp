#include "core/lookahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "core/clients.hpp"
#include "core/lookahead_work.hpp"
#include "core/mods_folder.hpp"
#include "core/rules.hpp"
#include "platform/download/download.hpp"
#include "platform/files/files.hpp"
#include "platform/work_pool.hpp"

namespace morvane {
namespace {

using ahead::Answer;
using ahead::Completions;
using ahead::Event;
using ahead::FileWork;
using ahead::QueryWork;
using ahead::Search;
using ahead::Stage;
using ahead::Work;
using platform::download::Prefetched;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Queries answered ahead and not yet used, and files received ahead and not yet taken: bounds
// on what work ahead may hold (memory, disk) before the installation catches up.
constexpr size_t kQueriesAhead = 64;
constexpr size_t kDownloadsAhead = 16;
// Searches and files that wait for room: what more an answer shows is not worked on ahead.
constexpr size_t kWaiting = 4096;

// The rank of the first listed name; 0 is before every name.
constexpr std::uint64_t kFirstName = 1;

std::string address_of(const Search& search) {
    return version_list_address(query_name(search.slug), search.loader, search.version);
}

// What a file is expected to be, with its address: a file received ahead is used only for the
// same address and the same expected size and checksums.
std::string key_of(const FileData& file) {
    const auto expected = expected_of(file);
    return file.Url + '\n' + (expected.size ? std::to_string(*expected.size) : "-") + '\n' +
           expected.sha512 + '\n' + expected.sha1;
}

}  // namespace

// Everything but `cancel`, `completions` and the pool belongs to the installing thread: workers
// see only the work they were given and the queue they post to.
struct Lookahead::Impl {
    explicit Impl(RunState& run) : state(run) {}

    RunState& state;  // its quotas and room of answers are shared with the workers
    std::atomic<bool> cancel{false};
    Completions completions;
    std::vector<std::unique_ptr<Clients>> clients;  // one pair per worker

    // The query asked ahead for each address and not yet used by a search: it serves the next
    // search of the address.
    std::map<std::string, std::shared_ptr<QueryWork>> queries;
    // The addresses whose answer has been (or is to be) followed up ahead: a later search of one
    // is a search made again.
    std::set<std::string> followed;
    std::multimap<std::uint64_t, Search> waiting_searches;  // by rank, then as they came
    // Searches made again that wait for the installation to use the answer asked ahead for the
    // same address: each address has at most one answer ahead that no search has used, so the
    // server meets the searches in the order the installation makes them, and a guess the run
    // never reaches costs one request at most.
    std::map<std::string, std::deque<Search>> blocked;
    size_t blocked_count = 0;  // searches in `blocked`
    // The queries asked ahead, neither used nor passed, by rank: they count in kQueriesAhead.
    std::multimap<std::uint64_t, std::shared_ptr<QueryWork>> counted_queries;
    std::map<std::string, std::shared_ptr<FileWork>> downloads;  // by `key_of`
    struct WaitingFile {
        FileData file;
        std::vector<Search> again;
    };
    std::multimap<std::uint64_t, WaitingFile> waiting_files;  // by rank, then as they came
    std::set<std::string> taken;  // keys of the files the installation has downloaded
    size_t dropped_running = 0;   // dropped while a worker had them, not yet ended
    // A write ahead found the disk full: nothing more is received ahead in this run.
    bool no_room = false;
    std::uint64_t names_foreseen = 0;  // listed names handed to foresee so far
    std::uint64_t reached = 0;         // the rank of the listed name being installed
    // Declared last, so that it goes first: no worker outlives what it posts to.
    std::unique_ptr<platform::WorkPool> pool;

    // The retry policy of a work's requests: each wait for a used-up quota is posted for the
    // installing thread, nothing is announced. They wait for their hosts behind the
    // installation's own, in the order of the names they serve; a 429 answer ends them, and the
    // installation goes on with the rest of their tries when it needs them.
    platform::RetryPolicy policy_of(const std::shared_ptr<Work>& work) {
        return quiet_retry_policy(
            state.retry, work->priority, work->tries, [this, work](milliseconds wait) {
                completions.post(Event{work, Event::Kind::held, wait, Clock::now()});
            });
    }

    // Runs `task` for `work` on a worker, with the worker's clients, unless the installation
    // claimed it first; its end is posted.
    void submit(const std::shared_ptr<Work>& work, std::function<void(Clients&)> task,
                std::uint64_t rank) {
        pool->submit(
            [this, work, task = std::move(task)](std::size_t worker) {
                if (!work->claim(Stage::running)) {
                    return;
                }
                try {
                    task(*clients[worker]);
                } catch (...) {
                    work->failed = true;
                }
                completions.post(Event{work});
            },
            rank);
    }

    // Takes the workers' news that has come, or, with `wait`, waits for one piece first.
    void take_news(bool wait = false) {
        while (auto event = completions.next(wait)) {
            wait = false;
            Work& work = *event->work;
            if (event->kind == Event::Kind::held) {
                work.held_until = event->at + event->wait;
                work.held_announced = false;
            } else if (work.is_file) {
                file_ended(std::static_pointer_cast<FileWork>(event->work));
            } else {
                query_ended(static_cast<QueryWork&>(work));
            }
        }
        start_waiting();
    }

    // Waits until a work has ended; its requests go first among those waiting for a host
    // meanwhile. A used-up quota that its request waits for is announced while it lasts: the
    // installation waits for it.
    void await(Work& work) {
        work.priority = 0;
        state.quotas.reconsider();
        for (;;) {
            if (work.ended) {
                return;
            }
            const auto now = Clock::now();
            if (work.held_until && !work.held_announced && *work.held_until > now) {
                work.held_announced = true;
                announce_rate_limit_wait(std::chrono::ceil<milliseconds>(*work.held_until - now));
            }
            take_news(true);
        }
    }

    // Refused by a 429 answer: the installation goes on with the request's remaining tries.
    static bool refused(const Answer& answer) {
        return answer.error && answer.error->kind == platform::ErrorKind::refused;
    }

    // Drops a file begun ahead: its transfer stops, its temporary file goes (now, or when its
    // worker has ended) and its room is given back.
    void drop(FileWork& work) {
        work.dropped = true;
        work.cancel = true;
        if (work.ended) {
            if (work.prefetched) {
                work.prefetched->discard();
            }
        } else if (!work.claim(Stage::taken)) {
            work.dropped_running = true;
            ++dropped_running;
        }
    }

    // Drops every file begun ahead and every one waiting.
    void drop_all_files() {
        for (auto& [key, work] : downloads) {
            drop(*work);
        }
        downloads.clear();
        waiting_files.clear();
    }

    // Whether files begun ahead take room on the disk: received, or being received.
    bool holds_room() const {
        if (dropped_running > 0) {
            return true;
        }
        return std::any_of(downloads.begin(), downloads.end(), [](const auto& entry) {
            const FileWork& work = *entry.second;
            if (!work.ended) {
                return work.stage.load() == Stage::running;
            }
            return work.prefetched && work.prefetched->has_body();
        });
    }

    void file_ended(const std::shared_ptr<FileWork>& work) {
        work->ended = true;
        if (work->dropped_running) {
            --dropped_running;
        }
        if (work->failed) {
            work->prefetched.reset();
        }
        if (work->prefetched && work->prefetched->out_of_room() && !no_room) {
            // Room the installation will need: nothing more is received ahead.
            no_room = true;
            drop_all_files();
        }
        if (work->dropped) {
            if (work->prefetched) {
                work->prefetched->discard();
            }
            return;
        }
        if (work->prefetched && work->prefetched->has_body()) {
            for (auto& search : work->again) {
                add_search(std::move(search));
            }
            work->again.clear();
        }
    }

    void query_ended(QueryWork& work) {
        work.ended = true;
        if (work.failed) {
            return;
        }
        if (work.search && !work.search->again && !work.answer.no_room && !refused(work.answer)) {
            follow(*work.search, work.answer);
        }
    }

    // A query asked ahead no longer takes a place among them.
    void uncount(const QueryWork& work) {
        const auto [first, last] = counted_queries.equal_range(work.rank);
        const auto found = std::find_if(
            first, last, [&](const auto& entry) { return entry.second.get() == &work; });
        if (found != last) {
            counted_queries.erase(found);
        }
    }

    // Starts the searches and downloads that wait while there is room.
    void start_waiting() {
        for (auto entry = waiting_searches.begin(); entry != waiting_searches.end() &&
                                                    counted_queries.size() < kQueriesAhead &&
                                                    state.answers.room_for_fetches_ahead();) {
            Search search = std::move(entry->second);
            entry = waiting_searches.erase(entry);
            if (search.rank < reached) {
                continue;
            }
            if (queries.count(search.address) != 0) {
                blocked[search.address].push_back(std::move(search));
                ++blocked_count;
                continue;
            }
            start_query(search);
        }
        while (!no_room && !waiting_files.empty() && downloads.size() < kDownloadsAhead) {
            const std::uint64_t rank = waiting_files.begin()->first;
            WaitingFile waiting = std::move(waiting_files.begin()->second);
            waiting_files.erase(waiting_files.begin());
            const std::string key = key_of(waiting.file);
            if (rank < reached || taken.count(key) != 0) {
                continue;
            }
            if (auto found = downloads.find(key); found != downloads.end()) {
                found->second->rank = std::max(found->second->rank, rank);
                continue;
            }
            start_file(key, std::move(waiting), rank);
        }
    }

    // Receives a file ahead on a worker.
    void start_file(const std::string& key, WaitingFile waiting, std::uint64_t rank) {
        auto work = std::make_shared<FileWork>();
        work->priority = rank;
        work->file = std::move(waiting.file);
        work->again = std::move(waiting.again);
        work->rank = rank;
        downloads[key] = work;
        submit(
            work,
            [this, work](Clients& mine) {
                const auto policy = policy_of(work);
                work->prefetched = std::make_unique<Prefetched>(platform::download::prefetch(
                    {mine.download, policy, state.downloads, &work->cancel},
                    platform::files::utf8_path(kModsFolder), work->file.Url,
                    expected_of(work->file)));
            },
            rank);
    }

    // Asks the catalogue for a search's answer on a worker.
    void start_query(const Search& search) {
        auto work = std::make_shared<QueryWork>();
        work->address = search.address;
        work->search = search;
        work->rank = search.rank;
        work->priority = search.rank;
        counted_queries.emplace(search.rank, work);
        queries[work->address] = work;
        // Work ahead never waits for room for its answer: without room it is dropped, and the
        // installation asks again itself.
        submit(
            work,
            [this, work](Clients& mine) {
                const auto policy = policy_of(work);
                work->answer = json_from_request<std::vector<ModData>>(
                    Asking{mine.catalogue, policy, state.answers, &cancel, false}, work->address);
            },
            search.rank);
    }

    // The installation has used the answer asked ahead for `address`: a search made again of it
    // that waited may be asked now.
    void release(const std::string& address) {
        auto found = blocked.find(address);
        if (found == blocked.end()) {
            return;
        }
        Search search = std::move(found->second.front());
        found->second.pop_front();
        if (found->second.empty()) {
            blocked.erase(found);
        }
        --blocked_count;
        waiting_searches.emplace(search.rank, std::move(search));
    }

    // Hands a query's answer to the search that uses it, with the room it holds, which is
    // given back when the search is done with it.
    static Answer use(QueryWork& work) { return std::move(work.answer); }

    // The installation has come to the listed name of `rank`: work ahead for earlier names that
    // it did not take was a wrong guess. Files go, and queries give their place back (their
    // answers stay, should a later search ask the same).
    void pass_to(std::uint64_t rank) {
        reached = rank;
        for (auto entry = downloads.begin(); entry != downloads.end();) {
            if (entry->second->rank < rank) {
                drop(*entry->second);
                entry = downloads.erase(entry);
            } else {
                ++entry;
            }
        }
        counted_queries.erase(counted_queries.begin(), counted_queries.lower_bound(rank));
        start_waiting();
    }

    // Queues a search to start when there is room (beyond the waiting list's bound it is left
    // out). The first search of an address is followed up; a later one is a search made again.
    void add_search(Search search) {
        // Those made again that wait for an earlier answer count too.
        if (waiting_searches.size() + blocked_count >= kWaiting) {
            return;
        }
        search.address = address_of(search);
        if (!followed.insert(search.address).second) {
            search.again = true;
        }
        waiting_searches.emplace(search.rank, std::move(search));
    }

    // What an answer shows the installation will do next, by the installation's own rules: the
    // fallback query when it is empty; when the newest version's file is not in the folder, its
    // download and the searches of its required dependencies. A dependency already searched
    // ahead is searched again once the file has been received.
    void follow(const Search& search, const Answer& answer) {
        if (cancel.load()) {
            return;
        }
        const auto& mods = answer.value;
        if (mods.empty() && search.query == Search::Query::first) {
            add_search(Search{.slug = fallback_name(search.slug),
                              .loader = search.loader,
                              .version = search.version,
                              .query = Search::Query::fallback,
                              .rank = search.rank,
                              .depth = search.depth});
        }
        if (!installable(mods)) {
            return;
        }
        const ModData& newest = mods.front();
        const FileData& file = newest.Files.front();
        if (in_mods_folder(state.folder, file.Filename)) {
            return;
        }
        WaitingFile waiting{file, {}};
        for (const auto& dependency : newest.Dependencies) {
            // The installation follows required dependencies so deep, and no deeper.
            if (!is_required(dependency) || search.depth >= kMaxDependencyDepth) {
                continue;
            }
            Search next{.slug = dependency.ProjectId,
                        .loader = search.loader,
                        .version = search.version,
                        .rank = search.rank,
                        .depth = search.depth + 1};
            if (followed.count(address_of(next)) == 0) {
                add_search(std::move(next));
            } else {
                next.again = true;
                waiting.again.push_back(std::move(next));
            }
        }
        if (waiting_files.size() < kWaiting) {
            waiting_files.emplace(search.rank, std::move(waiting));
        }
    }
};

Lookahead::Lookahead(RunState& state) : impl_(std::make_unique<Impl>(state)) {
    // The installing thread sends its own requests: the workers take the rest.
    for (size_t i = 0; i < kWorkers; ++i) {
        impl_->clients.push_back(std::make_unique<Clients>(state.settings.client));
    }
    impl_->pool = std::make_unique<platform::WorkPool>(kWorkers);
}

Lookahead::~Lookahead() {
    impl_->cancel = true;
    for (auto& [key, work] : impl_->downloads) {
        work->cancel = true;
    }
    impl_->pool.reset();
}

void Lookahead::foresee(const std::vector<std::string>& names, const std::string& loader,
                        const std::string& version) {
    Impl& impl = *impl_;
    std::uint64_t rank = kFirstName + impl.names_foreseen;
    impl.names_foreseen += names.size();
    for (const auto& name : names) {
        impl.add_search({.slug = name, .loader = loader, .version = version, .rank = rank++});
    }
    impl.take_news();
}

void Lookahead::next_name() {
    impl_->take_news();
    impl_->pass_to(impl_->reached + 1);
}

Fetched<std::vector<ModData>> Lookahead::query(const std::string& address) {
    Impl& impl = *impl_;
    impl.take_news();
    std::shared_ptr<QueryWork> work;
    bool send_here = true;
    const auto asked = impl.queries.find(address);
    if (asked != impl.queries.end()) {
        // Asked ahead: this search uses the answer. It stays among the queries until the search
        // has its answer, so that no later search of the address is asked meanwhile.
        work = asked->second;
        impl.uncount(*work);
        send_here = work->claim(Stage::taken);
    } else {
        // Not asked ahead: asked here, now. A search that was foreseen but waited for room is
        // followed up as it would have been.
        work = std::make_shared<QueryWork>();
        work->address = address;
        auto waiting =
            std::find_if(impl.waiting_searches.begin(), impl.waiting_searches.end(),
                         [&](const auto& entry) { return entry.second.address == address; });
        if (waiting != impl.waiting_searches.end()) {
            work->search = waiting->second;
            impl.waiting_searches.erase(waiting);
        }
    }
    Answer answer;
    // Whether the answer is one this thread asked for, so that what it shows is to be followed
    // up here: an answer a worker received was followed up when it came.
    bool asked_here = send_here;
    if (send_here) {
        answer = json_from_request<std::vector<ModData>>(impl.state.asking(&impl.cancel), address);
    } else {
        impl.await(*work);
        answer = Impl::use(*work);
        if (work->failed || answer.no_room || Impl::refused(answer)) {
            // What stopped because it was asked ahead (it threw on a worker, found no room for its
            // answer) is asked again here, as a run without work ahead asks it; a request that a
            // 429 answer stopped goes on here with the rest of its tries.
            const auto policy = going_on(impl.state.retry, work->tries);
            answer = json_from_request<std::vector<ModData>>(
                impl.state.asking(&impl.cancel, &policy), address);
            asked_here = true;
        }
    }
    if (asked_here && work->search && !work->search->again) {
        impl.follow(*work->search, answer);
    }
    // Now, and not before, the next search of the address may be asked ahead: the server meets
    // the searches of an address in the order the installation makes them.
    if (asked != impl.queries.end()) {
        impl.queries.erase(asked);
    }
    impl.release(address);
    impl.start_waiting();
    return answer;
}

platform::Result<std::string> Lookahead::download(const FileData& file,
                                                  const std::vector<std::string>& replaceable) {
    Impl& impl = *impl_;
    impl.take_news();
    const std::string key = key_of(file);
    impl.taken.insert(key);
    std::shared_ptr<FileWork> begun;
    if (auto found = impl.downloads.find(key); found != impl.downloads.end()) {
        begun = found->second;
        impl.downloads.erase(found);
        if (begun->claim(Stage::taken)) {
            begun.reset();  // not started: downloaded here
        }
        impl.start_waiting();
    }
    // The download is done on this thread, with its own connections, going on from what the
    // server answered to the work begun ahead, if any: its failure included.
    // A request of it that a 429 answer stopped goes on here with the rest of its tries.
    platform::Tries none;
    const auto policy = going_on(impl.state.retry, begun ? begun->tries : none);
    const platform::download::Transport here = impl.state.downloading(&impl.cancel, &policy);
    std::unique_ptr<Prefetched> received;
    if (begun) {
        impl.await(*begun);
        received = std::move(begun->prefetched);
    }
    auto attempt = [&] {
        if (received) {
            auto saved = platform::download::finish(here, std::move(*received), replaceable);
            received.reset();
            return saved;
        }
        return download_now(here, file, replaceable);
    };
    auto saved = attempt();
    if (!saved && saved.error().kind == platform::ErrorKind::no_space && impl.holds_room()) {
        // Files received ahead may have taken the room the one-step run has: they go, and this
        // is tried once more. Without any, the full disk is the outcome.
        impl.no_room = true;
        impl.drop_all_files();
        while (impl.dropped_running > 0) {
            impl.take_news(true);
        }
        saved = attempt();
    }
    return saved;
}

}  // namespace morvane
