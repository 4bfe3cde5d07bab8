// The portable part of the HTTP client: answer helpers, the process-wide clients, the test seam.

#include <charconv>

#include "platform/http.hpp"
#include "platform/text.hpp"

namespace morvane::platform::http {
namespace {

TestHooks& hooks_storage() {
    static TestHooks hooks;
    return hooks;
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (text::equal_ignoring_case(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Response::content_length() const {
    auto text = header("Content-Length");
    if (!text || text->empty()) {
        return std::nullopt;
    }
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || end != text->data() + text->size()) {
        return std::nullopt;
    }
    return length;
}

const char* method_name(Method method) {
    return method == Method::head ? "HEAD" : "GET";
}

bool is_transient_status(long status) {
    return status == 408 || (status >= 500 && status <= 599);
}

void set_test_hooks(TestHooks hooks) {
    hooks_storage() = std::move(hooks);
}

const TestHooks& test_hooks() {
    return hooks_storage();
}

}  // namespace morvane::platform::http
