#include "platform/download/download.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/download/download_progress.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/file_times.hpp"
#include "platform/files/files.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/hashing.hpp"
#include "platform/http/http.hpp"
#include "platform/http/http_text.hpp"
#include "platform/http/media_type.hpp"
#include "platform/http/retry.hpp"
#include "platform/http/uri.hpp"

namespace morvane::platform::download {
namespace {

namespace fs = std::filesystem;

constexpr size_t kBlockSize = 32 * 1024;

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The name a download is saved under, from an answer: the Content-Disposition file name, else
// the final address's decoded path.
std::optional<std::string> name_from(const http::Response& answer) {
    if (auto disposition = answer.header("Content-Disposition")) {
        if (auto media = parse_media_type(*disposition)) {
            auto found = media->params.find("filename");
            if (found != media->params.end() && !found->second.empty()) {
                return safe_file_name(found->second);
            }
        }
    }
    auto parsed = uri::parse(answer.final_url);
    if (!parsed) {
        return std::nullopt;
    }
    return safe_file_name(uri::percent_decode(parsed->path));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The first byte position of a Content-Range "bytes first-last/length" value.
std::optional<std::uint64_t> range_start(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    const size_t dash = value.find('-');
    return dash == std::string_view::npos ? std::nullopt : parse_count(value.substr(0, dash));
}

// The whole length a 416 answer's Content-Range "bytes */length" gives.
std::optional<std::uint64_t> unsatisfied_range_length(std::string_view value) {
    constexpr std::string_view unit = "bytes */";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    return parse_count(value.substr(unit.size()));
}

// Size of an existing regular file, nullopt when there is none (or it is no regular file).
std::optional<std::uint64_t> existing_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    return ec ? std::nullopt : std::optional<std::uint64_t>(size);
}

// What one download works with, the same for all its steps.
struct Job {
    const Transport* via;  // null where nothing is sent
    const fs::path& folder;
    std::string url;  // the address as asked for, normalised; texts name it
    const Expected& expected;
    const std::vector<std::string>& replaceable;

    fs::path path_of(const std::string& name) const { return folder / files::utf8_path(name); }
    bool may_replace(const std::string& name) const {
        return std::find(replaceable.begin(), replaceable.end(), name) != replaceable.end();
    }
    // The start of a text about the file's content: "<name> from <address>: ".
    std::string about(const std::string& name) const {
        return name + " from " + uri::redact(url) + ": ";
    }
};

// How a file differs from what it is expected to be, if it does, as the value ("<name> from
// <address>: expected sha1 <want>, got <have>"); the error is a failure to examine the file.
Result<std::optional<std::string>> mismatch(const Job& job, const fs::path& file,
                                            const std::string& name) {
    using Mismatch = std::optional<std::string>;
    const Expected& expected = job.expected;
    const std::string expected_text = job.about(name) + "expected ";
    if (expected.size) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) {
            return make_error("stat " + files::utf8_name(file) + ": " + ec.message());
        }
        if (size != *expected.size) {
            return Mismatch(expected_text + "size " + std::to_string(*expected.size) + ", got " +
                            std::to_string(size));
        }
    }
    const bool sha512 = !expected.sha512.empty();
    if (sha512 || !expected.sha1.empty()) {
        const auto algorithm = sha512 ? hashing::Algorithm::sha512 : hashing::Algorithm::sha1;
        const std::string& want = sha512 ? expected.sha512 : expected.sha1;
        auto got = hashing::hash_file(algorithm, file);
        if (!got) {
            return std::move(got.error());
        }
        if (*got != want) {
            return Mismatch(expected_text + (sha512 ? "sha512 " : "sha1 ") + want + ", got " +
                            *got);
        }
    }
    return Mismatch();
}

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

// Weighs a file of the chosen name against the announced length and what it is expected to be.
// One whose name may be replaced counts as absent, and so does one of the announced length that
// is not what it is expected to be.
Result<ExistingFile> weigh_existing(const Job& job, const std::string& name,
                                    std::optional<std::uint64_t> announced) {
    const auto size = job.may_replace(name) ? std::nullopt : existing_size(job.path_of(name));
    if (!size) {
        return ExistingFile{};
    }
    const std::uint64_t have = size.value_or(0);
    if (!announced || *announced > have) {
        return ExistingFile{Existing::partial, have};
    }
    if (*announced < have) {
        return ExistingFile{Existing::too_long, have};
    }
    auto differs = mismatch(job, job.path_of(name), name);
    if (!differs) {
        return std::move(differs.error());
    }
    return *differs ? ExistingFile{} : ExistingFile{Existing::complete, have};
}

// The temporary file a body is written to, in blocks of 32 KiB. Created in the destination
// folder on first use; removed when it goes unless it was moved into place.
class PartFile {
  public:
    explicit PartFile(const fs::path& folder) : folder_(folder) {}

    const fs::path& path() const { return temp_.path(); }

    // Starts the file afresh, empty.
    std::optional<Error> open_empty(const std::string& name) {
        buffer_.clear();
        buffer_.reserve(kBlockSize);
        if (temp_.file().is_open()) {
            return temp_.file().truncate();
        }
        auto created = temp_files::TempFile::create(folder_, name);
        if (!created) {
            return created.error();
        }
        temp_ = std::move(*created);
        return std::nullopt;
    }

    // Starts the file afresh with the first `size` bytes of `source`.
    std::optional<Error> open_copy(const std::string& name, const fs::path& source,
                                   std::uint64_t size) {
        if (auto error = open_empty(name)) {
            return error;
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
            if (auto error = temp_.file().write(std::string_view(block.data(), *got))) {
                return error;
            }
            size -= *got;
        }
        return std::nullopt;
    }

    std::optional<Error> write(std::string_view bytes) {
        while (!bytes.empty()) {
            const size_t take = std::min(bytes.size(), kBlockSize - buffer_.size());
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer_.size() == kBlockSize) {
                if (auto error = flush()) {
                    return error;
                }
            }
        }
        return std::nullopt;
    }

    // Writes out what is buffered.
    std::optional<Error> flush() {
        auto error = temp_.file().write(buffer_);
        buffer_.clear();
        return error;
    }

    // Moves the file over `destination`.
    std::optional<Error> commit(const fs::path& destination) { return temp_.commit(destination); }

  private:
    const fs::path& folder_;
    temp_files::TempFile temp_;
    std::string buffer_;
};

// What is known about the file before a GET.
struct Plan {
    std::string address;                     // where the GET goes
    std::optional<std::string> name;         // known from the HEAD answer (or an earlier GET)
    std::optional<std::uint64_t> announced;  // the length the HEAD answer announced
    bool ranges = false;                     // the HEAD answer offered byte ranges
    std::optional<std::uint64_t> resume;     // ask for the bytes from here on (Range)
};

// How a GET answer ended, as the sink saw it.
enum class Outcome {
    none,              // no final answer reached the sink
    refused,           // a status outside 200..299: the body was dropped
    received,          // the body is in the temporary file
    already_complete,  // the existing file is complete: the transfer was stopped
    too_long,          // more bytes came than expected: the transfer was stopped
    failed,            // the sink's own failure (see `error()`): the transfer was stopped
};

// Receives a GET answer: a 2xx body goes to the temporary file, any other body is dropped.
class GetSink : public http::BodySink {
  public:
    GetSink(const Job& job, const Plan& plan, PartFile& part, ProgressShare& progress)
        : job_(job), plan_(plan), part_(part), progress_(progress), name_(plan.name) {}

    std::optional<Error> begin(const http::Response& head) override {
        // Called again for each try of the request.
        status_ = head.status;
        last_modified_ = head.header("Last-Modified");
        outcome_ = Outcome::refused;
        error_.reset();
        if (!is_success(status_)) {
            return std::nullopt;
        }
        if (!name_) {
            name_ = name_from(head);
            if (!name_) {
                return fail(make_error("no filename could be determined"));
            }
        }
        const auto announced = head.content_length();
        if (!plan_.name) {
            // Named by this answer: the existing-file rules apply now.
            auto existing = weigh_existing(job_, *name_, announced);
            if (!existing) {
                return fail(std::move(existing.error()));
            }
            if (existing->state == Existing::complete) {
                outcome_ = Outcome::already_complete;
                return stop();
            }
            if (existing->state == Existing::too_long) {
                return fail(make_error("bad content length"));
            }
        }
        base_ = 0;
        if (status_ == 206 && plan_.resume) {
            auto range = head.header("Content-Range");
            if (range && range_start(*range) != plan_.resume) {
                return fail(make_error("GET " + uri::redact(plan_.address) +
                                       ": unexpected Content-Range \"" + *range + "\""));
            }
            base_ = *plan_.resume;
        }
        total_ = announced ? std::optional<std::uint64_t>(base_ + *announced) : std::nullopt;
        const auto& expected_size = job_.expected.size;
        if (expected_size && total_ && *total_ != *expected_size) {
            return fail(make_error(job_.about(*name_) + "expected size " +
                                   std::to_string(*expected_size) + ", server announced " +
                                   std::to_string(*total_)));
        }
        if (auto error = base_ > 0 ? part_.open_copy(*name_, job_.path_of(*name_), base_)
                                   : part_.open_empty(*name_)) {
            return fail(std::move(*error));
        }
        outcome_ = Outcome::received;
        received_ = 0;
        progress_.begin(total_);
        return std::nullopt;
    }

    std::optional<Error> write(std::string_view bytes) override {
        if (outcome_ != Outcome::received) {
            return std::nullopt;
        }
        if (job_.via->cancel != nullptr && job_.via->cancel->load()) {
            return fail(make_error("GET " + uri::redact(plan_.address) + ": cancelled"));
        }
        // Never more than the catalogue says the file has, or else than the answer announced.
        const auto& limit = job_.expected.size ? job_.expected.size : total_;
        if (limit && base_ + received_ + bytes.size() > *limit) {
            outcome_ = Outcome::too_long;
            error_ = make_error(
                job_.about(*name_) + (job_.expected.size ? "expected size " : "announced length ") +
                std::to_string(*limit) + ", got more than " + std::to_string(*limit) + " bytes");
            return stop();
        }
        if (auto error = part_.write(bytes)) {
            return fail(std::move(*error));
        }
        received_ += bytes.size();
        progress_.received(bytes.size());
        return std::nullopt;
    }

    Outcome outcome() const { return outcome_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& last_modified() const { return last_modified_; }
    // Why the sink stopped the transfer, for the outcomes too_long and failed.
    const std::optional<Error>& error() const { return error_; }

  private:
    Error fail(Error error) {
        outcome_ = Outcome::failed;
        error_ = error;
        return error;
    }

    // The transfer is stopped by an error; the outcome says why, the error's text is never shown.
    static Error stop() { return make_error("transfer stopped by the download client"); }

    const Job& job_;
    const Plan& plan_;
    PartFile& part_;
    ProgressShare& progress_;
    std::optional<std::string> name_;
    long status_ = 0;
    Outcome outcome_ = Outcome::none;
    std::optional<std::string> last_modified_;
    std::optional<Error> error_;
    std::uint64_t base_ = 0;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> total_;
};

std::optional<Error> prepare_folder(const fs::path& folder) {
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    if (status.type() == fs::file_type::not_found) {
        ec.clear();
        fs::create_directories(folder, ec);
        if (ec) {
            return make_error("error creating destination directory: " + ec.message());
        }
        return std::nullopt;
    }
    if (ec) {
        return make_error("error checking destination directory: " + ec.message());
    }
    if (status.type() != fs::file_type::directory) {
        return make_error("error checking destination directory: " +
                          std::make_error_code(std::errc::not_a_directory).message());
    }
    return std::nullopt;
}

// Step 1: HEAD. When it answers 200, the GET goes where it ended, and the name, the length and
// whether ranges are offered come from it; otherwise all of that waits for the GET answer.
Result<Plan> plan_from_head(const Job& job) {
    Plan plan;
    plan.address = job.url;
    http::Request head;
    head.method = http::Method::head;
    head.url = job.url;
    head.accept_compressed = false;
    head.cancel = job.via->cancel;
    auto answer = send_with_retries(job.via->client, head, job.via->retry);
    if (!answer || answer->status != 200) {
        return plan;
    }
    plan.address = answer->final_url;
    plan.name = name_from(*answer);
    if (!plan.name) {
        return make_error("no filename could be determined");
    }
    plan.announced = answer->content_length();
    plan.ranges = answer->header("Accept-Ranges") == "bytes";
    return plan;
}

enum class Next { fetch, done };

// Step 2, when HEAD named the file: a file of that name in the folder may already be complete
// (done), be refused, or be completed by a ranged GET.
Result<Next> weigh_named_existing(const Job& job, Plan& plan) {
    auto existing = weigh_existing(job, *plan.name, plan.announced);
    if (!existing) {
        return std::move(existing.error());
    }
    switch (existing->state) {
        case Existing::complete:
            return Next::done;
        case Existing::too_long:
            return make_error("bad content length");
        case Existing::partial:
            if (plan.ranges) {
                plan.resume = existing->size;
            }
            break;
        case Existing::absent:
            break;
    }
    return Next::fetch;
}

Result<http::Response> send_get(const Job& job, const Plan& plan, GetSink& sink) {
    http::Request get;
    get.url = plan.address;
    get.accept_compressed = false;
    get.cancel = job.via->cancel;
    if (plan.resume) {
        get.headers.push_back({"Range", "bytes=" + std::to_string(*plan.resume) + "-"});
    }
    return send_with_retries(job.via->client, get, job.via->retry, &sink);
}

// A ranged GET answered 416: the existing file is complete when the answer gives its size as
// the whole length ("bytes */<size>") and it is what it is expected to be.
Result<bool> complete_after_416(const Job& job, const Plan& plan, const http::Response& answer) {
    const auto range = answer.header("Content-Range");
    if (!range || unsatisfied_range_length(*range) != plan.resume) {
        return false;
    }
    auto differs = mismatch(job, job.path_of(*plan.name), *plan.name);
    if (!differs) {
        return std::move(differs.error());
    }
    return !*differs;
}

// Step 4, for a received body: checks it against what the file is expected to be. The value is
// the mismatch when it does not pass.
Result<std::optional<std::string>> check_received(const Job& job, PartFile& part,
                                                  const std::string& name) {
    if (auto error = part.flush()) {
        return std::move(*error);
    }
    return mismatch(job, part.path(), name);
}

// Step 5: sets the received file's times from Last-Modified and moves it into place.
std::optional<Error> install(const Job& job, PartFile& part, const std::string& name,
                             const std::optional<std::string>& last_modified) {
    if (last_modified) {
        if (auto moment = http::parse_http_date(*last_modified)) {
            if (auto error = files::set_file_times(part.path(), *moment)) {
                return error;
            }
        }
    }
    return part.commit(job.path_of(name));
}

// What the GET attempts brought: a checked body in the temporary file, or an existing file of
// the name found complete (nothing to install).
struct Received {
    std::string name;
    bool existing_complete = false;
    std::optional<std::string> last_modified;
};

// Step 3: GET until a body has passed its checks. A refused range (416) is asked for whole,
// unless it shows the file complete; a body that is short or fails its checksum is fetched once
// more from the start. A body longer than expected is not fetched again.
Result<Received> receive(const Job& job, Plan plan, PartFile& part) {
    auto fail = [](Error error) { return Result<Received>(std::move(error)); };
    bool fetched_again = false;
    ProgressShare progress;
    for (;;) {
        GetSink sink(job, plan, part, progress);
        auto answer = send_get(job, plan, sink);
        switch (sink.outcome()) {
            case Outcome::already_complete:
                return Received{*sink.name(), true, std::nullopt};
            case Outcome::too_long:
            case Outcome::failed:
                return fail(*sink.error());
            case Outcome::none:
            case Outcome::refused:
            case Outcome::received:
                break;
        }
        if (!answer) {
            return fail(std::move(answer.error()));
        }
        const long status = answer->status;
        if (status == 416 && plan.resume) {
            auto complete = complete_after_416(job, plan, *answer);
            if (!complete) {
                return fail(std::move(complete.error()));
            }
            if (*complete) {
                return Received{*plan.name, true, std::nullopt};
            }
            plan.resume.reset();
            continue;
        }
        if (!is_success(status)) {
            return fail(make_error("server returned " + std::to_string(status) + " " +
                                   http::reason_phrase(status)));
        }
        if (!sink.name()) {
            return fail(make_error("no filename could be determined"));
        }
        const std::string name = *sink.name();
        auto checked = check_received(job, part, name);
        if (!checked) {
            return fail(std::move(checked.error()));
        }
        if (!*checked) {
            progress.whole();
            return Received{name, false, sink.last_modified()};
        }
        if (fetched_again) {
            return fail(make_error(std::move(**checked)));
        }
        fetched_again = true;
        plan.name = name;
        plan.resume.reset();
    }
}

// Steps 3 to 5.
Result<std::string> fetch(const Job& job, Plan plan) {
    PartFile part(job.folder);
    auto received = receive(job, std::move(plan), part);
    if (!received) {
        return std::move(received.error());
    }
    if (!received->existing_complete) {
        if (auto error = install(job, part, received->name, received->last_modified)) {
            return std::move(*error);
        }
    }
    return std::move(received->name);
}

// Steps 2 to 5, once HEAD has been asked.
Result<std::string> go_on_from_head(const Job& job, Plan plan) {
    if (plan.name) {
        auto next = weigh_named_existing(job, plan);
        if (!next) {
            return std::move(next.error());
        }
        if (*next == Next::done) {
            return *plan.name;
        }
    }
    return fetch(job, std::move(plan));
}

const std::vector<std::string> kNoNames;

// Removes abandoned temporary files the first time a download of this process goes to `folder`;
// later downloads would find only the ones that running downloads hold.
void remove_abandoned_once(const fs::path& folder) {
    static std::mutex mutex;
    static std::set<fs::path> cleaned;
    {
        std::error_code ec;
        const fs::path absolute = fs::absolute(folder, ec);
        std::lock_guard lock(mutex);
        if (!cleaned.insert(ec ? folder : absolute).second) {
            return;
        }
    }
    temp_files::remove_abandoned(folder);
}

}  // namespace

Result<std::string> download(const Transport& via, const fs::path& folder,
                             const std::string& address, const Expected& expected,
                             const std::vector<std::string>& replaceable) {
    const Job job{&via, folder, uri::normalize(address).value_or(address), expected, replaceable};
    if (auto error = prepare_folder(folder)) {
        return std::move(*error);
    }
    remove_abandoned_once(folder);
    auto plan = plan_from_head(job);
    if (!plan) {
        return std::move(plan.error());
    }
    return go_on_from_head(job, std::move(*plan));
}

struct Prefetched::State {
    fs::path folder;
    std::string url;  // normalised
    Expected expected;
    bool out_of_room = false;
    std::optional<Plan> plan;  // when HEAD named the file
    std::unique_ptr<PartFile> part;
    std::optional<Received> received;  // a body that passed its checks, in `part`
};

Prefetched::Prefetched() = default;
Prefetched::~Prefetched() = default;
Prefetched::Prefetched(Prefetched&&) noexcept = default;
Prefetched& Prefetched::operator=(Prefetched&&) noexcept = default;

bool Prefetched::received() const {
    return state && state->received;
}

bool Prefetched::out_of_room() const {
    return state && state->out_of_room;
}

void Prefetched::discard() {
    state.reset();
}

Prefetched prefetch(const Transport& via, const fs::path& folder, const std::string& address,
                    const Expected& expected) {
    Prefetched prefetched;
    prefetched.state = std::make_unique<Prefetched::State>();
    Prefetched::State& state = *prefetched.state;
    state.folder = folder;
    state.url = uri::normalize(address).value_or(address);
    state.expected = expected;
    const Job job{&via, state.folder, state.url, state.expected, kNoNames};
    if (prepare_folder(folder)) {
        return prefetched;
    }
    remove_abandoned_once(folder);
    auto plan = plan_from_head(job);
    if (!plan || !plan->name) {
        return prefetched;
    }
    state.plan = std::move(*plan);
    if (existing_size(job.path_of(*state.plan->name))) {
        return prefetched;  // the folder decides, in its turn
    }
    state.part = std::make_unique<PartFile>(state.folder);
    auto received = receive(job, *state.plan, *state.part);
    if (!received || received->existing_complete) {
        // Nothing ahead is told: the download is done afresh in its turn.
        state.out_of_room = !received && received.error().kind == ErrorKind::no_space;
        state.part.reset();
        state.plan.reset();
    } else {
        state.received = std::move(*received);
    }
    return prefetched;
}

std::optional<Result<std::string>> place(Prefetched& prefetched,
                                         const std::vector<std::string>& replaceable) {
    if (!prefetched.received()) {
        return std::nullopt;
    }
    Prefetched::State& state = *prefetched.state;
    const Job job{nullptr, state.folder, state.url, state.expected, replaceable};
    const std::string& name = state.received->name;
    if (existing_size(job.path_of(name)) && !job.may_replace(name)) {
        return std::nullopt;
    }
    Result<std::string> result(name);
    if (auto error = install(job, *state.part, name, state.received->last_modified)) {
        result = std::move(*error);
    }
    prefetched.discard();
    return result;
}

Result<std::string> finish(const Transport& via, Prefetched prefetched,
                           const std::vector<std::string>& replaceable) {
    if (auto placed = place(prefetched, replaceable)) {
        return std::move(*placed);
    }
    if (!prefetched.state) {
        return make_error("no download was begun");
    }
    Prefetched::State& state = *prefetched.state;
    if (!state.plan) {
        return download(via, state.folder, state.url, state.expected, replaceable);
    }
    state.part.reset();
    const Job job{&via, state.folder, state.url, state.expected, replaceable};
    return go_on_from_head(job, std::move(*state.plan));
}

}  // namespace morvane::platform::download
