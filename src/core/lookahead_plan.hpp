// The plan of work done ahead: which catalogue queries and files may be asked for ahead of the
// installation, in what order, what waits for what, and what is dropped. It holds no thread and
// sends nothing: work ahead (lookahead.hpp) tells it what the installation and the servers did,
// and starts what it says may start.
//
// Its rules:
//  - Work serves a listed name, by the name's rank (its place in the run); work for an earlier
//    name starts first, and work for a name the installation has passed is not started.
//  - What an answer shows the installation will do next (`next_step`) is followed up once per
//    address: a later search of the same address is a search made again.
//  - An address has at most one answer asked ahead that no search has used: a search made again
//    waits until the installation has used the earlier one, so that the server meets the
//    searches of an address in the order the installation makes them.
//  - A required dependency already followed up for an earlier version is searched again once
//    the file of the version that needs it has been received whole.
//  - At most `queries_ahead` answers and `files_ahead` files are held ahead of the installation,
//    and at most `waiting` searches and files wait for room; what comes beyond is left out.
//  - Files of names the installation has passed are dropped; after a write found the disk full,
//    no file is received ahead any more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/rules.hpp"

namespace morvane::ahead {

// A search the installation is expected to make.
struct Search {
    std::string slug;  // as the installation will pass it
    std::string loader;
    std::string version;
    Asked asked = {};
    // The rank of the listed name it serves.
    std::uint64_t rank = 0;
    // A search of an address whose answer has been followed up already: its own is not.
    bool again = false;
    std::string address = {};  // of its query, once queued
};

// A file to receive ahead, under its `key_of`.
struct FileStart {
    std::string key;
    FileData file;
    std::uint64_t rank = 0;
};

// What a file received ahead stands for: its address with the expected size and checksums. A
// file received ahead is used only for a file of the same key.
std::string key_of(const FileData& file);

// The bounds of what the plan holds.
struct Limits {
    size_t queries_ahead = 64;  // queries asked ahead whose answer the installation has not used
    size_t files_ahead = 16;    // files begun ahead and not taken
    size_t waiting = 4096;      // searches and files waiting for room
};

// The rank of the first listed name; 0 is before every name.
inline constexpr std::uint64_t kFirstName = 1;

class Plan {
  public:
    explicit Plan(Limits limits = {}) : limits_(limits) {}

    // A list pass is about to install `names` in this order, with its loader and game version:
    // their searches are queued, ranked after every name foreseen before.
    void foresee(const std::vector<std::string>& names, const std::string& loader,
                 const std::string& version);

    // The installation comes to the next listed name: work for earlier names gives its place
    // back. Returns the keys of the files begun ahead for them, which go.
    std::vector<std::string> next_name();

    // What the answer to `search` (its versions `versions`) shows the installation will do next,
    // by `next_step`: the fallback search, or the newest version's file and the searches of its
    // required dependencies. Not for a search made again.
    void follow(const Search& search, const NextStep& next, const std::vector<ModData>& versions);

    // Whether the query of `address` was asked ahead and no search has used its answer.
    bool asked(const std::string& address) const { return asked_.count(address) != 0; }
    // The installation takes the answer asked ahead for `address`: it no longer counts among
    // those held ahead.
    void take_query(const std::string& address);
    // The installation asks `address` itself: the search that waited to ask it ahead, if any,
    // comes out of the queue (it is to be followed up with the installation's answer).
    std::optional<Search> take_waiting(const std::string& address);
    // The installation has its answer for `address`: a search made again of it may be asked.
    void query_used(const std::string& address);

    // A file begun ahead has ended, `whole` when it was received whole: the searches made again
    // that waited for it are queued then.
    void file_ended(const std::string& key, bool whole);
    // The installation downloads the file of `key` itself: it is not received ahead again.
    void take_file(const std::string& key);
    // A write ahead found the disk full: nothing more is received ahead. Returns the keys of the
    // files begun ahead, which go.
    std::vector<std::string> stop_files();
    bool files_stopped() const { return files_stopped_; }

    // What may start now, in order: the queries while fewer than `queries_ahead` are held and
    // `room_for_answer` says there is room, then the files while fewer than `files_ahead` are
    // begun. They are taken as started.
    struct Starts {
        std::vector<Search> queries;
        std::vector<FileStart> files;
    };
    Starts starts(const std::function<bool()>& room_for_answer);

  private:
    struct WaitingFile {
        FileData file;
        std::vector<Search> again;
    };
    struct Begun {
        std::uint64_t rank = 0;  // of the latest listed name that expects it
        std::vector<Search> again;
    };

    void add_search(Search search);
    void uncount(const std::string& address);

    Limits limits_;
    std::uint64_t names_foreseen_ = 0;
    std::uint64_t reached_ = 0;  // the rank of the listed name being installed
    // The addresses whose answer has been (or is to be) followed up.
    std::set<std::string> followed_;
    std::multimap<std::uint64_t, Search> waiting_searches_;  // by rank, then as they came
    // Searches made again that wait for the installation to use the answer asked ahead for the
    // same address.
    std::map<std::string, std::deque<Search>> blocked_;
    size_t blocked_count_ = 0;
    // Asked ahead and not used by a search; those not taken nor passed count, by rank.
    std::set<std::string> asked_;
    std::multimap<std::uint64_t, std::string> counted_;
    std::multimap<std::uint64_t, WaitingFile> waiting_files_;  // by rank, then as they came
    std::map<std::string, Begun> begun_;                       // by key, not taken
    // Begun ahead and taken by the installation, not ended: what waits for them.
    std::map<std::string, std::vector<Search>> taken_again_;
    std::set<std::string> taken_;  // keys of the files the installation has downloaded
    bool files_stopped_ = false;
};

}  // namespace morvane::ahead
