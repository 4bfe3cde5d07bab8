// The file-download client: fetches an address into a folder, naming the file from the answer.
//
// It sends through the client and with the retry policy it is given (the caller's download
// client, whose connections stay alive across files). For each file it first sends HEAD; when that
// answers 200, the address it finally reached and its name, length and Accept-Ranges are used,
// otherwise those of the GET answer. Then it sends GET (with Range "bytes=N-" when completing a
// file).
//
// The name comes from the Content-Disposition "filename" parameter, else from the final
// address's percent-decoded path, reduced by `safe_file_name` ("no filename could be determined"
// when nothing is left). The body is written to a temporary file inside the folder (see
// temp_files.hpp: created exclusively, locked while written, removed on an interrupt) in blocks
// of 32 KiB, checked against the expected size and checksum when given, and only then moved into
// place under its name. A failed transfer leaves no file behind and never touches an existing
// file of that name. Last-Modified (IMF-fixdate) sets the file's access and modification times.
// When the session's first download to a folder starts, temporary files there that no running
// download holds go.
//
// A file that stands in the folder under exactly the chosen name, unless it is one file with a
// replaceable one (then it counts as absent; so does a file that the name opens only because
// the file system folds letter case, which is never taken as part of the new one):
//  - the announced length equals its size: complete (nothing is transferred) when it matches the
//    expected size and checksum, else fetched whole;
//  - the announced length is smaller: "bad content length";
//  - otherwise, or with no length announced: completed by a ranged GET when the server announced
//    "Accept-Ranges: bytes" and answers 206, else rewritten from the start. A ranged GET answered
//    416 with "Content-Range: bytes */<its size>" shows the file complete (checked as above);
//    any other 416 has the file fetched whole.
//
// The body may not exceed the expected size (or, with none, the announced length): the
// transfer stops as soon as it does and fails ("<name> from <address>: expected size 10, got
// more than 10 bytes"). An announced length (for a 206 answer, with the part already there) that
// differs from the expected size fails before the body ("... expected size 10, server announced
// 12"). A body that came out short or fails its checksum is fetched once more from the start.
//
// While bodies are received and standard error takes a status line (see console.hpp), the
// progress of all transfers of the run is shown there ("3/12 files  1.5 MiB/3.0 MiB  2.0 MiB/s":
// files received of those begun, bytes, the rate), redrawn at most 10 times a second and erased
// when no transfer is left.
//
// Failures: "server returned <code> <reason>" for a GET answer outside 200..299 (416 to a ranged
// GET aside), "error creating destination directory: <reason>", "error checking destination
// directory: <reason>", network and file errors naming the operation and the address (passwords
// as "***") or path, and a size or checksum mismatch naming the file, the address and both values.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace morvane::platform::download {

// What the file is known to be; empty members are unknown and not checked.
struct Expected {
    std::optional<std::uint64_t> size;
    std::string sha512;  // lower-case hex
    std::string sha1;    // lower-case hex; checked only when sha512 is unknown
};

// What the downloads of one run share, on every thread: the progress line of their transfers,
// and the folders whose abandoned temporary files have been cleared (the first download to a
// folder clears them). The caller makes one for the run.
class Session {
  public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    struct State;  // inside the download client
    State& state() const { return *state_; }

  private:
    std::unique_ptr<State> state_;
};

// The client and the retry policy a download sends through, and the run's session it counts in.
// When `cancel` is set and becomes true, a transfer stops as soon as it can and the download
// fails ("... cancelled").
struct Transport {
    http::Client& client;
    const RetryPolicy& retry;
    Session& session;
    const std::atomic<bool>* cancel = nullptr;
    // When set: made true once a body starts going to a temporary file (room on the disk taken).
    std::atomic<bool>* writing = nullptr;
};

// Downloads `address` into `folder` (created with its parents when missing). On success the
// value is the name the file was saved under. A file in the folder whose name is among
// `replaceable` (an older version's file, about to be removed), or that is one file with such a
// file to the file system, counts as absent: it is never taken as complete or completed, only
// replaced as a whole.
Result<std::string> download(const Transport& via, const std::filesystem::path& folder,
                             const std::string& address, const Expected& expected = {},
                             const std::vector<std::string>& replaceable = {});

// A download done ahead of time, to be placed in its turn by `place`. It keeps what the
// server answered: the HEAD answer, and then a body received into a temporary file in the folder
// and checked against what is expected, or the failure the answers ended in. The folder's own
// files are not touched; the temporary file goes with the object (or with `discard`).
class Prefetched {
  public:
    Prefetched();
    ~Prefetched();
    Prefetched(Prefetched&&) noexcept;
    Prefetched& operator=(Prefetched&&) noexcept;

    // Whether it came to an end: a body passed its checks, or the answers ended in a failure.
    bool received() const;
    // Whether a body waits in its temporary file.
    bool has_body() const;
    // Whether a write failed because the disk was full.
    bool out_of_room() const;
    // Removes the temporary file now.
    void discard();

    struct State;
    std::unique_ptr<State> state;
};

// Downloads ahead of time: creates the folder when missing, sends HEAD and, unless HEAD named
// a file that the folder already holds, GET into a temporary file, checked as `download` checks
// it. A file of the name that only the GET answer gives is weighed when the body is placed.
// Only a stop (`cancel`) or a full disk leaves a request to be asked again in its turn.
// `prefetch_task` does it as a task on the engine's thread of the client (`via` and what it names
// outlive the task), its files written and hashed there; `prefetch` on the calling thread,
// waiting for its end.
Prefetched prefetch(const Transport& via, const std::filesystem::path& folder,
                    const std::string& address, const Expected& expected = {});
Task<Prefetched> prefetch_task(const Transport& via, std::filesystem::path folder,
                               std::string address, Expected expected = {});

// Finishes a download begun by `prefetch` against the folder as it is now, with the outcome
// `download` would have had from here: the failure the answers ended in; or the body moved into
// place when the folder holds no file of its name (or one among `replaceable`, or, for a name the
// GET answer gave, after the rules for a file already there); else the existing-file rules going
// on from the HEAD answer; else the whole download afresh. The temporary file goes in any case.
Result<std::string> finish(const Transport& via, Prefetched prefetched,
                           const std::vector<std::string>& replaceable = {});

// The progress line of a transfer: "<name>  <received>[/<total>]  <rate>/s" with sizes in B,
// KiB, MiB, GiB (one decimal from KiB on, e.g. "mod.jar  1.5 MiB/3.0 MiB  512.0 KiB/s").
std::string progress_line(std::string_view name, std::uint64_t received,
                          std::optional<std::uint64_t> total, double bytes_per_second);

}  // namespace morvane::platform::download
