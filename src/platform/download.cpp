/*
 * Fetches one file over HTTP into a folder, writing to a temporary file that gets the final name
 * after its checks. A HEAD request, when it succeeds, settles the name, the address and whether a
 * partial file can be continued; otherwise the GET answer settles the name. Plan carries these
 * decisions to GetSink, which opens the PartFile in begin() and fills it in write(). Then the
 * order is finish, check, set the times, commit. A mismatch with the expected size or hash changes
 * the plan for one more try from the start.
 */
#include "platform/download.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>

#include "platform/console.hpp"
#include "platform/file_times.hpp"
#include "platform/files.hpp"
#include "platform/hashing.hpp"
#include "platform/http.hpp"
#include "platform/http_text.hpp"
#include "platform/media_type.hpp"
#include "platform/retry.hpp"
#include "platform/uri.hpp"

namespace morvane::platform::download {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One size serves both the buffer in PartFile and the chunks that open_copy reads.
constexpr size_t kBlockSize = 32 * 1024;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr size_t kProgressNameLength = 40;  // code points of the name on the progress line
// The temporary name is then at most 1 + 100 + 1 + 8 + 5 = 115 bytes, well under the 255 that
// common file systems allow, even when the download's own name is close to that limit.
constexpr size_t kPartStemLength = 100;     // bytes of the name kept in a temporary file's name

std::string path_text(const fs::path& path) {
    return files::utf8_name(path);
}

// The reason for a failed stream operation: errno when it says something, else a generic text.
std::string stream_reason(int code) {
    // A code of 0 means the library left errno alone. Callers clear errno before the stream call,
    // so that an old value is not reported as the cause.
    return code != 0 ? std::generic_category().message(code) : std::string("input/output error");
}

// The length of the longest prefix of `text` of at most `limit` bytes that ends on a UTF-8
// character boundary.
size_t utf8_prefix(std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    // Steps back while the first byte left out is a continuation byte (10xxxxxx). For "a" followed
    // by a two-byte character and a limit of 2, text[2] is a continuation byte and text[1] is not,
    // so the result is 1.
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return end;
}

// The length in bytes of the first `count` UTF-8 code points of `text` (all of it if shorter).
size_t code_point_prefix(std::string_view text, size_t count) {
    for (size_t i = 0; i < text.size(); ++i) {
        // Only bytes that start a code point reach the countdown, and the function returns at 0,
        // so the unsigned count does not wrap. With a one-byte, a two-byte and a one-byte
        // character and a count of 2, the third start, at index 3, is the result.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count-- == 0) {
            return i;
        }
    }
    return text.size();
}

std::string human_size(std::uint64_t bytes) {
    if (bytes < 1024) {
        return std::to_string(bytes) + " B";
    }
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes) / 1024.0;
    size_t unit = 0;
    // The bound on unit keeps the index inside the table, so sizes past 1024 TiB stay in TiB. 1536
    // bytes skip the loop and print as "1.5 KiB"; 1048576 go round once and print as "1.0 MiB".
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The name a download is saved under, from an answer: the Content-Disposition file name, else
// the final address's decoded path.
std::optional<std::string> name_from(const http::Response& answer) {
    if (auto disposition = answer.header("Content-Disposition")) {
        if (auto media = parse_media_type(*disposition)) {
            // A non-empty file name here decides alone: if safe_file_name refuses it, the result
            // is empty and the address is not tried. A missing or unparsable header, or an empty
            // file name, falls through to the address.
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
    // Decoding comes before the name is made safe, so an escaped slash counts as a separator:
    // "/files/a%2Fb.jar" gives "b.jar".
    return safe_file_name(uri::percent_decode(parsed->path));
}

// The first byte position of a Content-Range "bytes first-last/length" value.
std::optional<std::uint64_t> range_start(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    std::uint64_t first = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
    if (ec != std::errc() || end == value.data() + value.size() || *end != '-') {
        return std::nullopt;
    }
    return first;
}

// Size of an existing regular file, nullopt when there is none (or it is no regular file).
std::optional<std::uint64_t> existing_size(const fs::path& path) {
    std::error_code ec;
    // The overload with an error code makes a path that cannot be examined count as no file
    // instead of throwing.
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    return ec ? std::nullopt : std::optional<std::uint64_t>(size);
}

// A file of the chosen name that is already there, against the length the server announced.
enum class Existing { none, complete, too_long, partial };

struct ExistingFile {
    Existing state = Existing::none;
    std::uint64_t size = 0;
};

// Without an announced length an existing file counts as partial, since nothing shows that it is
// whole. With 1000 announced, a file of 1000 bytes is complete, one of 1200 too long and one of
// 400 partial.
ExistingFile compare_existing(const fs::path& path, std::optional<std::uint64_t> announced) {
    const auto size = existing_size(path);
    if (!size) {
        return {};
    }
    if (announced && *announced == *size) {
        return {Existing::complete, *size};
    }
    if (announced && *announced < *size) {
        return {Existing::too_long, *size};
    }
    return {Existing::partial, *size};
}

// The temporary file a body is written to: created in the destination folder, written in blocks
// of 32 KiB, removed on destruction unless it was moved into place.
class PartFile {
  public:
    explicit PartFile(fs::path folder) : folder_(std::move(folder)) {}
    ~PartFile() {
        // Closed before the removal, because Windows normally refuses to delete a file that is
        // still open.
        out_.close();
        // The path is empty until open() has picked a name, and after commit() it no longer
        // belongs to this object. A failed removal is ignored, as a destructor must not throw.
        if (!path_.empty() && !committed_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    // A copy would own the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    const fs::path& path() const { return path_; }

    // Starts the file afresh, empty.
    std::optional<Error> open_empty(const std::string& name) { return open(name); }

    // Starts the file afresh with the first `size` bytes of `source`.
    std::optional<Error> open_copy(const std::string& name, const fs::path& source,
                                   std::uint64_t size) {
        if (auto error = open(name)) {
            return error;
        }
        errno = 0;
        std::ifstream in(source, std::ios::binary);
        if (!in) {
            return make_error("read " + path_text(source) + ": " + stream_reason(errno));
        }
        std::string block(kBlockSize, '\0');
        while (size > 0) {
            const auto want =
                static_cast<std::streamsize>(std::min<std::uint64_t>(size, kBlockSize));
            errno = 0;
            in.read(block.data(), want);
            if (in.gcount() != want) {
                // Saved at once, because building the message below may change errno.
                const int code = errno;
                return make_error("read " + path_text(source) + ": " +
                                  (in.bad() ? stream_reason(code) : "the file got shorter"));
            }
            // These chunks bypass buffer_, which open() has just emptied, so bytes passed to
            // write() later land behind them in the file.
            if (auto error = write_out(std::string_view(block.data(), static_cast<size_t>(want)))) {
                return error;
            }
            size -= static_cast<std::uint64_t>(want);
        }
        return std::nullopt;
    }

    std::optional<Error> write(std::string_view bytes) {
        while (!bytes.empty()) {
            // The buffer holds less than a full block here, so take is at least 1 and the loop
            // ends. With 32000 bytes buffered and 1000 arriving, 768 fill the block, it is written
            // out, and 232 stay for later.
            const size_t take = std::min(bytes.size(), kBlockSize - buffer_.size());
            buffer_.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (buffer_.size() == kBlockSize) {
                if (auto error = flush_buffer()) {
                    return error;
                }
            }
        }
        return std::nullopt;
    }

    // Writes what is buffered and closes the file.
    std::optional<Error> finish() {
        if (auto error = flush_buffer()) {
            return error;
        }
        errno = 0;
        // Closing pushes out what the stream itself still holds, so a full disk may show up only
        // here; the result has to be tested before the file is accepted.
        out_.close();
        if (out_.fail()) {
            return write_error(errno);
        }
        return std::nullopt;
    }

    // Moves the file over `destination`.
    std::optional<Error> commit(const fs::path& destination) {
        if (auto error = files::replace_file(path_, destination)) {
            return error;
        }
        // Set only after the move succeeded; after a failed one the destructor still removes the
        // temporary file.
        committed_ = true;
        return std::nullopt;
    }

  private:
    // Opens (truncating) the temporary file, choosing its name on first use: "." + the name +
    // "." + random hex + ".part", so it never looks like a finished download.
    std::optional<Error> open(const std::string& name) {
        // Closing a stream that has no open file sets its fail bit, so the state is cleared
        // afterwards. Dropping the buffer keeps bytes of an abandoned body out of the new one.
        out_.close();
        out_.clear();
        buffer_.clear();
        buffer_.reserve(kBlockSize);
        // A later call keeps the first path and truncates that file, so one PartFile leaves at
        // most one temporary file to remove.
        if (path_.empty()) {
            std::random_device random;
            const std::string stem = name.substr(0, utf8_prefix(name, kPartStemLength));
            for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
                char tag[16];
                std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random()));
                fs::path candidate = folder_ / files::utf8_path("." + stem + "." + tag + ".part");
                std::error_code ec;
                // An error while looking also rejects the candidate, so a folder that cannot be
                // examined ends in "no free name" after 100 tries.
                if (!fs::exists(candidate, ec) && !ec) {
                    path_ = std::move(candidate);
                }
            }
            if (path_.empty()) {
                return make_error("create a temporary file in " + path_text(folder_) +
                                  ": no free name");
            }
        }
        errno = 0;
        out_.open(path_, std::ios::binary | std::ios::trunc);
        if (!out_) {
            return make_error("create " + path_text(path_) + ": " + stream_reason(errno));
        }
        return std::nullopt;
    }

    std::optional<Error> flush_buffer() {
        if (buffer_.empty()) {
            return std::nullopt;
        }
        auto error = write_out(buffer_);
        // Emptied even when the write failed, which keeps the buffer below a full block as write()
        // requires.
        buffer_.clear();
        return error;
    }

    std::optional<Error> write_out(std::string_view bytes) {
        errno = 0;
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out_) {
            return write_error(errno);
        }
        return std::nullopt;
    }

    Error write_error(int code) const {
        return make_error("write " + path_text(path_) + ": " + stream_reason(code));
    }

    fs::path folder_;
    fs::path path_;
    std::ofstream out_;
    std::string buffer_;
    bool committed_ = false;
};

// What is known about the file before the GET.
struct Plan {
    std::string address;                  // where the GET goes
    std::optional<std::string> name;      // known from the HEAD answer
    std::optional<std::uint64_t> resume;  // ask for the bytes from here on (Range)
    bool check_existing = false;          // the name comes from the GET: check an existing file
};

// Receives a GET answer: a 2xx body goes to the temporary file, any other body is dropped.
class GetSink : public http::BodySink {
  public:
    // Folder, plan and part are held by reference and must outlive the sink. The name is copied,
    // so begin() can fill it in without touching the plan.
    GetSink(const fs::path& folder, const Plan& plan, PartFile& part)
        : folder_(folder), plan_(plan), part_(part), name_(plan.name) {}

    std::optional<Error> begin(const http::Response& head) override {
        status_ = head.status;
        last_modified_ = head.header("Last-Modified");
        // Reset for each answer, so the body of an error answer is dropped even if an earlier
        // answer was being received.
        receiving_ = false;
        if (status_ < 200 || status_ > 299) {
            return std::nullopt;
        }
        if (!name_) {
            name_ = name_from(head);
            if (!name_) {
                return own(make_error("no filename could be determined"));
            }
        }
        const auto announced = head.content_length();
        if (plan_.check_existing) {
            switch (compare_existing(folder_ / files::utf8_path(*name_), announced).state) {
                case Existing::complete:
                    // An error is the sink's way to stop the transfer. The flag tells download()
                    // that this one means success, because the file is already there.
                    complete_ = true;
                    return own(make_error("already complete"));
                case Existing::too_long:
                    return own(make_error("bad content length"));
                case Existing::none:
                case Existing::partial:
                    break;
            }
        }
        // Stays 0 when the server ignores the Range header and answers 200 with the whole body;
        // the part then starts empty instead of behind the old bytes.
        std::uint64_t base = 0;
        if (status_ == 206 && plan_.resume) {
            auto range = head.header("Content-Range");
            auto first = range ? range_start(*range) : std::nullopt;
            // A header that cannot be parsed leaves first empty, which differs from the planned
            // position and is refused like a wrong one. With 500 asked for, "bytes 0-999/1000"
            // gives 0 and stops the transfer, as appending it would repeat the first 500 bytes.
            if (range && first != plan_.resume) {
                return own(make_error("GET " + uri::redact(plan_.address) +
                                      ": unexpected Content-Range \"" + *range + "\""));
            }
            base = *plan_.resume;
            // The bytes already on disk are copied into the part, so the partial file itself stays
            // unchanged until the commit.
            if (auto error = part_.open_copy(*name_, folder_ / files::utf8_path(*name_), base)) {
                return own(std::move(*error));
            }
        } else if (auto error = part_.open_empty(*name_)) {
            return own(std::move(*error));
        }
        receiving_ = true;
        base_ = base;
        received_ = 0;
        // The length of a partial answer covers only the remainder: 400 announced after a base of
        // 600 make a total of 1000.
        total_ = announced ? std::optional<std::uint64_t>(*announced + base) : std::nullopt;
        started_ = Clock::now();
        // Dated one interval back, so the first block of the body draws the line without waiting.
        drawn_ = started_ - kRedrawInterval;
        show_progress_ = console::status_enabled();
        return std::nullopt;
    }

    std::optional<Error> write(std::string_view bytes) override {
        // Returning no error lets the transfer of an unwanted body end normally, and download()
        // then reports the status.
        if (!receiving_) {
            return std::nullopt;
        }
        if (auto error = part_.write(bytes)) {
            return own(std::move(*error));
        }
        received_ += bytes.size();
        if (show_progress_) {
            const auto now = Clock::now();
            if (now - drawn_ >= kRedrawInterval) {
                drawn_ = now;
                const double seconds = std::chrono::duration<double>(now - started_).count();
                // The rate counts only bytes of this transfer, while the amount shown includes the
                // base; otherwise a resumed download would look far too fast at first. The test
                // avoids a division by zero when no time has passed.
                const double rate = seconds > 0 ? static_cast<double>(received_) / seconds : 0;
                console::status(progress_line(*name_, base_ + received_, total_, rate));
            }
        }
        return std::nullopt;
    }

    bool complete() const { return complete_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& last_modified() const { return last_modified_; }
    // The sink's own error that aborted the transfer, reported as it is.
    const std::optional<Error>& error() const { return error_; }

  private:
    Error own(Error error) {
        // Keeps a copy, so that download() can report this error as it stands rather than what the
        // client made of it.
        error_ = error;
        return error;
    }

    const fs::path& folder_;
    const Plan& plan_;
    PartFile& part_;
    std::optional<std::string> name_;
    long status_ = 0;
    std::optional<std::string> last_modified_;
    std::optional<Error> error_;
    bool complete_ = false;
    bool receiving_ = false;
    bool show_progress_ = false;
    std::uint64_t base_ = 0;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> total_;
    Clock::time_point started_;
    Clock::time_point drawn_;
};

// Erases the progress line when a transfer ends, however it ends.
struct StatusEraser {
    StatusEraser() = default;
    StatusEraser(const StatusEraser&) = delete;
    StatusEraser& operator=(const StatusEraser&) = delete;
    ~StatusEraser() { console::clear_status(); }
};

std::optional<Error> prepare_folder(const fs::path& folder) {
    std::error_code ec;
    const auto status = fs::status(folder, ec);
    // Tested before ec, because the library may also set ec for a path that does not exist; the
    // other order would turn a new folder into an error.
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
    // fs::status follows symbolic links, so a link to a directory is accepted.
    if (status.type() != fs::file_type::directory) {
        return make_error("error checking destination directory: " +
                          std::make_error_code(std::errc::not_a_directory).message());
    }
    return std::nullopt;
}

// The mismatch between the file and what it is expected to be, if any, as the value; the error
// is a failure to examine the file.
Result<std::optional<std::string>> check(const fs::path& file, const std::string& name,
                                         const std::string& address, const Expected& expected) {
    Result<std::optional<std::string>> result;
    const std::string subject = name + " from " + uri::redact(address) + ": expected ";
    // The size goes first because it is cheap and spares hashing a file of the wrong length.
    if (expected.size) {
        std::error_code ec;
        const auto size = fs::file_size(file, ec);
        if (ec) {
            result.error = make_error("stat " + path_text(file) + ": " + ec.message());
            return result;
        }
        if (size != *expected.size) {
            result.value = subject + "size " + std::to_string(*expected.size) + ", got " +
                           std::to_string(size);
            return result;
        }
    }
    // One hash is compared at most: sha1 counts only when sha512 is empty. The comparison is of
    // plain strings, so the expected digest must use the same letter case as hash_file.
    const bool sha512 = !expected.sha512.empty();
    if (sha512 || !expected.sha1.empty()) {
        const auto algorithm = sha512 ? hashing::Algorithm::sha512 : hashing::Algorithm::sha1;
        const std::string& want = sha512 ? expected.sha512 : expected.sha1;
        auto got = hashing::hash_file(algorithm, file);
        if (got.error) {
            result.error = std::move(got.error);
        } else if (got.value != want) {
            result.value = subject + (sha512 ? "sha512 " : "sha1 ") + want + ", got " + got.value;
        }
    }
    return result;
}

}  // namespace

std::string progress_line(std::string_view name, std::uint64_t received,
                          std::optional<std::uint64_t> total, double bytes_per_second) {
    // A name too long for the line keeps its start and marks the cut, in as many code points.
    const size_t fits = code_point_prefix(name, kProgressNameLength);
    const std::string shown =
        fits < name.size()
            ? std::string(name.substr(0, code_point_prefix(name, kProgressNameLength - 3))) + "..."
            : std::string(name);
    std::string text = shown + "  " + human_size(received);
    if (total) {
        text += "/" + human_size(*total);
    }
    // Zero, negative and NaN rates all fail the comparison and show as "0 B/s"; converting a
    // negative or NaN value to an unsigned integer would be undefined.
    const auto rate = bytes_per_second > 0 ? static_cast<std::uint64_t>(bytes_per_second) : 0;
    text += "  " + human_size(rate) + "/s";
    return text;
}

Result<std::string> download(const Transport& via, const fs::path& folder,
                             const std::string& address, const Expected& expected,
                             const std::vector<std::string>& replaceable) {
    (void)replaceable;
    Result<std::string> result;
    auto fail = [&](Error error) {
        result.error = std::move(error);
        return result;
    };
    // An address that cannot be normalised is used as given, which leaves it to the client to
    // report what is wrong with it.
    const std::string url = uri::normalize(address).value_or(address);
    if (auto error = prepare_folder(folder)) {
        return fail(std::move(*error));
    }

    http::Client& client = via.client;
    Plan plan;
    plan.address = url;
    plan.check_existing = true;
    bool ranges = false;
    std::optional<std::uint64_t> announced;
    {
        http::Request head;
        head.method = http::Method::head;
        head.url = url;
        // Compression would make Content-Length describe the encoded bytes, which cannot be
        // compared with the size of a file on disk.
        head.accept_compressed = false;
        auto answer = send_with_retries(client, head, via.retry);
        // A failed HEAD is not fatal, since some servers refuse the method. The plan then keeps
        // its defaults, and the sink takes the name from the GET answer and looks for an existing
        // file itself.
        if (!answer.error && answer.value.status == 200) {
            plan.address = answer.value.final_url;
            plan.name = name_from(answer.value);
            if (!plan.name) {
                return fail(make_error("no filename could be determined"));
            }
            plan.check_existing = false;
            announced = answer.value.content_length();
            // The header is optional; when it is absent the comparison is false and no range is
            // requested.
            ranges = answer.value.header("Accept-Ranges") == "bytes";
        }
    }

    if (plan.name) {
        const fs::path destination = folder / files::utf8_path(*plan.name);
        const ExistingFile existing = compare_existing(destination, announced);
        switch (existing.state) {
            case Existing::complete:
                result.value = *plan.name;
                return result;
            case Existing::too_long:
                return fail(make_error("bad content length"));
            case Existing::partial:
                // With 400 bytes on disk the GET asks for "bytes=400-". Without range support
                // resume stays unset and the whole file is fetched again.
                if (ranges) {
                    plan.resume = existing.size;
                }
                break;
            case Existing::none:
                break;
        }
    }

    // Declared outside the loop so that the second try reuses the same temporary file, and so that
    // each return before a successful commit removes it.
    PartFile part(folder);
    std::optional<Error> mismatch;
    for (int attempt = 0; attempt < 2; ++attempt) {
        GetSink sink(folder, plan, part);
        http::Request get;
        get.url = plan.address;
        get.accept_compressed = false;
        if (plan.resume) {
            get.headers.push_back({"Range", "bytes=" + std::to_string(*plan.resume) + "-"});
        }
        Result<http::Response> answer;
        {
            // The inner block ends the eraser's life before the outcome is handled, so the
            // progress line is gone by the time the caller prints anything.
            StatusEraser eraser;
            answer = send_with_retries(client, get, via.retry, &sink);
        }
        // Must come before the test of sink.error(), because a complete file also sets that error.
        if (sink.complete()) {
            result.value = *sink.name();
            return result;
        }
        if (sink.error()) {
            return fail(*sink.error());
        }
        if (answer.error) {
            return fail(std::move(*answer.error));
        }
        const long status = answer.value.status;
        if (status < 200 || status > 299) {
            return fail(make_error("server returned " + std::to_string(status) + " " +
                                   http::reason_phrase(status)));
        }
        // Writes the last block, which is usually not full, and closes the file; check() would
        // otherwise measure and hash a file that lacks its end.
        if (auto error = part.finish()) {
            return fail(std::move(*error));
        }
        if (!sink.name()) {
            return fail(make_error("no filename could be determined"));
        }
        const std::string name = *sink.name();
        auto checked = check(part.path(), name, url, expected);
        if (checked.error) {
            return fail(std::move(*checked.error));
        }
        if (checked.value) {
            mismatch = make_error(std::move(*checked.value));
            // Once more from the start, with the name now known.
            plan.name = name;
            // The start kept from an older file may be what caused the mismatch, so the second try
            // asks for no range and the sink truncates the part.
            plan.resume.reset();
            plan.check_existing = false;
            continue;
        }
        // The time is set after the last write, which would change it again, and before the
        // commit, so the file appears with its date in place. A missing or unreadable header
        // leaves the time alone; failing to set it ends the download.
        if (auto modified = sink.last_modified()) {
            if (auto moment = http::parse_http_date(*modified)) {
                if (auto error = files::set_file_times(part.path(), *moment)) {
                    return fail(std::move(*error));
                }
            }
        }
        if (auto error = part.commit(folder / files::utf8_path(name))) {
            return fail(std::move(*error));
        }
        result.value = name;
        return result;
    }
    // The loop runs out only through the continue above, so mismatch holds a value here, namely
    // that of the second try.
    return fail(std::move(*mismatch));
}

}  // namespace morvane::platform::download
