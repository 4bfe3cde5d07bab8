#include "core/web_stuff.hpp"

#include <vector>

#include "core/network.hpp"
#include "platform/http.hpp"
#include "platform/http_text.hpp"
#include "platform/retry.hpp"
#include "platform/uri.hpp"

namespace morvane {

bool isValidUrl(std::string_view toTest) {
    if (!platform::uri::is_request_target(toTest)) {
        return false;
    }
    auto parsed = platform::uri::parse(toTest);
    return parsed && !parsed->scheme.empty() && !parsed->host.empty();
}

template <typename T>
Fetched<T> json_from_request(const std::string& web, const std::atomic<bool>* cancel) {
    platform::http::Request request;
    request.cancel = cancel;
    request.url = platform::uri::normalize(web).value_or(web);
    request.max_body = kMaxDocumentBytes;
    auto answer = platform::send_with_retries(catalogue_client(), request, retry_policy());

    Fetched<T> result;
    if (answer.error) {
        result.error = answer.error;
        return result;
    }
    result.status = answer.value.status;
    result.bytes = answer.value.body.size();
    const std::string failed = "GET " + platform::uri::redact(request.url) + ": ";
    // An error page is decoded like any other body (to an empty record, as a rule); the status
    // is still the problem reported.
    auto decoded = decode<T>(answer.value.body);
    result.value = std::move(decoded.value);
    if (result.status < 200 || result.status > 299) {
        const std::string reason = platform::http::reason_phrase(result.status);
        result.error =
            platform::make_error(failed + "server returned " + std::to_string(result.status) +
                                 (reason.empty() ? "" : " " + reason));
    } else if (decoded.error) {
        result.error = platform::make_error(failed + decoded.error->text);
    }
    return result;
}

template Fetched<ModList> json_from_request<ModList>(const std::string&, const std::atomic<bool>*);
template Fetched<std::vector<ModData>> json_from_request<std::vector<ModData>>(
    const std::string&, const std::atomic<bool>*);

}  // namespace morvane
