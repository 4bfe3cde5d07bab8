// The parts of the file handle that every platform shares.

#include <system_error>

#include "platform/files/file_io.hpp"

namespace morvane::platform::files {

std::string error_text(int code) {
    return code != 0 ? std::generic_category().message(code) : std::string("input/output error");
}

}  // namespace morvane::platform::files
