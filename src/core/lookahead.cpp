#include "core/lookahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "core/clients.hpp"
#include "core/install.hpp"
#include "core/mods_folder.hpp"
#include "core/search.hpp"
#include "platform/download/download.hpp"
#include "platform/files/files.hpp"
#include "platform/work_pool.hpp"

namespace morvane {
namespace {

using Answer = Fetched<std::vector<ModData>>;
using platform::download::Prefetched;

// Queries answered ahead and not yet used, and files received ahead and not yet taken: bounds
// on what work ahead may hold (memory, disk) before the installation catches up.
constexpr size_t kQueriesAhead = 64;
constexpr size_t kDownloadsAhead = 16;
// The answers held ahead and not yet used, in bytes of their bodies: beyond it nothing more is
// asked ahead. An answer serves one search: the next search for the address asks again, as the
// one-step run does.
constexpr std::uint64_t kAnswerBytes = 256ull << 20;
// Searches and files that wait for room: what more an answer shows is not worked on ahead.
constexpr size_t kWaiting = 4096;

// The rank of the first listed name; 0 is before every name.
constexpr std::uint64_t kFirstName = 1;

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

// What a file is expected to be, with its address: a file received ahead is used only for the
// same address and the same expected size and checksums.
std::string key_of(const FileData& file) {
    const auto expected = expected_of(file);
    return file.Url + '\n' + (expected.size ? std::to_string(*expected.size) : "-") + '\n' +
           expected.sha512 + '\n' + expected.sha1;
}

// A piece of work queued for a worker, as the installing thread sees it. Members other than
// `cancel` are guarded by the state's mutex.
struct Work {
    std::atomic<bool> cancel{false};
    bool started = false;  // by a worker, or taken back by the installation before one did
    bool taken = false;    // taken back: the installation sends it itself
    bool ended = false;
    // It threw (a failed allocation), or the pool dropped it: the installation does it itself.
    bool failed = false;
    // The waits that 429 answers to its requests asked for, in order: the installation
    // announces them when it uses the outcome, as the one-step run announces its own.
    std::vector<std::chrono::milliseconds> refusals;
};

struct QueryWork : Work {
    std::uint64_t rank = 0;
    bool counted = false;          // in `queries_ahead`: asked ahead, neither used nor passed
    std::optional<Search> search;  // what its answer is followed as, when it was foreseen
    Answer answer;
    std::size_t bytes = 0;  // of its answer's body, counted in `answer_bytes` until used
};

struct FileWork : Work {
    FileData file;
    std::uint64_t rank = 0;  // of the latest listed name that expects it
    bool dropped = false;
    std::unique_ptr<Prefetched> prefetched;  // once ended, unless dropped
};

}  // namespace

struct Lookahead::Impl {
    std::atomic<bool> cancel{false};
    std::mutex mutex;
    std::condition_variable changed;  // a work ended, or was held by the quota
    bool stopping = false;            // nothing more is started
    // The query asked ahead for each address and not yet used by a search: at most one, so
    // that a guess the run never reaches is sent once.
    std::map<std::string, std::shared_ptr<QueryWork>> queries;
    // Every address asked ahead in this run: none is asked ahead twice, so that a search the run
    // makes again, or a guess made again, is never sent more often than the one-step run sends
    // it (a later search for it asks itself).
    std::set<std::string> asked_ahead;
    std::multimap<std::uint64_t, Search> waiting_searches;  // by rank, then as they came
    size_t queries_ahead = 0;                               // asked ahead, neither used nor passed
    std::multimap<std::uint64_t, std::shared_ptr<QueryWork>> counted_queries;  // them, by rank
    std::uint64_t answer_bytes = 0;                              // of the answers not yet used
    std::map<std::string, std::shared_ptr<FileWork>> downloads;  // by `key_of`
    std::multimap<std::uint64_t, FileData> waiting_files;        // by rank, then as they came
    std::set<std::string> taken;  // keys of the files the installation has downloaded
    size_t downloads_ahead = 0;   // begun ahead, neither taken nor dropped
    size_t dropped_running = 0;   // dropped after they started, not yet ended
    // A write ahead found the disk full: nothing more is received ahead in this run.
    bool no_room = false;
    std::uint64_t names_foreseen = 0;  // listed names handed to foresee so far
    std::uint64_t reached = 0;         // the rank of the listed name being installed
    // Declared last, so that it goes first: no worker outlives the state it works on.
    std::unique_ptr<platform::WorkPool> pool;

    static std::string address_of(const Search& search) {
        return version_list_address(query_name(search.slug), search.loader, search.version);
    }

    // The retry policy of a work's requests: each 429 answer is noted for the installing thread,
    // nothing is announced.
    platform::RetryPolicy policy_of(const std::shared_ptr<Work>& work) {
        return quiet_retry_policy([this, work](std::chrono::milliseconds wait) {
            std::lock_guard lock(mutex);
            work->refusals.push_back(wait);
            changed.notify_all();
        });
    }

    // On a worker, as a work starts: false when it is not to run (taken back by the
    // installation, or stopped), and then it has ended unless the installation took it. Holds
    // `mutex`.
    bool begin(Work& work) {
        if (work.taken) {
            return false;
        }
        if (work.cancel.load()) {
            end(work);
            return false;
        }
        work.started = true;
        return true;
    }

    // Ends a work for the installing thread. Holds `mutex`.
    void end(Work& work) {
        work.ended = true;
        changed.notify_all();
    }

    // Runs `task` for `work` on a worker. Should the task throw, or the pool drop it, the work
    // ends as failed; `on_failure` (may be empty) then tidies up, holding `mutex`.
    void submit(const std::shared_ptr<Work>& work, std::function<void()> task, std::uint64_t rank,
                std::function<void()> on_failure = {}) {
        auto failed = [this, work, on_failure] {
            std::lock_guard lock(mutex);
            if (!work->ended && !work->taken) {
                work->failed = true;
                if (on_failure) {
                    on_failure();
                }
                end(*work);
            }
        };
        pool->submit(
            [task = std::move(task), failed] {
                try {
                    task();
                } catch (...) {
                    failed();
                }
            },
            rank, failed);
    }

    // Waits, on the installing thread, until a work has ended. The waits that 429 answers to
    // its requests asked for are announced as they come (the one-step run meets the same
    // answers and announces them), whether the wait is still on or long over.
    void await(Work& work) {
        std::unique_lock lock(mutex);
        size_t announced = 0;
        for (;;) {
            if (announced < work.refusals.size()) {
                const auto wait = work.refusals[announced++];
                lock.unlock();
                announce_rate_limit_wait(wait);
                lock.lock();
                continue;
            }
            if (work.ended) {
                return;
            }
            changed.wait(lock);
        }
    }

    // Takes a work back from the queue when no worker has started it: the installation does it
    // itself, at once. Holds `mutex`.
    static bool take_back(Work& work) {
        if (work.started || work.ended) {
            return false;
        }
        work.started = true;
        work.taken = true;
        return true;
    }

    // Drops a file begun ahead: its transfer stops, its temporary file goes (now, or when its
    // worker lets go of it) and its room is given back. Holds `mutex`.
    void drop(FileWork& work) {
        work.dropped = true;
        work.cancel = true;
        if (work.ended) {
            if (work.prefetched) {
                work.prefetched->discard();
            }
        } else if (work.started) {
            ++dropped_running;
        }
        --downloads_ahead;
    }

    // A query asked ahead no longer takes a place among them. Holds `mutex`.
    void uncount(QueryWork& work) {
        if (work.counted) {
            work.counted = false;
            --queries_ahead;
        }
    }

    // Whether files begun ahead take room on the disk: received, or being received. Holds
    // `mutex`.
    bool holds_room() const {
        if (dropped_running > 0) {
            return true;
        }
        return std::any_of(downloads.begin(), downloads.end(), [](const auto& entry) {
            const FileWork& work = *entry.second;
            return work.started &&
                   (!work.ended || (work.prefetched && work.prefetched->has_body()));
        });
    }

    // Drops every file begun ahead and every one waiting. Holds `mutex`.
    void drop_all_files() {
        for (auto& [key, work] : downloads) {
            drop(*work);
        }
        downloads.clear();
        waiting_files.clear();
    }

    // Starts the searches and downloads that wait while there is room. Holds `mutex`.
    void start_waiting() {
        if (stopping) {
            return;
        }
        while (!waiting_searches.empty() && queries_ahead < kQueriesAhead &&
               answer_bytes < kAnswerBytes) {
            Search search = std::move(waiting_searches.begin()->second);
            waiting_searches.erase(waiting_searches.begin());
            const std::string address = address_of(search);
            if (search.rank >= reached && asked_ahead.insert(address).second) {
                start_query(address, search);
                auto& work = queries[address];
                work->rank = search.rank;
                work->counted = true;
                ++queries_ahead;
                counted_queries.emplace(search.rank, work);
            }
        }
        while (!no_room && !waiting_files.empty() && downloads_ahead < kDownloadsAhead) {
            const std::uint64_t rank = waiting_files.begin()->first;
            FileData file = std::move(waiting_files.begin()->second);
            waiting_files.erase(waiting_files.begin());
            const std::string key = key_of(file);
            if (rank < reached || taken.count(key) != 0) {
                continue;
            }
            if (auto found = downloads.find(key); found != downloads.end()) {
                found->second->rank = std::max(found->second->rank, rank);
                continue;
            }
            start_file(key, std::move(file), rank);
        }
    }

    // Receives a file ahead on a worker. Holds `mutex`.
    void start_file(const std::string& key, FileData file, std::uint64_t rank) {
        auto work = std::make_shared<FileWork>();
        work->file = std::move(file);
        work->rank = rank;
        ++downloads_ahead;
        downloads[key] = work;
        submit(
            work,
            [this, work] {
                {
                    std::lock_guard lock(mutex);
                    if (!begin(*work)) {
                        return;
                    }
                }
                const auto policy = policy_of(work);
                auto received = std::make_unique<Prefetched>(
                    platform::download::prefetch({download_client(), policy, &work->cancel},
                                                 platform::files::utf8_path(kModsFolder),
                                                 work->file.Url, expected_of(work->file)));
                std::lock_guard lock(mutex);
                if (received->out_of_room() && !no_room) {
                    // Room the installation will need: nothing more is received ahead.
                    no_room = true;
                    drop_all_files();
                }
                if (work->dropped) {
                    received->discard();
                    --dropped_running;
                } else {
                    work->prefetched = std::move(received);
                }
                end(*work);
            },
            rank,
            [this, work] {
                if (work->dropped && work->started) {
                    --dropped_running;
                }
            });
    }

    // Asks the catalogue for a search's answer on a worker, and follows the answer. Holds
    // `mutex`.
    void start_query(const std::string& address, const Search& search) {
        auto work = std::make_shared<QueryWork>();
        work->search = search;
        queries[address] = work;
        // Work ahead never waits for room for its answer: without room it is dropped, and the
        // installation asks again itself.
        submit(
            work,
            [this, work, address] {
                {
                    std::lock_guard lock(mutex);
                    if (!begin(*work)) {
                        return;
                    }
                }
                const auto policy = policy_of(work);
                settle(*work,
                       json_from_request<std::vector<ModData>>(address, &cancel, false, &policy));
            },
            search.rank);
    }

    // Keeps the answer to a query, ends its work and follows the answer. Takes `mutex`.
    void settle(QueryWork& work, Answer answer) {
        if (work.search && !answer.no_room) {
            follow(*work.search, answer);
        }
        std::lock_guard lock(mutex);
        work.bytes = answer.bytes;
        answer_bytes += work.bytes;
        work.answer = std::move(answer);
        end(work);
    }

    // Hands a query's answer to the search that uses it: its room is given back. Holds `mutex`.
    Answer use(QueryWork& work) {
        answer_bytes -= work.bytes;
        work.bytes = 0;
        start_waiting();
        return std::move(work.answer);
    }

    // The installation has come to the listed name of `rank`: work ahead for earlier names that
    // it did not take was a wrong guess. Files go, and queries give their place back (their
    // answers stay, should a later search ask the same). Holds `mutex`.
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
        while (!counted_queries.empty() && counted_queries.begin()->first < rank) {
            uncount(*counted_queries.begin()->second);
            counted_queries.erase(counted_queries.begin());
        }
        start_waiting();
    }

    // Queues searches, and files for the listed name of `rank`, to start when there is room
    // (beyond the waiting lists' bound they are left out). Takes `mutex`.
    void add_waiting(std::vector<Search> searches, std::vector<FileData> files,
                     std::uint64_t rank) {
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
        start_waiting();
    }

    // What an answer shows the installation will do next, by the installation's own rules: the
    // fallback query when it is empty; when the newest version's file is not in the folder, its
    // download and the searches of its required dependencies.
    void follow(const Search& search, const Answer& answer) {
        if (cancel.load()) {
            return;
        }
        const auto& mods = answer.value;
        if (mods.empty() && search.first) {
            add_waiting({Search{fallback_name(search.slug), search.loader, search.version, false,
                                search.rank, search.depth}},
                        {}, search.rank);
        }
        if (!installable(mods)) {
            return;
        }
        const ModData& newest = mods.front();
        const FileData& file = newest.Files.front();
        if (in_mods_folder(file.Filename)) {
            return;
        }
        std::vector<Search> dependencies;
        for (const auto& dependency : newest.Dependencies) {
            // The installation follows required dependencies so deep, and no deeper.
            if (is_required(dependency) && search.depth < kMaxDependencyDepth) {
                dependencies.push_back({dependency.ProjectId, search.loader, search.version, true,
                                        search.rank, search.depth + 1});
            }
        }
        add_waiting(std::move(dependencies), {file}, search.rank);
    }
};

Lookahead::Lookahead() : impl_(std::make_unique<Impl>()) {
    // The installing thread sends its own requests: the workers take the rest.
    impl_->pool = std::make_unique<platform::WorkPool>(kRequestsInFlight - 1);
}

Lookahead::~Lookahead() {
    impl_->cancel = true;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        for (auto& [key, work] : impl_->downloads) {
            work->cancel = true;
        }
    }
    impl_->pool.reset();
}

void Lookahead::foresee(const std::vector<std::string>& names, const std::string& loader,
                        const std::string& version) {
    std::vector<Search> searches;
    std::uint64_t rank = 0;
    {
        std::lock_guard lock(impl_->mutex);
        rank = kFirstName + impl_->names_foreseen;
        impl_->names_foreseen += names.size();
    }
    for (const auto& name : names) {
        searches.push_back({name, loader, version, true, rank++});
    }
    impl_->add_waiting(std::move(searches), {}, 0);
}

void Lookahead::next_name() {
    std::lock_guard lock(impl_->mutex);
    impl_->pass_to(impl_->reached + 1);
}

Fetched<std::vector<ModData>> Lookahead::query(const std::string& address) {
    Impl& impl = *impl_;
    std::shared_ptr<QueryWork> work;
    bool send_here = true;
    {
        std::lock_guard lock(impl.mutex);
        auto found = impl.queries.find(address);
        if (found != impl.queries.end()) {
            // Asked ahead: this search uses it, and the next one asks again.
            work = found->second;
            impl.queries.erase(found);
            impl.uncount(*work);
            send_here = Impl::take_back(*work);
            impl.start_waiting();
        } else {
            // Not asked ahead: asked here, now. A search that was foreseen but waited for room
            // is followed up as it would have been.
            work = std::make_shared<QueryWork>();
            work->started = true;
            work->taken = true;
            auto waiting = std::find_if(
                impl.waiting_searches.begin(), impl.waiting_searches.end(),
                [&](const auto& entry) { return Impl::address_of(entry.second) == address; });
            if (waiting != impl.waiting_searches.end()) {
                work->search = waiting->second;
                impl.waiting_searches.erase(waiting);
            }
        }
    }
    if (send_here) {
        impl.settle(*work, json_from_request<std::vector<ModData>>(address, &impl.cancel, true));
    } else {
        impl.await(*work);
    }
    std::unique_lock lock(impl.mutex);
    if (work->failed || work->answer.no_room) {
        // What went wrong because it was asked ahead (it threw on a worker, or found no room
        // for its answer) is asked again here, as a run without work ahead asks it.
        impl.use(*work);
        lock.unlock();
        return json_from_request<std::vector<ModData>>(address, &impl.cancel, true);
    }
    return impl.use(*work);
}

platform::Result<std::string> Lookahead::download(const FileData& file,
                                                  const std::vector<std::string>& replaceable) {
    Impl& impl = *impl_;
    const std::string key = key_of(file);
    std::shared_ptr<FileWork> begun;
    {
        std::lock_guard lock(impl.mutex);
        impl.taken.insert(key);
        auto found = impl.downloads.find(key);
        if (found != impl.downloads.end()) {
            begun = found->second;
            impl.downloads.erase(found);
            --impl.downloads_ahead;
            if (Impl::take_back(*begun)) {
                begun.reset();  // not started: downloaded here
            }
            impl.start_waiting();
        }
    }
    // The download is done on this thread, with its own connections, going on from what the
    // server answered to the work begun ahead, if any: its failure included.
    const platform::download::Transport here{download_client(), retry_policy(), &impl.cancel};
    std::unique_ptr<Prefetched> received;
    if (begun) {
        impl.await(*begun);
        std::lock_guard lock(impl.mutex);
        received = std::move(begun->prefetched);
    }
    auto attempt = [&] {
        if (received) {
            auto saved = platform::download::finish(here, std::move(*received), replaceable);
            received.reset();
            return saved;
        }
        return platform::download::download(here, platform::files::utf8_path(kModsFolder), file.Url,
                                            expected_of(file), replaceable);
    };
    auto saved = attempt();
    if (!saved && saved.error().kind == platform::ErrorKind::no_space) {
        // Files received ahead may have taken the room the one-step run has: they go, and this
        // is tried once more. Without any, the full disk is the outcome.
        std::unique_lock lock(impl.mutex);
        if (impl.holds_room()) {
            impl.no_room = true;
            impl.drop_all_files();
            impl.changed.wait(lock, [&] { return impl.dropped_running == 0; });
            lock.unlock();
            saved = attempt();
        }
    }
    return saved;
}

}  // namespace morvane
