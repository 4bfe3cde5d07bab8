// Downloads one file as the program does (its download client and retry policy) and prints the
// outcome as JSON, so that the download tests can drive the downloads of the Windows build
// under Wine. Only the tests build this.
//
// Usage: morvane_download_probe [option]... FOLDER URL
//   --size N              the expected size
//   --sha512 HEX          the expected SHA-512
//   --sha1 HEX            the expected SHA-1
//   --replaceable NAME    a name that counts as absent (repeatable)
//   --tries N             the retry policy's tries on transient failures
//   --status              the status line is drawn on standard error (otherwise it is not)
//   --hold-locked FILE    FILE is held open and locked meanwhile, as a running download holds
//                         its temporary file
// The test seam comes from the environment as for morvane_seamed (MORVANE_TEST_RETRY_SCALE,
// MORVANE_TEST_STALL_S, ...).
//
// Output: one JSON object, {"name": <the file's name>} or {"error": {"text", "kind"}}.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "download_run.hpp"
#include "platform/console.hpp"
#include "platform/files/files.hpp"
#include "platform/http/http.hpp"
#include "platform/terminal.hpp"
#include "probe_json.hpp"
#include "test_settings.hpp"

namespace {

int usage(const std::string& arg) {
    std::cerr << "morvane_download_probe: unexpected argument " << arg << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static const morvane::platform::terminal::ConsoleSession console;
    static const morvane::platform::http::GlobalInit http_library;
    morvane_test::test_settings() = morvane_test::test_settings_from_environment();

    namespace files = morvane::platform::files;
    morvane_test::DownloadRequest request;
    bool status = false;
    std::vector<std::string> operands;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--size" && has_value) {
            request.expected.size = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--sha512" && has_value) {
            request.expected.sha512 = argv[++i];
        } else if (arg == "--sha1" && has_value) {
            request.expected.sha1 = argv[++i];
        } else if (arg == "--replaceable" && has_value) {
            request.replaceable.emplace_back(argv[++i]);
        } else if (arg == "--tries" && has_value) {
            request.transient_tries = std::atoi(argv[++i]);
        } else if (arg == "--status") {
            status = true;
        } else if (arg == "--hold-locked" && has_value) {
            request.held_locked = files::utf8_path(argv[++i]);
        } else if (arg.rfind("--", 0) == 0) {
            return usage(arg);
        } else {
            operands.push_back(arg);
        }
    }
    if (operands.size() != 2) {
        return usage(operands.size() > 2 ? operands[2] : "(FOLDER and URL needed)");
    }
    request.folder = files::utf8_path(operands[0]);
    request.address = operands[1];
    morvane::platform::console::enable_status(status);

    const auto result = morvane_test::download_as_program(request);
    nlohmann::json outcome;
    if (result) {
        outcome["name"] = *result;
    } else {
        outcome["error"] = morvane_test::error_json(result.error());
    }
    std::cout << outcome.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return 0;
}
