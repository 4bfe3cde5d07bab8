// The program as the tests run it: the same run, with the HTTP layer's test seam set from the
// environment so that the fixed catalogue and file host addresses reach loopback servers.
// Only the tests build this; the shipped program has no such settings.

#include <cstdlib>

#include "core/driver.hpp"
#include "hooks_from_env.hpp"
#include "platform/console.hpp"
#include "platform/http.hpp"
#include "platform/temp_files.hpp"
#include "platform/terminal.hpp"

int main() {
    static const morvane::platform::terminal::ConsoleSession console;
    static const morvane::platform::http::GlobalInit http_library;
    // Temporary files of transfers in progress go when the run is interrupted.
    morvane::platform::temp_files::remove_on_interrupt();
    morvane_test::set_test_hooks_from_environment();
    const char* one_step = std::getenv("MORVANE_TEST_ONE_STEP");
    if (const auto failure = morvane::run(one_step == nullptr || *one_step == '\0')) {
        morvane::platform::console::stamped_line(failure->text);
        return 1;
    }
    return 0;
}
