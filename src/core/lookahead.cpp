#include "core/lookahead.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/clients.hpp"
#include "core/lookahead_work.hpp"
#include "core/mods_folder.hpp"
#include "core/rules.hpp"
#include "platform/download/download.hpp"
#include "platform/files/files.hpp"
#include "platform/task.hpp"

namespace morvane {
namespace {

using ahead::Answer;
using ahead::Completions;
using ahead::Event;
using ahead::FileWork;
using ahead::Plan;
using ahead::QueryWork;
using ahead::Search;
using ahead::Work;
using platform::download::Prefetched;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Queries answered ahead and not yet used, and files received ahead and not yet taken: bounds
// on what work ahead may hold (memory, disk) before the installation catches up. Searches and
// files that wait for room: what more an answer shows is not worked on ahead.
constexpr ahead::Limits kLimits{.queries_ahead = 64, .files_ahead = 16, .waiting = 4096};

}  // namespace

// Everything but `cancel` and `completions` belongs to the installing thread: the tasks ahead see
// only the work they were given and the queue they post to.
struct Lookahead::Impl {
    explicit Impl(RunState& run) : state(run) {}

    RunState& state;  // its quotas, room of answers and engine are shared with the tasks ahead
    std::atomic<bool> cancel{false};
    Completions completions;

    // What may be asked ahead, and when.
    Plan plan{kLimits};
    // The query asked ahead for each address and not yet used by a search: it serves the next
    // search of the address.
    std::map<std::string, std::shared_ptr<QueryWork>> queries;
    std::map<std::string, std::shared_ptr<FileWork>> downloads;  // begun ahead, not taken, by key
    // Files dropped before they ended, not yet ended.
    std::vector<std::shared_ptr<FileWork>> dropped_going;
    size_t going = 0;  // tasks ahead started and not yet ended

    // The tasks ahead that go at once: at most as many as requests ahead may be in flight, the
    // others waiting by the rank of the name they serve, so that a request waiting before its
    // next try keeps its place as one in flight does (a host that is down then costs a few
    // requests' tries, not tries per name) and the requests of a task follow one another. One
    // the installation waits for goes at once. On the engine's thread only; `tasks_changed` is
    // notified from the installing thread too.
    size_t tasks_going = 0;
    std::set<std::pair<std::uint64_t, std::uint64_t>> tasks_waiting;  // (rank, order queued)
    std::uint64_t tasks_queued = 0;
    platform::http::Signal tasks_changed;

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

    // A query ahead, on the engine's thread. Work ahead never waits for room for its answer:
    // without room it is dropped, and the installation asks again itself.
    static platform::Task<void> receive_query(Impl* impl, std::shared_ptr<QueryWork> work) {
        const auto policy = impl->policy_of(work);
        const Asking via{.client = *work->client,
                         .retry = policy,
                         .room = impl->state.answers,
                         .cancel = &impl->cancel,
                         .wait_for_room = false};
        work->received = co_await receive_json(via, work->address);
    }

    // A file ahead, on the engine's thread.
    static platform::Task<void> receive_file(Impl* impl, std::shared_ptr<FileWork> work) {
        const auto policy = impl->policy_of(work);
        const platform::download::Transport via{.client = *work->client,
                                                .retry = policy,
                                                .session = impl->state.downloads,
                                                .cancel = &work->cancel,
                                                .writing = &work->writing};
        work->prefetched = std::make_unique<Prefetched>(co_await platform::download::prefetch_task(
            via, platform::files::utf8_path(kModsFolder), work->file.Url, expected_of(work->file)));
    }

    // Runs `task` for `work` in its turn among the tasks ahead (at once when awaited, or when
    // `stop` is set: the task then ends without sending), then posts its end: the last the
    // task touches of this.
    static platform::Task<void> ended_by(Impl* impl, std::shared_ptr<Work> work,
                                         const std::atomic<bool>* stop, platform::Task<void> task) {
        const std::pair place{work->priority.load(), impl->tasks_queued++};
        impl->tasks_waiting.insert(place);
        while (work->priority.load() != 0 && !stop->load() &&
               (impl->tasks_going >= platform::kMostInFlight ||
                *impl->tasks_waiting.begin() != place)) {
            co_await impl->state.engine.wait(std::nullopt, stop, &impl->tasks_changed);
        }
        impl->tasks_waiting.erase(place);
        ++impl->tasks_going;
        impl->state.engine.notify(impl->tasks_changed);  // the next in line may go too
        try {
            co_await std::move(task);
        } catch (...) {
            work->failed = true;
        }
        --impl->tasks_going;
        impl->state.engine.notify(impl->tasks_changed);
        impl->completions.post(Event{std::move(work)});
    }

    // Starts `task` for `work` on the engine's thread, stopped by `stop`; its end is posted.
    void submit(const std::shared_ptr<Work>& work, const std::atomic<bool>* stop,
                platform::Task<void> task) {
        ++going;
        state.engine.start(ended_by(this, work, stop, std::move(task)));
    }

    // Takes the news of work ahead that has come, or, with `wait`, waits for one piece first.
    void take_news(bool wait = false) {
        while (auto event = completions.next(wait)) {
            wait = false;
            Work& work = *event->work;
            if (event->kind == Event::Kind::held) {
                work.held_until = event->at + event->wait;
                work.held_announced = false;
                continue;
            }
            --going;
            if (work.is_file) {
                file_ended(std::static_pointer_cast<FileWork>(event->work));
            } else {
                query_ended(static_cast<QueryWork&>(work));
            }
        }
        start_waiting();
    }

    // Waits until a work has ended; its requests go first among those waiting for a host
    // meanwhile (one not yet sent is as good as the installation's own). A used-up quota that its
    // request waits for is announced while it lasts: the installation waits for it.
    void await(Work& work) {
        work.priority = 0;
        state.quotas.reconsider();
        state.engine.notify(tasks_changed);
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
    // task has ended) and its room is given back.
    void drop(const std::shared_ptr<FileWork>& work) {
        work->dropped = true;
        work->cancel = true;
        state.engine.recheck_cancels();
        if (work->ended) {
            if (work->prefetched) {
                work->prefetched->discard();
            }
        } else {
            dropped_going.push_back(work);
        }
    }

    // Drops the files begun ahead of `keys`.
    void drop_files(const std::vector<std::string>& keys) {
        for (const auto& key : keys) {
            if (const auto found = downloads.find(key); found != downloads.end()) {
                drop(found->second);
                downloads.erase(found);
            }
        }
    }

    // Nothing more is received ahead: every file begun ahead and every one waiting goes.
    void stop_files() { drop_files(plan.stop_files()); }

    // Whether files begun ahead take room on the disk: received, or being received.
    bool holds_room() const {
        if (std::any_of(dropped_going.begin(), dropped_going.end(),
                        [](const auto& work) { return work->writing.load(); })) {
            return true;
        }
        return std::any_of(downloads.begin(), downloads.end(), [](const auto& entry) {
            const FileWork& work = *entry.second;
            if (!work.ended) {
                return work.writing.load();
            }
            return work.prefetched && work.prefetched->has_body();
        });
    }

    void file_ended(const std::shared_ptr<FileWork>& work) {
        work->ended = true;
        std::erase(dropped_going, work);
        if (work->failed) {
            work->prefetched.reset();
        }
        if (work->prefetched && work->prefetched->out_of_room() && !plan.files_stopped()) {
            // Room the installation will need: nothing more is received ahead.
            stop_files();
        }
        if (work->dropped) {
            if (work->prefetched) {
                work->prefetched->discard();
            }
            return;
        }
        plan.file_ended(work->key, work->prefetched && work->prefetched->has_body());
    }

    // Decoded here, off the engine's loop, before it is followed up.
    void query_ended(QueryWork& work) {
        work.ended = true;
        if (work.failed || cancel.load()) {
            return;
        }
        try {
            work.answer = decode_json<std::vector<ModData>>(std::move(work.received));
        } catch (...) {
            work.failed = true;
            return;
        }
        if (work.search && !work.search->again && !work.answer.no_room && !refused(work.answer)) {
            follow(*work.search, work.answer);
        }
    }

    // Starts what the plan says may start now; nothing once stopped.
    void start_waiting() {
        if (cancel.load()) {
            return;
        }
        auto starts = plan.starts([this] { return state.answers.room_for_fetches_ahead(); });
        for (auto& search : starts.queries) {
            start_query(std::move(search));
        }
        for (auto& file : starts.files) {
            start_file(std::move(file));
        }
    }

    // Receives a file ahead.
    void start_file(ahead::FileStart start) {
        auto work = std::make_shared<FileWork>();
        work->priority = start.rank;
        work->key = start.key;
        work->file = std::move(start.file);
        work->client = download_client(state.engine, state.settings.client);
        downloads[start.key] = work;
        submit(work, &work->cancel, receive_file(this, work));
    }

    // Asks the catalogue for a search's answer ahead.
    void start_query(Search search) {
        auto work = std::make_shared<QueryWork>();
        work->address = search.address;
        work->priority = search.rank;
        work->search = std::move(search);
        work->client = catalogue_client(state.engine, state.settings.client);
        queries[work->address] = work;
        submit(work, &cancel, receive_query(this, work));
    }

    // What an answer shows the installation will do next, by the installation's own rules,
    // with the folder as it is now.
    void follow(const Search& search, const Answer& answer) {
        if (cancel.load()) {
            return;
        }
        plan.follow(search, next_step(answer, search.asked, state.folder), answer.value);
    }
};

Lookahead::Lookahead(RunState& state) : impl_(std::make_unique<Impl>(state)) {}

Lookahead::~Lookahead() {
    Impl& impl = *impl_;
    impl.cancel = true;
    for (auto& [key, work] : impl.downloads) {
        work->cancel = true;
    }
    impl.state.engine.recheck_cancels();
    // No task ahead outlives what it uses: the news of each one's end is waited for.
    while (impl.going > 0) {
        impl.take_news(true);
    }
}

void Lookahead::foresee(const std::vector<std::string>& names, const std::string& loader,
                        const std::string& version) {
    impl_->plan.foresee(names, loader, version);
    impl_->take_news();
}

void Lookahead::next_name() {
    Impl& impl = *impl_;
    impl.take_news();
    // Work ahead for earlier names that the installation did not take was a wrong guess: files
    // go, and queries give their place back.
    impl.drop_files(impl.plan.next_name());
    impl.start_waiting();
}

Fetched<std::vector<ModData>> Lookahead::query(const std::string& address) {
    Impl& impl = *impl_;
    impl.take_news();
    Answer answer;
    // The search whose answer this thread asked for, to be followed up here: an answer received
    // ahead was followed up when its news was taken.
    std::optional<Search> asked_here;
    const auto asked = impl.queries.find(address);
    if (asked == impl.queries.end()) {
        // Not asked ahead: asked here, now. A search that was foreseen but waited for room is
        // followed up as it would have been.
        asked_here = impl.plan.take_waiting(address);
        answer = json_from_request<std::vector<ModData>>(impl.state.asking(&impl.cancel), address);
    } else {
        // Asked ahead: this search uses the answer. It stays among the queries until the search
        // has its answer, so that no later search of the address is asked meanwhile.
        QueryWork& work = *asked->second;
        impl.plan.take_query(address);
        impl.await(work);
        // The answer comes with the room it holds, given back when the search is done with it.
        answer = std::move(work.answer);
        if (work.failed || answer.no_room || Impl::refused(answer)) {
            // What stopped because it was asked ahead (it threw, found no room for its answer) is
            // asked again here, as a run without work ahead asks it; a request that a 429 answer
            // stopped goes on here with the rest of its tries.
            const auto policy = going_on(impl.state.retry, work.tries);
            answer = json_from_request<std::vector<ModData>>(
                impl.state.asking(&impl.cancel, &policy), address);
            asked_here = work.search;
        }
    }
    if (asked_here && !asked_here->again) {
        impl.follow(*asked_here, answer);
    }
    // Now, and not before, the next search of the address may be asked ahead: the server meets
    // the searches of an address in the order the installation makes them.
    if (asked != impl.queries.end()) {
        impl.queries.erase(asked);
    }
    impl.plan.query_used(address);
    impl.start_waiting();
    return answer;
}

platform::Result<std::string> Lookahead::download(const FileData& file,
                                                  const std::vector<std::string>& replaceable) {
    Impl& impl = *impl_;
    impl.take_news();
    const std::string key = ahead::key_of(file);
    impl.plan.take_file(key);
    std::shared_ptr<FileWork> begun;
    if (auto found = impl.downloads.find(key); found != impl.downloads.end()) {
        begun = found->second;
        impl.downloads.erase(found);
        impl.start_waiting();
    }
    // The download is done on this thread, with its own clients, going on from what the
    // servers answered to the work begun ahead, if any: its failure included.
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
        impl.stop_files();
        while (!impl.dropped_going.empty()) {
            impl.take_news(true);
        }
        saved = attempt();
    }
    return saved;
}

}  // namespace morvane
