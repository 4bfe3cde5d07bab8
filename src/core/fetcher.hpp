// How the installation gets what it asks the servers for: a catalogue query's answer and a
// version's file. The run driver chooses one way for the whole run; the installation and the
// search ask through it and never know which it is.
#pragma once

#include <string>
#include <vector>

#include "core/records.hpp"
#include "core/run_state.hpp"
#include "core/web_stuff.hpp"
#include "platform/download/download.hpp"
#include "platform/result.hpp"

namespace morvane {

class Fetcher {
  public:
    virtual ~Fetcher() = default;

    // A list pass is about to install `names` (in this order) with its loader and game version.
    virtual void foresee(const std::vector<std::string>& names, const std::string& loader,
                         const std::string& version) = 0;
    // The installation comes to the next listed name (in the order `foresee` was given them).
    virtual void next_name() = 0;
    // The outcome of the catalogue query of `address`, on the installing thread's turn.
    virtual Fetched<std::vector<ModData>> query(const std::string& address) = 0;
    // Downloads a version's file into the mods folder, as `platform::download::download` does
    // from here; files in the folder named in `replaceable` count as absent.
    virtual platform::Result<std::string> download(const FileData& file,
                                                   const std::vector<std::string>& replaceable) = 0;
};

// Downloads a version's file into the mods folder now, through `via`, on the calling thread.
platform::Result<std::string> download_now(const platform::download::Transport& via,
                                           const FileData& file,
                                           const std::vector<std::string>& replaceable);

// Fetches everything when it is asked for, on the calling thread, one request at a time.
class FetchNow final : public Fetcher {
  public:
    // Fetches for the run of `state`, which outlives it.
    explicit FetchNow(RunState& state) : state_(state) {}

    void foresee(const std::vector<std::string>&, const std::string&, const std::string&) override {
    }
    void next_name() override {}
    Fetched<std::vector<ModData>> query(const std::string& address) override;
    platform::Result<std::string> download(const FileData& file,
                                           const std::vector<std::string>& replaceable) override;

  private:
    RunState& state_;
};

}  // namespace morvane
