/*
 * Turns listed names and the answers to their queries into queues sorted by rank, which `starts`
 * drains from the lowest rank up. A search goes from `foresee` through `starts` to `follow`, which
 * queues a file and further searches for the next `starts`. An address asked ahead is held twice:
 * `counted_` is its place under the bound, `asked_` keeps a second query of it back, and the two
 * are released separately. No lock is taken here, so calls on one plan must not overlap.
 */
#include "core/lookahead_plan.hpp"

#include <algorithm>
#include <utility>

namespace morvane::ahead {

// The newlines keep the parts apart, and "-" for an unknown size keeps it distinct from an
// expected size of 0.
std::string key_of(const FileData& file) {
    const auto expected = expected_of(file);
    return file.Url + '\n' + (expected.size ? std::to_string(*expected.size) : "-") + '\n' +
           expected.sha512 + '\n' + expected.sha1;
}

void Plan::foresee(const std::vector<std::string>& names, const std::string& loader,
                   const std::string& version) {
    // Ranks run on across passes: a first pass of three names gets 1 to 3, and the next pass
    // starts at 4.
    std::uint64_t rank = kFirstName + names_foreseen_;
    names_foreseen_ += names.size();
    for (const auto& name : names) {
        add_search({.slug = name, .loader = loader, .version = version, .rank = rank++});
    }
}

std::vector<std::string> Plan::next_name() {
    reached_ = reached_ + 1;
    std::vector<std::string> dropped;
    for (auto entry = begun_.begin(); entry != begun_.end();) {
        // Work of the current rank stays. The first call only moves `reached_` from 0 to 1, so it
        // drops nothing.
        if (entry->second.rank < reached_) {
            dropped.push_back(entry->first);
            entry = begun_.erase(entry);
        } else {
            ++entry;
        }
    }
    // Their answers stay, should a later search ask the same.
    counted_.erase(counted_.begin(), counted_.lower_bound(reached_));
    return dropped;
}

void Plan::add_search(Search search) {
    // Those made again that wait for an earlier answer count too.
    if (waiting_searches_.size() + blocked_count_ >= limits_.waiting) {
        return;
    }
    search.address = version_list_address(query_name(search.slug), search.loader, search.version);
    if (!followed_.insert(search.address).second) {
        search.again = true;
    }
    waiting_searches_.emplace(search.rank, std::move(search));
}

void Plan::follow(const Search& search, const NextStep& next,
                  const std::vector<ModData>& versions) {
    using Action = NextStep::Action;
    if (next.action == Action::fallback) {
        add_search({.slug = fallback_name(search.slug),
                    .loader = search.loader,
                    .version = search.version,
                    .asked = {.query = Asked::Query::fallback,
                              .depth = search.asked.depth,
                              .before = next.why},
                    .rank = search.rank});
        return;
    }
    if (next.action != Action::fetch) {
        return;
    }
    // Only a fetch gets this far, so `versions` may be empty for the other actions but needs a
    // first version with a file here. `next.dependencies` is read by the same index as that
    // version's dependencies.
    const ModData& newest = versions.front();
    WaitingFile waiting{newest.Files.front(), {}};
    for (size_t i = 0; i < newest.Dependencies.size(); ++i) {
        if (next.dependencies[i] != Follow::searched) {
            continue;
        }
        Search dependency{.slug = newest.Dependencies[i].ProjectId,
                          .loader = search.loader,
                          .version = search.version,
                          .asked = {.depth = search.asked.depth + 1},
                          .rank = search.rank};
        const std::string address =
            version_list_address(query_name(dependency.slug), search.loader, search.version);
        // A dependency named twice in one version is queued the first time and, now being in
        // `followed_`, waits for the file the second time.
        if (followed_.count(address) == 0) {
            add_search(std::move(dependency));
        } else {
            dependency.again = true;
            dependency.address = address;
            waiting.again.push_back(std::move(dependency));
        }
    }
    if (waiting_files_.size() < limits_.waiting) {
        waiting_files_.emplace(search.rank, std::move(waiting));
    }
}

void Plan::uncount(const std::string& address) {
    const auto found = std::find_if(counted_.begin(), counted_.end(),
                                    [&](const auto& entry) { return entry.second == address; });
    if (found != counted_.end()) {
        counted_.erase(found);
    }
}

void Plan::take_query(const std::string& address) {
    // `asked_` is left alone: the answer is taken but not yet used, so a repeated search of the
    // address must stay blocked until `query_used`.
    uncount(address);
}

std::optional<Search> Plan::take_waiting(const std::string& address) {
    const auto found =
        std::find_if(waiting_searches_.begin(), waiting_searches_.end(),
                     [&](const auto& entry) { return entry.second.address == address; });
    if (found == waiting_searches_.end()) {
        return std::nullopt;
    }
    Search search = std::move(found->second);
    waiting_searches_.erase(found);
    return search;
}

void Plan::query_used(const std::string& address) {
    asked_.erase(address);
    const auto found = blocked_.find(address);
    if (found == blocked_.end()) {
        return;
    }
    // One search is released per used answer, oldest first. With two blocked, the second waits for
    // the next call. The bound needs no check, as the search was already counted in
    // `blocked_count_`.
    Search search = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty()) {
        blocked_.erase(found);
    }
    --blocked_count_;
    waiting_searches_.emplace(search.rank, std::move(search));
}

void Plan::file_ended(const std::string& key, bool whole) {
    std::vector<Search> again;
    // The entry itself stays in `begun_`, so a received file keeps its place until it is taken,
    // passed or stopped. The searches are moved out before `whole` is looked at, so those of a
    // failed file are discarded.
    if (const auto begun = begun_.find(key); begun != begun_.end()) {
        again = std::move(begun->second.again);
        begun->second.again.clear();
    } else if (const auto taken = taken_again_.find(key); taken != taken_again_.end()) {
        again = std::move(taken->second);
        taken_again_.erase(taken);
    }
    if (!whole) {
        return;
    }
    for (auto& search : again) {
        add_search(std::move(search));
    }
}

void Plan::take_file(const std::string& key) {
    // Recorded even when the file was never begun, so that `starts` skips a copy still waiting.
    // Searches tied to a transfer in progress move to `taken_again_`, where `file_ended` finds
    // them.
    taken_.insert(key);
    if (const auto begun = begun_.find(key); begun != begun_.end()) {
        if (!begun->second.again.empty()) {
            taken_again_[key] = std::move(begun->second.again);
        }
        begun_.erase(begun);
    }
}

std::vector<std::string> Plan::stop_files() {
    files_stopped_ = true;
    std::vector<std::string> dropped;
    for (const auto& [key, begun] : begun_) {
        dropped.push_back(key);
    }
    begun_.clear();
    waiting_files_.clear();
    return dropped;
}

Plan::Starts Plan::starts(const std::function<bool()>& room_for_answer) {
    Starts starts;
    // The bound is tested before `room_for_answer`, which is asked again for each waiting search.
    // Passed and blocked searches leave the queue without using up a place.
    for (auto entry = waiting_searches_.begin(); entry != waiting_searches_.end() &&
                                                 counted_.size() < limits_.queries_ahead &&
                                                 room_for_answer();) {
        Search search = std::move(entry->second);
        entry = waiting_searches_.erase(entry);
        if (search.rank < reached_) {
            continue;
        }
        if (asked_.count(search.address) != 0) {
            blocked_[search.address].push_back(std::move(search));
            ++blocked_count_;
            continue;
        }
        asked_.insert(search.address);
        counted_.emplace(search.rank, search.address);
        starts.queries.push_back(std::move(search));
    }
    while (!files_stopped_ && !waiting_files_.empty() && begun_.size() < limits_.files_ahead) {
        const std::uint64_t rank = waiting_files_.begin()->first;
        WaitingFile waiting = std::move(waiting_files_.begin()->second);
        waiting_files_.erase(waiting_files_.begin());
        std::string key = key_of(waiting.file);
        if (rank < reached_ || taken_.count(key) != 0) {
            continue;
        }
        if (const auto found = begun_.find(key); found != begun_.end()) {
            // Two names can expect one file: begun for rank 1 and met again for rank 3, it takes
            // rank 3 and survives `next_name` until rank 4 is reached.
            found->second.rank = std::max(found->second.rank, rank);
            continue;
        }
        // The key is copied into the map here, before the next statement moves it away.
        begun_[key] = Begun{rank, std::move(waiting.again)};
        starts.files.push_back(
            {.key = std::move(key), .file = std::move(waiting.file), .rank = rank});
    }
    return starts;
}

}  // namespace morvane::ahead
