#include "core/report.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "platform/console.hpp"
#include "platform/http/uri.hpp"
#include "platform/text.hpp"

namespace morvane {
namespace {

// The run's tally: for each host and reason (its key) that failed, how many more failures were
// not written; and the order in which they first failed. Warnings come from the installing
// thread; the lock only keeps a misuse from becoming a data race.
using Tally = std::map<std::pair<std::string, std::string>, long long>;
std::mutex tally_mutex;
Tally tally;
std::vector<Tally::const_iterator> tally_order;

// The failure without a leading "read <object>: " or "GET <object>: ".
std::string reason_of(const std::string& object, const std::string& failure) {
    for (const char* operation : {"read ", "GET "}) {
        const std::string prefix = operation + object + ": ";
        if (failure.rfind(prefix, 0) == 0) {
            return failure.substr(prefix.size());
        }
    }
    return failure;
}

}  // namespace

std::string warning_text(const std::string& object, const std::string& failure) {
    return "warning: " + object + ": " + reason_of(object, failure);
}

void warn(const std::string& object, const std::string& failure) {
    platform::console::stamped_line(warning_text(object, failure));
}

std::string host_of(const std::string& address) {
    const auto parsed = platform::uri::parse(address);
    if (!parsed || parsed->host.empty()) {
        return address;
    }
    const std::string host = platform::text::ascii_lowered(parsed->host);
    return parsed->port.empty() ? host : host + ":" + parsed->port;
}

std::string reason_key(const std::string& reason) {
    static const std::string after = "after ";
    std::string key;
    size_t i = 0;
    while (i < reason.size()) {
        if (reason.compare(i, after.size(), after) == 0) {
            size_t end = i + after.size();
            while (end < reason.size() && platform::text::is_digit(reason[end])) {
                ++end;
            }
            const bool digits = end > i + after.size();
            if (digits && (reason.compare(end, 3, " ms") == 0 ||
                           reason.compare(end, 13, " milliseconds") == 0)) {
                key += after + "N";
                i = end;
                continue;
            }
        }
        key += reason[i++];
    }
    return key;
}

void warn_request(const std::string& address, const std::string& failure) {
    const std::string reason = reason_key(reason_of(address, failure));
    const std::string host = host_of(address);
    {
        const std::lock_guard<std::mutex> lock(tally_mutex);
        const auto [at, first] = tally.try_emplace({host, reason}, 0);
        if (!first) {
            ++at->second;
            return;
        }
        tally_order.push_back(at);
    }
    platform::console::stamped_line(warning_text(address, failure));
}

std::vector<std::string> repeated_failure_lines() {
    const std::lock_guard<std::mutex> lock(tally_mutex);
    std::vector<std::string> lines;
    for (const auto& repeats : tally_order) {
        const auto& [host, reason] = repeats->first;
        const long long more = repeats->second;
        if (more > 0) {
            lines.push_back("warning: " + host + ": " + std::to_string(more) +
                            (more == 1 ? " more request failed: " : " more requests failed: ") +
                            reason);
        }
    }
    return lines;
}

void reset_request_warnings() {
    const std::lock_guard<std::mutex> lock(tally_mutex);
    tally_order.clear();
    tally.clear();
}

void warn_repeated_failures() {
    for (const auto& text : repeated_failure_lines()) {
        platform::console::stamped_line(text);
    }
    reset_request_warnings();
}

}  // namespace morvane
