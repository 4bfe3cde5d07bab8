// Work done ahead of the in-order installation.
//
// While the installation goes through the names of a list in order, the catalogue queries of the
// names still to come, and of the required dependencies of versions already known, are in
// flight, and so are the downloads of the files the run will need, each into its own temporary
// file in the mods folder. Everything the run prints, every look at the mods folder that decides
// something and every move into place still happens in order, on the thread that installs:
// work done ahead only makes answers and received files ready sooner, and what turns out not to
// be needed is dropped. An answer serves one search, as in a run without work ahead: a search
// made again sends its query again.
//
// Guesses about what will be needed are made from the answers and the folder as they are when
// the answers arrive, by the installation's own rules, so they are almost always right; a wrong
// one costs a request the run never uses (an address is asked ahead at most once per run), never
// a different result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/fetcher.hpp"
#include "core/records.hpp"
#include "core/run_state.hpp"
#include "core/web_stuff.hpp"
#include "platform/result.hpp"

namespace morvane {

// Each query and file ahead is a task on the run's engine, with a client of its own; the engine's
// thread only receives (bodies kept in memory, files written and hashed), and the installing
// thread decodes an answer received ahead when it takes the news of its end. A request ahead
// starts only while fewer than platform::kMostInFlight requests are in flight, the installation's
// own counted, which the host limiter never holds back for work ahead: for a moment one more may
// be in flight. A request the installation needs is waited for, raised to go first among those
// waiting for a host (one not yet sent then goes as the installation's own would); one that has
// been answered is used as answered, failures included (the one-step run meets the same answers),
// but for a 429, which stops a request sent ahead: the installation goes on with the rest of its
// tries. Only what working ahead itself caused (no room in memory or on the disk, a stop) is asked
// again.

class Lookahead final : public Fetcher {
  public:
    // Works for the run of `state`, which outlives it.
    explicit Lookahead(RunState& state);
    // Stops the work still in flight (transfers end early, temporary files go), drops what was
    // not taken, and waits for the end of every task ahead.
    ~Lookahead();
    Lookahead(const Lookahead&) = delete;
    Lookahead& operator=(const Lookahead&) = delete;

    // The names a list pass is about to install, with its loader and game version: their
    // queries, and what their answers show the run will need, go ahead.
    void foresee(const std::vector<std::string>& names, const std::string& loader,
                 const std::string& version) override;

    // The installation comes to the next listed name (in the order `foresee` was given them):
    // files received ahead for earlier names that it did not take go.
    void next_name() override;

    // The outcome of the catalogue query of `address`: from work done ahead, or asked now, on
    // this thread.
    Fetched<std::vector<ModData>> query(const std::string& address) override;

    // Downloads a version's file into the mods folder on this thread, as
    // `platform::download::download` would from here, going on from what the servers answered to
    // the download begun ahead, if any.
    platform::Result<std::string> download(const FileData& file,
                                           const std::vector<std::string>& replaceable) override;

  private:
    // The queries and downloads in flight, waiting or remembered.
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvane
