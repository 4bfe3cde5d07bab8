#include "core/report.hpp"

#include "platform/console.hpp"

namespace morvane {

std::string warning_text(const std::string& object, const std::string& failure) {
    std::string reason = failure;
    for (const char* operation : {"read ", "GET "}) {
        const std::string prefix = operation + object + ": ";
        if (failure.rfind(prefix, 0) == 0) {
            reason = failure.substr(prefix.size());
            break;
        }
    }
    return "warning: " + object + ": " + reason;
}

void warn(const std::string& object, const std::string& failure) {
    platform::console::stamped_line(warning_text(object, failure));
}

}  // namespace morvane
