#include "platform/arguments.hpp"

namespace morvane::platform {

std::vector<std::string> arguments(int argc, char** argv) {
    std::vector<std::string> texts;
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        texts.emplace_back(argv[i]);
    }
    return texts;
}

}  // namespace morvane::platform
