// The two web helpers: telling an address from a file path, and fetching a JSON document.
#pragma once

#include <string>
#include <string_view>

#include "core/records.hpp"
#include "platform/result.hpp"

namespace morvane {

// True when the text is an address: it parses as an HTTP request target (no control characters,
// an absolute URI or a rooted path) and as a URI reference with a scheme and a host. File paths,
// relative, rooted or beginning with a drive letter, are not addresses. Any scheme passes.
bool isValidUrl(std::string_view toTest);

// Fetches the address with one GET through the process-wide catalogue client and decodes the
// body into a fresh T, whatever the answer's status. The address is parsed and serialised first,
// which normalises its escaping. On failure T is empty (or decoded from what was read) and the
// error says why. Only http and https are ever requested.
template <typename T>
platform::Result<T> json_from_request(const std::string& web);

}  // namespace morvane
