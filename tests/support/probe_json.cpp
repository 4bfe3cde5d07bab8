/*
 * Converts errors to JSON and back, with the kind as a word, so that kind_name and the comparisons
 * in error_from_json must change together when a kind is added.
 */
#include "probe_json.hpp"

#include <string>

namespace morvane_test {
namespace {

using morvane::platform::ErrorKind;

const char* kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::transient:
            return "transient";
        case ErrorKind::no_space:
            return "no_space";
        case ErrorKind::refused:
            return "refused";
        case ErrorKind::permanent:
            break;
    }
    return "permanent";
}

}  // namespace

nlohmann::json error_json(const morvane::platform::Error& error) {
    return {{"text", error.text}, {"kind", kind_name(error.kind)}};
}

morvane::platform::Error error_from_json(const nlohmann::json& json) {
    const std::string kind = json.value("kind", "");
    // Missing keys read as empty strings, so an empty object gives a permanent error without text.
    return {json.value("text", ""), kind == "transient"  ? ErrorKind::transient
                                    : kind == "no_space" ? ErrorKind::no_space
                                    : kind == "refused"  ? ErrorKind::refused
                                                         : ErrorKind::permanent};
}

}  // namespace morvane_test
