#include "core/web_stuff.hpp"

#include <vector>

#include "core/network.hpp"
#include "platform/http.hpp"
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
platform::Result<T> json_from_request(const std::string& web) {
    platform::http::Request request;
    request.url = platform::uri::normalize(web).value_or(web);
    auto answer = platform::send_with_retries(catalogue_client(), request, retry_policy());

    platform::Result<T> result;
    if (answer.error && answer.value.status == 0) {
        result.error = answer.error;
        return result;
    }
    // The status is not examined and decoding problems only leave the record empty: the error
    // reported is the transfer's, if any.
    result.value = decode<T>(answer.value.body).value;
    result.error = answer.error;
    return result;
}

template platform::Result<ModList> json_from_request<ModList>(const std::string&);
template platform::Result<std::vector<ModData>> json_from_request<std::vector<ModData>>(
    const std::string&);

}  // namespace morvane
