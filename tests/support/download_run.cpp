/*
 * Runs one download with quotas, retry policy, HTTP engine, clients and session all created for
 * that call, and with the waits and client settings taken from this process's test settings.
 */
#include "download_run.hpp"

#include <optional>
#include <utility>

#include "core/clients.hpp"
#include "platform/files/file_io.hpp"
#include "platform/files/files.hpp"
#include "test_settings.hpp"

namespace morvane_test {

morvane::platform::Result<std::string> download_as_program(const DownloadRequest& request) {
    namespace files = morvane::platform::files;
    // Declared outside the block below so that the opened file lives until the function returns,
    // after the download has ended; stays empty when no file is to be held.
    std::optional<files::File> held;
    if (!request.held_locked.empty()) {
        auto opened = files::File::open_read(request.held_locked);
        if (!opened) {
            return std::move(opened.error());
        }
        if (!opened->try_lock()) {
            return morvane::platform::make_error("cannot lock " +
                                                 files::utf8_name(request.held_locked));
        }
        held = std::move(*opened);
    }
    morvane::platform::Quotas quotas;
    morvane::platform::RetryPolicy retry =
        morvane::announcing_retry_policy(quotas, test_settings().wait_scale);
    // 0 keeps the policy's own count; 3, say, replaces it with 3.
    if (request.transient_tries != 0) {
        retry.transient_tries = request.transient_tries;
    }
    // Declared before the clients built on it, so it is destroyed after them.
    morvane::platform::http::Engine engine;
    morvane::Clients clients(engine, test_settings().client);
    morvane::platform::download::Session session;
    return morvane::platform::download::download({clients.download, retry, session}, request.folder,
                                                 request.address, request.expected,
                                                 request.replaceable);
}

}  // namespace morvane_test
