// The shipped program, run in a fresh folder as a user would, and the run driver in-process.

#include "core/driver.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "catalogue.hpp"
#include "loopback.hpp"
#include "tunnel_proxy.hpp"

namespace morvane {
namespace {

using morvane_test::ChangeDir;
using morvane_test::LoopbackServer;
using morvane_test::run_program;
using morvane_test::TempDir;
using morvane_test::unstamped_lines;
using morvane_test::write_file;
using Lines = std::vector<std::string>;

const char* kEmptyLists = R"({"client":[],"server":[],"both":[],"loader":"l","version":"V"})";
const std::string kPasses = "[]\n\n[]\n\n";  // two list passes over empty lists

TEST(Program, WithoutConfigurationPrintsOnlyDoneAndWarns) {
    TempDir dir;
    auto result = run_program(dir.path(), MORVANE_BINARY, {"--help", "-x", "extra"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\nDone.\n");
    EXPECT_EQ(unstamped_lines(result.err),
              Lines{"warning: morvane_conf.json: no such file in the working folder"});
}

TEST(Program, ConfigurationProblemsAreWarnedAbout) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& config)> make;
        std::string out;
        Lines err;
    };
    const std::string config_json = R"({"client_type":"client","mod_lists":["list.json"]})";
    const Case cases[] = {
        {"not JSON",
         [](const auto& config) { write_file(config, R"({"client_type":)"); },
         "\nDone.\n",
         {"warning: morvane_conf.json: not a JSON document: parse error at line 1, column 16: "
          "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
          "literal"}},
        {"a wrong-typed member",
         [](const auto& config) {
             write_file(config, R"({"client_type":"client","mod_lists":"list.json"})");
         },
         "\nDone.\n",
         {"warning: morvane_conf.json: JSON value at /mod_lists: expected an array, found a "
          "text"}},
        {"a folder",
         [](const auto& config) { std::filesystem::create_directory(config); },
         "\nDone.\n",
         {"warning: morvane_conf.json: is a folder"}},
        {"a leading byte order mark is skipped",
         [&](const auto& config) { write_file(config, "\xEF\xBB\xBF" + config_json); },
         "list.json\n" + kPasses + "\nDone.\n",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        write_file(dir.path() / "list.json", kEmptyLists);
        c.make(dir.path() / "morvane_conf.json");
        auto result = run_program(dir.path(), MORVANE_BINARY);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(unstamped_lines(result.err), c.err) << result.err;
    }
}

// Every kind of source, good and bad, in one run: each prints its line and two passes; each bad
// one adds a warning naming it and the reason.
TEST(Program, PrintsEachSourceAndItsTwoPassesAndWarnsAboutBadOnes) {
    // 2 MiB of empty names, which would take tens of MiB as records.
    std::string wide = R"({"server":["")";
    for (int i = 0; i < (2 << 20) / 3; ++i) {
        wide += R"(,"")";
    }
    wide += "]}";
    LoopbackServer lists(LoopbackServer::Scheme::http);
    lists.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kEmptyLists, "application/json");
    });
    lists.http().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html></html>", "text/html");
    });
    lists.http().Get("/gone.json", [](const httplib::Request&, httplib::Response& res) {
        res.status = 410;
        res.set_content(kEmptyLists, "application/json");
    });
    // /hop/N redirects to /hop/N-1, and /hop/0 is the list: ten redirects are followed, not 11.
    lists.http().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        if (n == 0) {
            res.set_content(kEmptyLists, "application/json");
        } else {
            res.set_redirect("/hop/" + std::to_string(n - 1));
        }
    });
    lists.start();
    const std::string base = lists.base();
    const std::string with_password =
        "http://user:secret@127.0.0.1:" + std::to_string(lists.port()) + "/list.json";
    const std::string shown_password =
        "http://user:***@127.0.0.1:" + std::to_string(lists.port()) + "/list.json";

    struct Source {
        std::string source;  // as written in the configuration (a JSON string's content)
        std::string printed;
        std::string warning;  // empty: none
    };
    const std::vector<Source> sources = {
        {"local.json", "local.json", ""},
        {"bom.json", "bom.json", ""},
        {base + "/list.json", base + "/list.json", ""},
        {with_password, shown_password, ""},
        {"missing.json", "missing.json", "warning: missing.json: No such file or directory"},
        {"typed.json", "typed.json",
         "warning: typed.json: JSON value at /both: expected an array, found a text"},
        {"folder", "folder", "warning: folder: is a folder"},
        // Wine shows Linux devices to a Windows program as nothing at all.
        {"/dev/zero", "/dev/zero",
         morvane_test::windows_build_under_wine() ? "warning: /dev/zero: No such file or directory"
                                                  : "warning: /dev/zero: not a regular file"},
        {"big.json", "big.json",
         "warning: big.json: larger than " + std::to_string(64 << 20) + " bytes"},
        {"wide.json", "wide.json",
         "warning: wide.json: decoded records would take more than " +
             std::to_string(wide.size() + (1u << 20)) + " bytes"},
        {"local.json\\u0000x", "local.json?x", "warning: local.json?x: the path holds a NUL byte"},
        {base + "/page", base + "/page",
         "warning: " + base +
             "/page: not a JSON document: parse error at line 1, column 1: syntax error while "
             "parsing value - invalid literal; last read: '<'"},
        {base + "/gone.json", base + "/gone.json",
         "warning: " + base + "/gone.json: server returned 410 Gone"},
        {base + "/hop/10", base + "/hop/10", ""},
        {base + "/hop/11", base + "/hop/11",
         "warning: " + base + "/hop/11: GET " + base + "/hop/1: stopped after 10 redirects"},
    };

    TempDir dir;
    write_file(dir.path() / "local.json", kEmptyLists);
    write_file(dir.path() / "bom.json", std::string("\xEF\xBB\xBF") + kEmptyLists);
    write_file(dir.path() / "typed.json", R"({"both":"sodium","client":[]})");
    std::filesystem::create_directory(dir.path() / "folder");
    write_file(dir.path() / "wide.json", wide);
    write_file(dir.path() / "big.json", "");
    std::filesystem::resize_file(dir.path() / "big.json", (64 << 20) + 1);  // sparse
    std::string config = R"({"CLIENT_TYPE":"server","Mod_Lists":[)";
    std::string out;
    Lines err;
    for (size_t i = 0; i < sources.size(); ++i) {
        config += (i > 0 ? ",\"" : "\"") + sources[i].source + "\"";
        out += sources[i].printed + "\n" + kPasses;
        if (!sources[i].warning.empty()) {
            err.push_back(sources[i].warning);
        }
    }
    write_file(dir.path() / "morvane_conf.json", config + "]}");

    auto result = run_program(dir.path(), MORVANE_BINARY, {"ignored"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, out + "\nDone.\n");
    EXPECT_EQ(unstamped_lines(result.err), err) << result.err;
    EXPECT_EQ(result.out.find("secret"), std::string::npos);
    EXPECT_EQ(result.err.find("secret"), std::string::npos);
    // The password still reaches the server, as credentials.
    const auto seen = lists.requests();
    ASSERT_EQ(seen.size(), 4u + 11u + 11u);
    const auto credentials = seen[1].headers.find("Authorization");
    ASSERT_NE(credentials, seen[1].headers.end());
    EXPECT_EQ(credentials->second, "Basic dXNlcjpzZWNyZXQ=");
}

// A mod list address goes through the proxy the environment names, and its server's certificate
// must name the host asked for.
TEST(Program, ListAddressesGoThroughTheProxyAndCheckTheCertificateName) {
    if (morvane_test::routed_by_hosts_file()) {
        GTEST_SKIP() << "a program without the test seam is routed by its hosts file";
    }
    LoopbackServer lists;  // its certificate names lists.test, not wrong.test
    lists.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kEmptyLists, "application/json");
    });
    lists.start();
    morvane_test::TunnelProxy proxy(lists.port());
    proxy.start();
    const std::string port = std::to_string(lists.port());

    struct Case {
        std::string source;
        std::vector<std::string> env;
        std::string warning;               // empty: none
        std::vector<std::string> proxied;  // request lines the proxy read
    };
    const std::vector<Case> cases = {
        {"https://lists.test/list.json",
         {"https_proxy=" + proxy.address()},
         "",
         {"CONNECT lists.test:443 HTTP/1.1"}},
        {"https://wrong.test/list.json",
         {"MORVANE_TEST_CONNECT_TO=wrong.test:443:127.0.0.1:" + port},
         "warning: https://wrong.test/list.json: " + morvane_test::wrong_name_error(),
         {}},
    };
    size_t proxied = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        TempDir dir;
        write_file(dir.path() / "morvane_conf.json",
                   R"({"client_type":"client","mod_lists":[")" + c.source + R"("]})");
        auto env = c.env;
        env.push_back("MORVANE_TEST_CA=" + morvane_test::test_ca_file());
        const auto result = run_program(dir.path(), MORVANE_SEAMED_BINARY, {}, env);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.source + "\n" + kPasses + "\nDone.\n");
        EXPECT_EQ(unstamped_lines(result.err), c.warning.empty() ? Lines{} : Lines{c.warning});
        const auto lines = proxy.request_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(proxied), lines.end()),
                  c.proxied);
        proxied = lines.size();
    }
}

TEST(Program, UnrecognisedClientTypeSelectsNoList) {
    TempDir dir;
    write_file(dir.path() / "list.json", R"({"client":[],"both":[]})");
    for (const char* type : {"Client", "", "everything"}) {
        SCOPED_TRACE(type);
        write_file(dir.path() / "morvane_conf.json",
                   std::string(R"({"client_type":")") + type + R"(","mod_lists":["list.json"]})");
        auto result = run_program(dir.path(), MORVANE_BINARY);
        EXPECT_EQ(result.out, "list.json\n[]\n\n[]\n\n\nDone.\n");
        EXPECT_EQ(result.err, "");
    }
}

#ifndef _WIN32
// A FIFO named as a list would block a reader until some writer comes; it is not read at all.
TEST(RunDriver, AFifoAsListFileIsNotRead) {
    TempDir dir;
    ChangeDir here(dir.path());
    ASSERT_EQ(mkfifo("fifo.json", 0600), 0);
    write_file(dir.path() / "morvane_conf.json",
               R"({"client_type":"client","mod_lists":["fifo.json"]})");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto running = std::async(std::launch::async, [] { return run(); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let a blocked reader go: a writer that comes and leaves at once gives it end of file.
        const int fd = open("fifo.json", O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            close(fd);
        }
        ADD_FAILURE() << "the run blocked on the FIFO";
    }
    const platform::Result<void> done = running.get();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(out, "fifo.json\n" + kPasses + "\nDone.\n");
    EXPECT_EQ(unstamped_lines(err), Lines{"warning: fifo.json: not a regular file"}) << err;
}
#endif

}  // namespace
}  // namespace morvane
