// One download as the program does it, for the download tests and the download probe program
// (tests/download_probe_main.cpp), which runs it in a Windows build under Wine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/download/download.hpp"

namespace morvane_test {

struct DownloadRequest {
    std::filesystem::path folder{};
    std::string address{};
    morvane::platform::download::Expected expected{};
    std::vector<std::string> replaceable{};
    int transient_tries = 0;  // other than 0: replaces the retry policy's tries
    // When given, held open and locked during the download, as a running download holds its
    // temporary file.
    std::filesystem::path held_locked{};
};

// Downloads with the program's download client and retry policy. A file to hold that cannot be
// opened or locked fails the download ("cannot lock <path>").
morvane::platform::Result<std::string> download_as_program(const DownloadRequest& request);

}  // namespace morvane_test
