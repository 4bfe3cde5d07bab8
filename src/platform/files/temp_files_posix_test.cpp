// Interrupting a download: the temporary file goes, and the process ends with the signal.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "platform/download/download.hpp"
#include "platform/files/temp_files.hpp"
#include "platform/http/http.hpp"
#include "platform/http/retry.hpp"

namespace {

namespace fs = std::filesystem;
using morvane_test::list_dir;
using morvane_test::TempDir;

// Judges by name alone, so a temporary file counts from its creation, before a byte is in it.
bool has_temporary_file(const fs::path& folder) {
    for (const auto& name : list_dir(folder)) {
        if (morvane::platform::temp_files::is_temp_name(name)) {
            return true;
        }
    }
    return false;
}

// A forked child downloads from a server in this process whose answer never completes, so its
// temporary file is still in use when the signal arrives. The parent then judges the child by its
// wait status and by what is left in the folder.
TEST(TempFilesInterrupt, RemovesTheTemporaryFileAndEndsWithTheSignal) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        TempDir dir;
        const fs::path folder = dir.path() / "mods";
        // Sends a little and then holds the transfer open.
        std::atomic<bool> stopping{false};
        httplib::Server server;
        server.Get("/slow.jar", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider(
                "application/java-archive", [&](size_t offset, httplib::DataSink& sink) {
                    // Only the first call, at offset 0, sends data; later ones return true without
                    // writing, which keeps the answer unfinished until `stopping` is set.
                    if (offset == 0) {
                        return sink.write("0123456789", 10);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    return !stopping && sink.is_writable();
                });
        });
        // Bound before the fork, so that the child's copy of the address holds the real port.
        const int port = server.bind_to_any_port("127.0.0.1");
        ASSERT_GT(port, 0);
        const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/slow.jar";

        // The child starts before any thread of this test does.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // A signal this process was started ignoring would stay ignored: the child starts as
            // a program does from a shell with job control.
            signal(signal_number, SIG_DFL);
            // Has to follow the reset above, since it installs no handler for a signal whose
            // action is SIG_IGN.
            morvane::platform::temp_files::remove_on_interrupt();
            morvane::platform::http::Engine engine;
            morvane::platform::http::Client client(engine, "morvane-test");
            const morvane::platform::RetryPolicy policy;
            morvane::platform::download::Session session;
            morvane::platform::download::download({client, policy, session}, folder, address);
            // Reached only if the download returns; the normal exit then fails the WIFSIGNALED
            // check, and _exit keeps the child out of the test runner's own clean-up.
            _exit(0);
        }
        std::thread serving([&] { server.listen_after_bind(); });
        bool writing = false;
        // Gives up after 1000 waits of 10 ms, about 10 s; the signal is sent even then, so that
        // waitpid does not wait on a stalled download.
        for (int i = 0; i < 1000 && !writing; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            writing = has_temporary_file(folder);
        }
        kill(child, signal_number);
        int status = 0;
        const pid_t ended = waitpid(child, &status, 0);
        // Set before the join so that a provider call still running returns false. The checks come
        // after the join because a failed ASSERT returns, and destroying a joinable thread ends
        // the process.
        stopping = true;
        server.stop();
        serving.join();

        EXPECT_TRUE(writing);
        ASSERT_EQ(ended, child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_EQ(list_dir(folder), std::vector<std::string>{});
    }
}

}  // namespace
