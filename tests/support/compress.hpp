// Compressed bodies for the tests' servers and unpacking tests.
#pragma once

#include <string>

namespace morvane_test {

// zlib's deflate at its best compression, wrapped as chosen by `window_bits`: 15 + 16 gzip,
// 15 zlib ("deflate" in HTTP), -15 none.
std::string compress(const std::string& data, int window_bits);

inline std::string gzip(const std::string& data) {
    return compress(data, 15 + 16);
}

}  // namespace morvane_test
