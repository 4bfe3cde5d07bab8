// The transfer of one file: HEAD for a plan, then GET into a temporary file with its checks.
#include <utility>

#include "platform/download/content_disposition.hpp"
#include "platform/download/download_progress.hpp"
#include "platform/download/download_steps.hpp"
#include "platform/files/file_times.hpp"
#include "platform/http/http_text.hpp"
#include "platform/http/retry.hpp"
#include "platform/text.hpp"

namespace morvane::platform::download {
namespace {

bool is_success(long status) {
    return status >= 200 && status <= 299;
}

// The name a download is saved under, from an answer: the Content-Disposition file name, else
// the final address's decoded path.
std::optional<std::string> name_from(const http::Response& answer) {
    if (auto disposition = answer.header("Content-Disposition")) {
        if (auto name = disposition_file_name(*disposition); name && !name->empty()) {
            return safe_file_name(*name);
        }
    }
    auto parsed = uri::parse(answer.final_url);
    if (!parsed) {
        return std::nullopt;
    }
    return safe_file_name(uri::percent_decode(parsed->path));
}

// The first byte position of a Content-Range "bytes first-last/length" value.
std::optional<std::uint64_t> range_start(std::string_view value) {
    constexpr std::string_view unit = "bytes ";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    value.remove_prefix(unit.size());
    const size_t dash = value.find('-');
    return dash == std::string_view::npos ? std::nullopt
                                          : text::parse_decimal(value.substr(0, dash));
}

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
    GetSink(const Order& order, const Plan& plan, PartFile& part, ProgressShare& progress)
        : order_(order), plan_(plan), part_(part), progress_(progress), name_(plan.name) {}

    Result<void> begin(const http::Response& head) override {
        // Called again for each try of the request.
        status_ = head.status;
        last_modified_ = head.header("Last-Modified");
        outcome_ = Outcome::refused;
        error_.reset();
        if (!is_success(status_)) {
            return {};
        }
        if (!name_) {
            name_ = name_from(head);
            if (!name_) {
                return fail(make_error("no filename could be determined"));
            }
        }
        const auto announced = head.content_length();
        announced_ = announced;
        if (!plan_.name && !order_.weigh_later) {
            // Named by this answer: the existing-file rules apply now.
            auto existing = weigh_existing(order_, *name_, announced);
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
        const auto& expected_size = order_.expected.size;
        if (expected_size && total_ && *total_ != *expected_size) {
            return fail(make_error(order_.about(*name_) + "expected size " +
                                   std::to_string(*expected_size) + ", server announced " +
                                   std::to_string(*total_)));
        }
        auto opened = base_ > 0 ? part_.open_copy(*name_, order_.path_of(*name_), base_)
                                : part_.open_empty(*name_);
        if (!opened) {
            return fail(std::move(opened.error()));
        }
        outcome_ = Outcome::received;
        if (order_.via->writing != nullptr) {
            order_.via->writing->store(true);
        }
        received_ = 0;
        progress_.begin(total_);
        return {};
    }

    Result<void> write(std::string_view bytes) override {
        if (outcome_ != Outcome::received) {
            return {};
        }
        if (order_.via->cancel != nullptr && order_.via->cancel->load()) {
            return fail(make_error("GET " + uri::redact(plan_.address) + ": cancelled"));
        }
        // Never more than the catalogue says the file has, or else than the answer announced.
        const auto& limit = order_.expected.size ? order_.expected.size : total_;
        if (limit && base_ + received_ + bytes.size() > *limit) {
            outcome_ = Outcome::too_long;
            error_ = make_error(order_.about(*name_) +
                                (order_.expected.size ? "expected size " : "announced length ") +
                                std::to_string(*limit) + ", got more than " +
                                std::to_string(*limit) + " bytes");
            return stop();
        }
        if (auto written = part_.write(bytes); !written) {
            return fail(std::move(written.error()));
        }
        received_ += bytes.size();
        progress_.received(bytes.size());
        return {};
    }

    Outcome outcome() const { return outcome_; }
    const std::optional<std::string>& name() const { return name_; }
    const std::optional<std::string>& last_modified() const { return last_modified_; }
    const std::optional<std::uint64_t>& announced() const { return announced_; }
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

    const Order& order_;
    const Plan& plan_;
    PartFile& part_;
    ProgressShare& progress_;
    std::optional<std::string> name_;
    long status_ = 0;
    Outcome outcome_ = Outcome::none;
    std::optional<std::string> last_modified_;
    std::optional<std::uint64_t> announced_;
    std::optional<Error> error_;
    std::uint64_t base_ = 0;
    std::uint64_t received_ = 0;
    std::optional<std::uint64_t> total_;
};

Task<Result<http::Response>> send_get(const Order& order, const Plan& plan, GetSink& sink) {
    http::Request get;
    get.url = plan.address;
    get.accept_compressed = false;
    get.cancel = order.via->cancel;
    if (plan.resume) {
        get.headers.push_back({"Range", "bytes=" + std::to_string(*plan.resume) + "-"});
    }
    co_return co_await send_with_retries_task(order.via->client, get, order.via->retry, &sink);
}

// Step 4, for a received body: checks it against what the file is expected to be, by the size
// and digest of the bytes written as they came.
Result<Checked> check_received(const Order& order, PartFile& part, const std::string& name) {
    return part.flush().and_then([&]() {
        return check(order, name, part.size(),
                     [&part]() { return Result<std::string>(part.digest()); });
    });
}

// What a GET attempt settled, if it did: otherwise the next attempt goes by the plan as it now is.
using Settled = std::optional<Result<Received>>;

Result<Received> failure(Error error) {
    return Result<Received>(std::move(error));
}

Result<Received> success(std::string name, bool existing_complete,
                         std::optional<std::string> last_modified = std::nullopt) {
    Received received;
    received.name = std::move(name);
    received.existing_complete = existing_complete;
    received.last_modified = std::move(last_modified);
    return received;
}

// What the sink settled: an existing file found complete, or the transfer stopped by the sink.
Settled settled_by_sink(const GetSink& sink) {
    switch (sink.outcome()) {
        case Outcome::already_complete:
            return success(*sink.name(), true);
        case Outcome::too_long:
        case Outcome::failed:
            return failure(*sink.error());
        case Outcome::none:
        case Outcome::refused:
        case Outcome::received:
            break;
    }
    return std::nullopt;
}

// A ranged GET answered 416: settled when the answer shows the file complete (or it cannot be
// examined); otherwise the file is to be asked for whole.
Settled settle_refused_range(const Order& order, Plan& plan, const http::Response& answer) {
    auto complete = complete_after_416(order, plan, answer);
    if (!complete) {
        return failure(std::move(complete.error()));
    }
    if (*complete) {
        return success(*plan.name, true);
    }
    plan.resume.reset();
    return std::nullopt;
}

// A body was received: settled when it passes its checks; one that does not is to be fetched
// once more from the start, and fails the second time.
Settled settle_body(const Order& order, Plan& plan, PartFile& part, const GetSink& sink,
                    bool& fetched_again, ProgressShare& progress) {
    if (!sink.name()) {
        return failure(make_error("no filename could be determined"));
    }
    const std::string name = *sink.name();
    auto checked = check_received(order, part, name);
    if (!checked) {
        return failure(std::move(checked.error()));
    }
    if (checked->matches()) {
        progress.whole();
        auto received = success(name, false, sink.last_modified());
        received->announced = sink.announced();
        return received;
    }
    if (fetched_again) {
        return failure(make_error(std::move(checked->mismatch)));
    }
    fetched_again = true;
    plan.name = name;
    plan.resume.reset();
    return std::nullopt;
}

}  // namespace

Task<Result<Plan>> plan_from_head(const Order& order) {
    Plan plan;
    plan.address = order.url;
    http::Request head;
    head.method = http::Method::head;
    head.url = order.url;
    head.accept_compressed = false;
    head.cancel = order.via->cancel;
    auto answer = co_await send_with_retries_task(order.via->client, head, order.via->retry);
    if (!answer && answer.error().kind == ErrorKind::refused) {
        co_return std::move(answer.error());  // to be asked again by whoever sent it for another
    }
    if (!answer || answer->status != 200) {
        co_return plan;
    }
    plan.address = answer->final_url;
    plan.name = name_from(*answer);
    if (!plan.name) {
        co_return make_error("no filename could be determined");
    }
    plan.announced = answer->content_length();
    plan.ranges = answer->header("Accept-Ranges") == "bytes";
    co_return plan;
}

Result<void> install(const Order& order, PartFile& part, const std::string& name,
                     const std::optional<std::string>& last_modified) {
    if (last_modified) {
        if (auto moment = http::parse_http_date(*last_modified)) {
            if (auto set = files::set_file_times(part.path(), *moment); !set) {
                return set;
            }
        }
    }
    return part.commit(order.path_of(name));
}

namespace {

// Step 3 itself.
Task<Result<Received>> receive_named(const Order& order, Plan plan, PartFile& part) {
    bool fetched_again = false;
    ProgressShare progress(order.via->session.state().progress);
    for (;;) {
        GetSink sink(order, plan, part, progress);
        auto answer = co_await send_get(order, plan, sink);
        if (auto settled = settled_by_sink(sink)) {
            co_return std::move(*settled);
        }
        if (!answer) {
            co_return failure(std::move(answer.error()));
        }
        const long status = answer->status;
        Settled settled;
        if (status == 416 && plan.resume) {
            settled = settle_refused_range(order, plan, *answer);
        } else if (!is_success(status)) {
            co_return failure(make_error("server returned " + std::to_string(status) + " " +
                                         http::reason_phrase(status)));
        } else {
            settled = settle_body(order, plan, part, sink, fetched_again, progress);
        }
        if (settled) {
            co_return std::move(*settled);
        }
    }
}

}  // namespace

Task<Result<Received>> receive(const Order& order, Plan plan, PartFile& part) {
    const bool named_by_get = !plan.name;
    Result<Received> received = co_await receive_named(order, std::move(plan), part);
    if (received) {
        received->named_by_get = named_by_get;
    }
    co_return received;
}

Result<std::string> fetch(const Order& order, Plan plan) {
    PartFile part(order.folder, order.expected);
    auto received = order.via->client.engine().run(receive(order, std::move(plan), part));
    if (!received) {
        return std::move(received.error());
    }
    if (received->existing_complete) {
        return std::move(received->name);
    }
    return install(order, part, received->name, received->last_modified)
        .and_then([&]() -> Result<std::string> { return std::move(received->name); });
}

}  // namespace morvane::platform::download
