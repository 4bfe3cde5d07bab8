#include "core/entry.hpp"

#include "core/advice.hpp"
#include "core/driver.hpp"
#include "platform/console.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/http/http.hpp"
#include "platform/terminal.hpp"

namespace morvane {

int entry(const RunSettings& settings, const std::vector<std::string>& arguments) {
    // Static, so that they are undone only at the process's exit, after the run and its HTTP
    // clients are gone (and the fatal line is written with the console still set up).
    static const platform::terminal::ConsoleSession console;
    static const platform::http::GlobalInit http_library;
    platform::temp_files::remove_on_interrupt();
    if (const auto ignored = arguments_warning(arguments)) {
        platform::console::stamped_line(*ignored);
    }
    if (const auto done = run(settings); !done) {
        platform::console::stamped_line(done.error().text);
        return 1;
    }
    return 0;
}

}  // namespace morvane
