// Inside the download client: what its steps share (see download.hpp). The transfer (HEAD plan,
// GET with checks) is in download_transfer.cpp, the rules for a file already in the folder in
// download_existing.cpp. Not for use outside the download client.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/download/download.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/hashing.hpp"
#include "platform/http/http.hpp"
#include "platform/http/uri.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace morvane::platform::download {

namespace fs = std::filesystem;

constexpr size_t kBlockSize = 32 * 1024;

// One download as it was asked for: where from, into which folder, what the file should be.
// The same for all its steps.
struct Order {
    const Transport* via;  // null where nothing is sent
    const fs::path& folder;
    std::string url;  // the address as asked for, normalised; texts name it
    const Expected& expected;
    const std::vector<std::string>& replaceable;
    // A file of the name that only the GET answer gives is weighed later, by whoever places the
    // body (work ahead of the folder's own turn): the whole body is received meanwhile.
    bool weigh_later = false;

    fs::path path_of(const std::string& name) const { return folder / files::utf8_path(name); }
    // The start of a text about the file's content: "<name> from <address>: ".
    std::string about(const std::string& name) const {
        return name + " from " + uri::redact(url) + ": ";
    }
};

// What is known about the file before a GET.
struct Plan {
    std::string address;                     // where the GET goes
    std::optional<std::string> name;         // known from the HEAD answer (or an earlier GET)
    std::optional<std::uint64_t> announced;  // the length the HEAD answer announced
    bool ranges = false;                     // the HEAD answer offered byte ranges
    std::optional<std::uint64_t> resume;     // ask for the bytes from here on (Range)
};

// The checksum a file is checked against: SHA-512 when it is known, else SHA-1, else none.
std::optional<hashing::Algorithm> checksum_of(const Expected& expected);

// The temporary file a body is written to, in blocks of 32 KiB, hashed as its bytes come for
// the checksum it is expected to have. Created in the destination folder on first use; removed
// when it goes unless it was moved into place.
class PartFile {
  public:
    PartFile(const fs::path& folder, const Expected& expected)
        : folder_(folder), checksum_(checksum_of(expected)) {}

    const fs::path& path() const { return temp_.path(); }
    // The bytes written since it was started afresh.
    std::uint64_t size() const { return size_; }
    // The digest of those bytes (the checksum's; empty without one). Once only.
    std::string digest() { return hasher_ ? hasher_->hex_digest() : std::string(); }

    // Starts the file afresh, empty.
    Result<void> open_empty(const std::string& name) {
        buffer_.clear();
        buffer_.reserve(kBlockSize);
        size_ = 0;
        hasher_.reset();
        if (checksum_) {
            hasher_ = std::make_unique<hashing::Hasher>(*checksum_);
        }
        if (temp_.file().is_open()) {
            return temp_.file().truncate();
        }
        auto created = temp_files::TempFile::create(folder_, name);
        if (!created) {
            return created.error();
        }
        temp_ = std::move(*created);
        return {};
    }

    // Starts the file afresh with the first `size` bytes of `source`.
    Result<void> open_copy(const std::string& name, const fs::path& source, std::uint64_t size) {
        if (auto opened = open_empty(name); !opened) {
            return opened;
        }
        auto in = files::File::open_read(source);
        if (!in) {
            return in.error();
        }
        std::string block(kBlockSize, '\0');
        while (size > 0) {
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(size, kBlockSize));
            auto got = in->read(block.data(), want);
            if (!got) {
                return got.error();
            }
            if (*got == 0) {
                return make_error("read " + files::utf8_name(source) + ": the file got shorter");
            }
            const std::string_view bytes(block.data(), *got);
            if (auto written = temp_.file().write(bytes); !written) {
                return written;
            }
            count(bytes);
            size -= *got;
        }
        return {};
    }

    Result<void> write(std::string_view bytes) {
        count(bytes);
        while (!bytes.empty()) {
            const size_t take = std::min(bytes.size(), kBlockSize - buffer_.size());
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer_.size() == kBlockSize) {
                if (auto flushed = flush(); !flushed) {
                    return flushed;
                }
            }
        }
        return {};
    }

    // Writes out what is buffered.
    Result<void> flush() {
        auto written = temp_.file().write(buffer_);
        buffer_.clear();
        return written;
    }

    // Moves the file over `destination`.
    Result<void> commit(const fs::path& destination) { return temp_.commit(destination); }

  private:
    void count(std::string_view bytes) {
        size_ += bytes.size();
        if (hasher_) {
            hasher_->update(bytes);
        }
    }

    const fs::path& folder_;
    std::optional<hashing::Algorithm> checksum_;
    temp_files::TempFile temp_;
    std::string buffer_;
    std::uint64_t size_ = 0;
    std::unique_ptr<hashing::Hasher> hasher_;
};

// The transfer (download_transfer.cpp).

// The steps that send are tasks on the engine's thread of the order's client (the order, and what
// they are given by reference, outlive them); the sinks write and hash there as bodies arrive.

// Step 1: HEAD. When it answers 200, the GET goes where it ended, and the name, the length and
// whether ranges are offered come from it; otherwise all of that waits for the GET answer. Fails
// when the answer names no file, or when the HEAD was refused (ErrorKind::refused).
Task<Result<Plan>> plan_from_head(const Order& order);

// What the GET attempts brought: a checked body in the temporary file, or an existing file of
// the name found complete (nothing to install).
struct Received {
    std::string name;
    bool existing_complete = false;
    std::optional<std::string> last_modified;
    // The name came from the GET answer, not from HEAD; and the length that answer announced.
    bool named_by_get = false;
    std::optional<std::uint64_t> announced;
};

// Step 3: GET until a body has passed its checks. A refused range (416) is asked for whole,
// unless it shows the file complete; a body that is short or fails its checksum is fetched once
// more from the start. A body longer than expected is not fetched again.
Task<Result<Received>> receive(const Order& order, Plan plan, PartFile& part);

// Step 5: sets the received file's times from Last-Modified and moves it into place.
Result<void> install(const Order& order, PartFile& part, const std::string& name,
                     const std::optional<std::string>& last_modified);

// Steps 3 to 5, on the calling thread.
Result<std::string> fetch(const Order& order, Plan plan);

// The rules for a file already in the folder (download_existing.cpp).

// A file checked against what it is expected to be: it matches, or `mismatch` says how it
// differs ("<name> from <address>: expected sha1 <want>, got <have>").
struct Checked {
    std::string mismatch;
    bool matches() const { return mismatch.empty(); }
};

// Checks a file in the folder; the error is a failure to examine it.
Result<Checked> check(const Order& order, const fs::path& file, const std::string& name);
// Checks a file of `size` bytes whose digest, for the checksum it is expected to have, is what
// `digest` gives (asked only when the size is right).
Result<Checked> check(const Order& order, const std::string& name, std::uint64_t size,
                      const std::function<Result<std::string>()>& digest);

// Size of an existing regular file, nullopt when there is none (or it is no regular file).
std::optional<std::uint64_t> existing_size(const fs::path& path);

// The size of the regular file the folder holds under exactly this name, if any and if it is not
// one file with a replaceable one (see files::same_file). A file the name opens only because the
// file system folds letter case (an entry spelled otherwise) counts as none: it is never taken as
// part of this file.
std::optional<std::uint64_t> standing_size(const Order& order, const std::string& name);

// A file of the chosen name that is already in the folder.
enum class Existing {
    absent,    // none, or one to be replaced as a whole: fetch the whole file
    complete,  // of the announced length and what it is expected to be: nothing to transfer
    too_long,  // longer than announced
    partial,   // shorter than announced, or no length was announced: may be completed
};

struct ExistingFile {
    Existing state = Existing::absent;
    std::uint64_t size = 0;
};

// Weighs the file standing under the chosen name (standing_size) against the announced length
// and what it is expected to be. One of the announced length that is not what it is expected to
// be counts as absent.
Result<ExistingFile> weigh_existing(const Order& order, const std::string& name,
                                    std::optional<std::uint64_t> announced);

enum class Next { fetch, done };

// Step 2, when HEAD named the file: a file of that name in the folder may already be complete
// (done), be refused, or be completed by a ranged GET.
Result<Next> weigh_named_existing(const Order& order, Plan& plan);

// A ranged GET answered 416: the existing file is complete when the answer gives its size as
// the whole length ("bytes */<size>") and it is what it is expected to be.
Result<bool> complete_after_416(const Order& order, const Plan& plan, const http::Response& answer);

}  // namespace morvane::platform::download
