// The rules for a file of the chosen name already in the folder: complete, to be completed, or
// replaced as a whole.
#include <system_error>
#include <utility>

#include "platform/download/download_steps.hpp"
#include "platform/hashing.hpp"
#include "platform/text.hpp"

namespace morvane::platform::download {
namespace {

// The whole length a 416 answer's Content-Range "bytes */length" gives.
std::optional<std::uint64_t> unsatisfied_range_length(std::string_view value) {
    constexpr std::string_view unit = "bytes */";
    if (value.substr(0, unit.size()) != unit) {
        return std::nullopt;
    }
    return text::parse_decimal(value.substr(unit.size()));
}

}  // namespace

std::optional<hashing::Algorithm> checksum_of(const Expected& expected) {
    if (!expected.sha512.empty()) {
        return hashing::Algorithm::sha512;
    }
    if (!expected.sha1.empty()) {
        return hashing::Algorithm::sha1;
    }
    return std::nullopt;
}

Result<Checked> check(const Order& order, const std::string& name, std::uint64_t size,
                      const std::function<Result<std::string>()>& digest) {
    const Expected& expected = order.expected;
    const std::string expected_text = order.about(name) + "expected ";
    if (expected.size && size != *expected.size) {
        return Checked{expected_text + "size " + std::to_string(*expected.size) + ", got " +
                       std::to_string(size)};
    }
    const auto checksum = checksum_of(expected);
    if (!checksum) {
        return Checked{};
    }
    const bool sha512 = *checksum == hashing::Algorithm::sha512;
    const std::string& want = sha512 ? expected.sha512 : expected.sha1;
    return digest().transform([&](const std::string& got) {
        return got == want ? Checked{}
                           : Checked{expected_text + (sha512 ? "sha512 " : "sha1 ") + want +
                                     ", got " + got};
    });
}

Result<Checked> check(const Order& order, const fs::path& file, const std::string& name) {
    std::uint64_t size = 0;
    if (order.expected.size) {
        std::error_code ec;
        size = fs::file_size(file, ec);
        if (ec) {
            return make_error("stat " + files::utf8_name(file) + ": " + ec.message());
        }
    }
    return check(order, name, size,
                 [&]() { return hashing::hash_file(*checksum_of(order.expected), file); });
}

std::optional<std::uint64_t> existing_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        return std::nullopt;
    }
    const auto size = fs::file_size(path, ec);
    return ec ? std::nullopt : std::optional<std::uint64_t>(size);
}

std::optional<std::uint64_t> standing_size(const Order& order, const std::string& name) {
    if (!files::has_entry(order.folder, name)) {
        return std::nullopt;
    }
    const fs::path path = order.path_of(name);
    for (const auto& replaceable : order.replaceable) {
        if (replaceable == name || files::same_file(path, order.path_of(replaceable))) {
            return std::nullopt;
        }
    }
    return existing_size(path);
}

Result<ExistingFile> weigh_existing(const Order& order, const std::string& name,
                                    std::optional<std::uint64_t> announced) {
    const auto size = standing_size(order, name);
    if (!size) {
        return ExistingFile{};
    }
    const std::uint64_t have = size.value_or(0);
    if (!announced || *announced > have) {
        return ExistingFile{.state = Existing::partial, .size = have};
    }
    if (*announced < have) {
        return ExistingFile{.state = Existing::too_long, .size = have};
    }
    return check(order, order.path_of(name), name).transform([have](const Checked& checked) {
        return checked.matches() ? ExistingFile{.state = Existing::complete, .size = have}
                                 : ExistingFile{};
    });
}

Result<Next> weigh_named_existing(const Order& order, Plan& plan) {
    auto existing = weigh_existing(order, *plan.name, plan.announced);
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

Result<bool> complete_after_416(const Order& order, const Plan& plan,
                                const http::Response& answer) {
    const auto range = answer.header("Content-Range");
    if (!range || unsatisfied_range_length(*range) != plan.resume) {
        return false;
    }
    return check(order, order.path_of(*plan.name), *plan.name)
        .transform([](const Checked& checked) { return checked.matches(); });
}

}  // namespace morvane::platform::download
