#include "platform/download/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "download_run.hpp"
#include "loopback.hpp"
#include "platform/console.hpp"
#include "platform/files/files.hpp"
#include "platform/hashing.hpp"
#include "platform/http/http.hpp"
#include "platform/terminal.hpp"
#include "probe_json.hpp"
#include "raw_server.hpp"
#include "test_settings.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::platform::download::Expected;
using morvane_test::DownloadRequest;
using morvane_test::list_dir;
using morvane_test::LoopbackServer;
using morvane_test::read_file;
using morvane_test::TempDir;
using morvane_test::write_file;

// A download as the program does it (its download client and retry policy): in this process,
// or, when the tests drive the Windows build, by the download probe (tests/download_probe_main.cpp)
// under Wine, given this process's test settings and status line. The probe's standard error is
// written to this process's.
morvane::platform::Result<std::string> download_with(const DownloadRequest& request) {
    if (!morvane_test::windows_build_under_wine()) {
        return morvane_test::download_as_program(request);
    }
    std::vector<std::string> args;
    if (request.expected.size) {
        args.insert(args.end(), {"--size", std::to_string(*request.expected.size)});
    }
    if (!request.expected.sha512.empty()) {
        args.insert(args.end(), {"--sha512", request.expected.sha512});
    }
    if (!request.expected.sha1.empty()) {
        args.insert(args.end(), {"--sha1", request.expected.sha1});
    }
    for (const auto& name : request.replaceable) {
        args.insert(args.end(), {"--replaceable", name});
    }
    if (request.transient_tries != 0) {
        args.insert(args.end(), {"--tries", std::to_string(request.transient_tries)});
    }
    if (morvane::platform::console::status_enabled()) {
        args.push_back("--status");
    }
    if (!request.held_locked.empty()) {
        args.insert(args.end(), {"--hold-locked", request.held_locked.string()});
    }
    args.insert(args.end(), {request.folder.string(), request.address});
    const TempDir dir;
    auto run = morvane_test::run_program(dir.path(), MORVANE_DOWNLOAD_PROBE, args,
                                         morvane_test::test_settings_environment());
    if (run.status == 1 && run.out.empty() && run.err.empty()) {
        // Now and then Wine ends a program with status 1 and nothing printed, which the probe
        // itself never does (it ends with 0 or 2): started once more.
        std::cerr << "the download probe ended with status 1 before it ran; started again\n";
        run = morvane_test::run_program(dir.path(), MORVANE_DOWNLOAD_PROBE, args,
                                        morvane_test::test_settings_environment());
    }
    std::cerr << run.err;
    const auto outcome = nlohmann::json::parse(run.out, nullptr, false);
    if (run.status != 0 || !outcome.is_object()) {
        return morvane::platform::make_error("the download probe ended with status " +
                                             std::to_string(run.status) + ": " + run.out);
    }
    if (outcome.contains("error")) {
        return morvane_test::error_from_json(outcome["error"]);
    }
    return outcome.value("name", std::string());
}

morvane::platform::Result<std::string> download(const fs::path& folder, const std::string& address,
                                                const Expected& expected = {},
                                                const std::vector<std::string>& replaceable = {}) {
    return download_with(
        {.folder = folder, .address = address, .expected = expected, .replaceable = replaceable});
}

const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";

// The lower-case hex digest of kContent.
std::string digest_of_content(morvane::platform::hashing::Algorithm algorithm) {
    morvane::platform::hashing::Hasher hasher(algorithm);
    hasher.update(kContent);
    return hasher.hex_digest();
}

// Serves `content` at `path` the way a file host does: HEAD and GET, ranges honoured unless
// `accept_ranges` is false (then "Accept-Ranges: none" is announced).
void serve_file(httplib::Server& http, const std::string& path, const std::string& content,
                bool accept_ranges = true) {
    http.Get(path, [content, accept_ranges](const httplib::Request&, httplib::Response& res) {
        res.set_header("Accept-Ranges", accept_ranges ? "bytes" : "none");
        res.set_content(content, "application/java-archive");
    });
}

// Answers 200 with `content` in chunks, announcing no length (and ignoring any Range).
void serve_chunked(httplib::Response& res, const std::string& content) {
    res.status = 200;
    res.set_chunked_content_provider("application/java-archive",
                                     [content](size_t, httplib::DataSink& sink) {
                                         sink.write(content.data(), content.size());
                                         sink.done();
                                         return true;
                                     });
}

// The first byte a request's Range header asks for; 0 without one.
size_t range_from(const httplib::Request& req) {
    const std::string range = req.get_header_value("Range");
    return range.rfind("bytes=", 0) == 0 ? std::stoul(range.substr(6)) : 0;
}

class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = morvane_test::test_settings();
        morvane_test::test_settings().wait_scale = 0;
    }
    void TearDown() override { morvane_test::test_settings() = saved_; }

    void start() {
        // One request per connection, so that no connection kept by the process-wide client
        // holds the server open when it stops.
        server_.http().set_keep_alive_max_count(1);
        server_.start("files.test");
        if (!morvane_test::routed_by_hosts_file()) {
            morvane_test::route_to({server_.route("files.test")});
        }
    }

    // "METHOD target" of every request the server answered.
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        for (const auto& request : server_.requests()) {
            lines.push_back(request.method + " " + request.target);
        }
        return lines;
    }

    // "METHOD" or "METHOD range" of every request answered since the first `before` ones.
    std::vector<std::string> exchanges(size_t before) const {
        std::vector<std::string> lines;
        const auto requests = server_.requests();
        for (size_t i = before; i < requests.size(); ++i) {
            auto range = requests[i].headers.find("Range");
            lines.push_back(requests[i].method +
                            (range == requests[i].headers.end() ? "" : " " + range->second));
        }
        return lines;
    }

    std::string header_of(size_t index, const std::string& name) const {
        const auto requests = server_.requests();
        if (index >= requests.size()) {
            return "<no request>";
        }
        auto found = requests[index].headers.find(name);
        return found == requests[index].headers.end() ? "<none>" : found->second;
    }

    fs::path folder() const { return dir_.path() / "mods"; }

    LoopbackServer server_;
    TempDir dir_;
    morvane::RunSettings saved_;
};

TEST_F(Download, SavesTheFileUnderTheDecodedLastSegmentOfItsPath) {
    struct Case {
        std::string address;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"https://files.test/x/mod.jar", "mod.jar"},
        {"https://files.test/a/mod%2B1.jar", "mod+1.jar"},
        {"https://files.test/a/caf%C3%A9%201.jar", "caf\xC3\xA9 1.jar"},
        {"https://files.test/x/big.jar", "big.jar"},
    };
    // Several 32 KiB blocks and a partial one.
    std::string big;
    for (int i = 0; big.size() < 3 * 32 * 1024 + 100; ++i) {
        big += std::to_string(i) + ",";
    }
    server_.http().Get(R"(/[ax]/.*)", [big](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.path == "/x/big.jar" ? big : kContent, "application/java-archive");
    });
    start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.address);
        const fs::path nested = dir_.path() / std::to_string(i) / "a" / "mods";
        auto result = download(nested, c.address);
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(*result, c.name);
        EXPECT_EQ(list_dir(nested), std::vector<std::string>{c.name});
        EXPECT_EQ(read_file(nested / morvane::platform::files::utf8_path(c.name)),
                  c.name == "big.jar" ? big : kContent);
    }
    const std::vector<std::string> expected = {
        "HEAD /x/mod.jar",           "GET /x/mod.jar",
        "HEAD /a/mod%2B1.jar",       "GET /a/mod%2B1.jar",
        "HEAD /a/caf%C3%A9%201.jar", "GET /a/caf%C3%A9%201.jar",
        "HEAD /x/big.jar",           "GET /x/big.jar",
    };
    EXPECT_EQ(seen(), expected);
    EXPECT_EQ(header_of(1, "Range"), "<none>");
}

TEST_F(Download, TakesNameAndLengthFromTheGetAnswerWhenHeadIsRefused) {
    server_.http().Get("/x/get", [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.status = 405;
            return;
        }
        res.set_header("Content-Disposition", "attachment; filename=\"from-get.jar\"");
        res.set_content(kContent, "application/java-archive");
    });
    start();
    auto result = download(folder(), "https://files.test/x/get");
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(*result, "from-get.jar");
    EXPECT_EQ(read_file(folder() / "from-get.jar"), kContent);
    EXPECT_EQ(seen(), (std::vector<std::string>{"HEAD /x/get", "GET /x/get"}));
}

TEST_F(Download, FollowsTenRedirectsButNotEleven) {
    server_.http().Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        const int left = std::stoi(req.matches[1]);
        res.set_redirect(left > 1 ? "/r/" + std::to_string(left - 1) : "/final/mod.jar", 302);
    });
    serve_file(server_.http(), "/final/mod.jar", kContent);
    start();

    auto ten = download(folder(), "https://files.test/r/10");
    ASSERT_TRUE(ten.has_value()) << ten.error().text;
    EXPECT_EQ(*ten, "mod.jar");
    EXPECT_EQ(read_file(folder() / "mod.jar"), kContent);
    // The GET goes straight to where the HEAD ended.
    EXPECT_EQ(seen().back(), "GET /final/mod.jar");

    const fs::path other = dir_.path() / "other";
    auto eleven = download(other, "https://files.test/r/11");
    ASSERT_FALSE(eleven.has_value());
    const std::string cause = ": stopped after 10 redirects";
    EXPECT_EQ(eleven.error().text.substr(0, 23), "GET https://files.test/");
    ASSERT_GT(eleven.error().text.size(), cause.size());
    EXPECT_EQ(eleven.error().text.substr(eleven.error().text.size() - cause.size()), cause);
    EXPECT_EQ(list_dir(other), std::vector<std::string>{});
}

TEST_F(Download, TakesTheNameFromContentDispositionKeepingItInsideTheFolder) {
    struct Case {
        std::string disposition;
        std::string name;
    };
    const std::vector<Case> cases = {
        {"attachment; filename=\"real-1.0.jar\"", "real-1.0.jar"},
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates.jar", "\xE2\x82\xAC rates.jar"},
        {"attachment; filename=\"../../evil.jar\"", "evil.jar"},
        {"attachment; filename=\"\"", "download.jar"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        server_.http().Get(
            "/d/" + std::to_string(i) + "/download.jar",
            [disposition = cases[i].disposition](const httplib::Request&, httplib::Response& res) {
                res.set_header("Content-Disposition", disposition);
                res.set_content(kContent, "application/java-archive");
            });
    }
    start();
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.disposition);
        const fs::path target = dir_.path() / std::to_string(i) / "mods";
        auto result =
            download(target, "https://files.test/d/" + std::to_string(i) + "/download.jar");
        ASSERT_TRUE(result.has_value()) << result.error().text;
        EXPECT_EQ(*result, c.name);
        EXPECT_EQ(list_dir(target), std::vector<std::string>{c.name});
        EXPECT_EQ(list_dir(target.parent_path()), std::vector<std::string>{"mods"});
    }
}

TEST_F(Download, FailsWhenNoFileNameCanBeDetermined) {
    serve_file(server_.http(), "/", kContent);
    start();
    auto result = download(folder(), "https://files.test/");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "no filename could be determined");
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
}

TEST_F(Download, RefusesAddressesThatAreNotHttp) {
    start();
    const std::vector<std::string> addresses = {"file:///etc/passwd", "ftp://files.test/x"};
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        auto result = download(folder(), address);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "GET " + address + ": unsupported protocol scheme");
        EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
    }
    EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(Download, ReportsAnErrorStatusAndLeavesNothingBehind) {
    struct Case {
        int status;
        std::string text;
        size_t gets;
    };
    const std::vector<Case> cases = {
        {404, "server returned 404 Not Found", 1},
        {403, "server returned 403 Forbidden", 1},
        {503, "server returned 503 Service Unavailable", 3},
        {599, "server returned 599 ", 3},
    };
    for (const auto& c : cases) {
        server_.http().Get("/s/" + std::to_string(c.status) + ".jar",
                           [status = c.status](const httplib::Request&, httplib::Response& res) {
                               res.status = status;
                               res.set_content("error page", "text/plain");
                           });
    }
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const size_t before = server_.requests().size();
        auto result =
            download(folder(), "https://files.test/s/" + std::to_string(c.status) + ".jar");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, c.text);
        EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
        size_t gets = 0;
        const auto lines = seen();
        for (size_t i = before; i < lines.size(); ++i) {
            gets += lines[i].rfind("GET ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(gets, c.gets);
    }
}

// A file of the chosen name already in the folder: kept, refused, completed or replaced.
TEST_F(Download, HandlesAFileOfTheChosenNameThatIsAlreadyThere) {
    using morvane::platform::hashing::Algorithm;
    const std::string sha512 = digest_of_content(Algorithm::sha512);
    const std::string sha1 = digest_of_content(Algorithm::sha1);
    const std::string same_length(kContent.size(), 'k');
    // HEAD and GET with their length; byte ranges offered and honoured.
    serve_file(server_.http(), "/ranges/mod.jar", kContent);
    // No byte ranges offered.
    serve_file(server_.http(), "/plain/mod.jar", kContent, false);
    // Byte ranges offered, yet the GET is answered 200 with the whole file (chunked, which the
    // server does not cut to the range).
    server_.http().Get("/full/mod.jar", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Accept-Ranges", "bytes");
        serve_chunked(res, kContent);
    });
    // HEAD refused: name and length come from the GET answer.
    server_.http().Get("/nohead/mod.jar", [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.status = 405;
            return;
        }
        res.set_content(kContent, "application/java-archive");
    });
    // HEAD without a length; a range beyond the end is refused with the whole length.
    server_.http().Get(
        "/nolength/mod.jar", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("Accept-Ranges", "bytes");
            if (req.method == "HEAD") {
                serve_chunked(res, kContent);
            } else if (range_from(req) >= kContent.size()) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(kContent.size()));
            } else {
                res.set_content(kContent, "application/java-archive");
            }
        });
    // Byte ranges offered, but every ranged GET is refused, without a length.
    server_.http().Get("/refuse/mod.jar", [](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Accept-Ranges", "bytes");
        if (req.has_header("Range")) {
            res.status = 416;
            return;
        }
        res.set_content(kContent, "application/java-archive");
    });
    start();

    struct Case {
        std::string label;
        std::string route;
        std::string existing;
        Expected expected{};
        std::vector<std::string> replaceable{};
        std::string error{};  // empty: success
        std::string after;    // the file's content afterwards
        std::vector<std::string> exchanges;
    };
    const std::string rest = kContent.substr(10);
    const std::string too_long = kContent + "extra";
    const std::vector<std::string> mine = {"mod.jar"};
    const std::vector<Case> cases = {
        {.label = "shorter: completed by a ranged GET",
         .route = "ranges",
         .existing = "ABCDEFGHIJ",
         .after = "ABCDEFGHIJ" + rest,
         .exchanges = {"HEAD", "GET bytes=10-"}},
        {.label = "of the announced length: kept",
         .route = "ranges",
         .existing = same_length,
         .after = same_length,
         .exchanges = {"HEAD"}},
        {.label = "longer than announced",
         .route = "ranges",
         .existing = too_long,
         .error = "bad content length",
         .after = too_long,
         .exchanges = {"HEAD"}},
        {.label = "no ranges offered: rewritten",
         .route = "plain",
         .existing = "XXXXXXXXXX",
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "range not honoured: rewritten",
         .route = "full",
         .existing = "XXXXXXXXXX",
         .after = kContent,
         .exchanges = {"HEAD", "GET bytes=10-"}},
        {.label = "named by the GET, of its length: kept",
         .route = "nohead",
         .existing = same_length,
         .after = same_length,
         .exchanges = {"HEAD", "GET"}},
        {.label = "named by the GET, longer",
         .route = "nohead",
         .existing = too_long,
         .error = "bad content length",
         .after = too_long,
         .exchanges = {"HEAD", "GET"}},
        {.label = "named by the GET, shorter: rewritten",
         .route = "nohead",
         .existing = "short",
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        // A name that may be replaced counts as absent.
        {.label = "replaceable, of the announced length",
         .route = "ranges",
         .existing = same_length,
         .replaceable = mine,
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "replaceable, longer",
         .route = "ranges",
         .existing = too_long,
         .replaceable = mine,
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "replaceable, shorter",
         .route = "ranges",
         .existing = "ABCDEFGHIJ",
         .replaceable = mine,
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "replaceable, named by the GET",
         .route = "nohead",
         .existing = same_length,
         .replaceable = mine,
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "others replaceable",
         .route = "ranges",
         .existing = same_length,
         .replaceable = {"other.jar"},
         .after = same_length,
         .exchanges = {"HEAD"}},
        // Of the announced length, yet not what it is expected to be.
        {.label = "matching its checksum: kept",
         .route = "ranges",
         .existing = kContent,
         .expected = {.size = kContent.size(), .sha512 = sha512, .sha1 = ""},
         .after = kContent,
         .exchanges = {"HEAD"}},
        {.label = "failing sha512",
         .route = "ranges",
         .existing = same_length,
         .expected = {.size = std::nullopt, .sha512 = sha512, .sha1 = ""},
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "failing sha1",
         .route = "ranges",
         .existing = same_length,
         .expected = {.size = kContent.size(), .sha512 = "", .sha1 = sha1},
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "named by the GET, failing sha512",
         .route = "nohead",
         .existing = same_length,
         .expected = {.size = std::nullopt, .sha512 = sha512, .sha1 = ""},
         .after = kContent,
         .exchanges = {"HEAD", "GET"}},
        {.label = "another size in the catalogue",
         .route = "ranges",
         .existing = same_length,
         .expected = {.size = 40, .sha512 = "", .sha1 = ""},
         .error = "mod.jar from https://files.test/ranges/mod.jar: expected size 40, server "
                  "announced 36",
         .after = same_length,
         .exchanges = {"HEAD", "GET"}},
        // A ranged GET refused with 416.
        {.label = "416 gives its size: complete",
         .route = "nolength",
         .existing = kContent,
         .after = kContent,
         .exchanges = {"HEAD", "GET bytes=36-"}},
        {.label = "416 gives its size, failing sha512",
         .route = "nolength",
         .existing = same_length,
         .expected = {.size = std::nullopt, .sha512 = sha512, .sha1 = ""},
         .after = kContent,
         .exchanges = {"HEAD", "GET bytes=36-", "GET"}},
        {.label = "416 gives another size",
         .route = "nolength",
         .existing = kContent + "more",
         .after = kContent,
         .exchanges = {"HEAD", "GET bytes=40-", "GET"}},
        {.label = "no length announced, shorter",
         .route = "nolength",
         .existing = "ABCDEFGHIJ",
         .after = "ABCDEFGHIJ" + rest,
         .exchanges = {"HEAD", "GET bytes=10-"}},
        {.label = "416 without a length",
         .route = "refuse",
         .existing = "ABCDEFGHIJ",
         .after = kContent,
         .exchanges = {"HEAD", "GET bytes=10-", "GET"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.label);
        const fs::path target = dir_.path() / std::to_string(i);
        write_file(target / "mod.jar", c.existing);
        const size_t before = server_.requests().size();
        auto result = download(target, "https://files.test/" + c.route + "/mod.jar", c.expected,
                               c.replaceable);
        EXPECT_EQ(result ? "" : result.error().text, c.error);
        EXPECT_EQ(result ? *result : std::string(), c.error.empty() ? "mod.jar" : "");
        EXPECT_EQ(read_file(target / "mod.jar"), c.after);
        EXPECT_EQ(list_dir(target), std::vector<std::string>{"mod.jar"});
        EXPECT_EQ(exchanges(before), c.exchanges);
    }
}

TEST_F(Download, SetsTheModificationTimeFromLastModified) {
    server_.http().Get("/x/mod.jar", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
        res.set_content(kContent, "application/java-archive");
    });
    start();
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_TRUE(result.has_value()) << result.error().text;
    const auto written = fs::last_write_time(folder() / "mod.jar");
    const auto moment = std::chrono::file_clock::to_sys(written);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(moment.time_since_epoch()).count(),
              784111777);
}

TEST_F(Download, LeavesNothingBehindWhenTheConnectionDrops) {
    server_.http().Get("/x/mod.jar", [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.set_content(kContent, "application/java-archive");
            return;
        }
        res.set_content_provider(kContent.size(), "application/java-archive",
                                 [](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         return false;  // drop the connection part-way
                                     }
                                     sink.write(kContent.data(), 10);
                                     return true;
                                 });
    });
    start();
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_FALSE(result.has_value());
    // In these words on both backends, and tried again.
    EXPECT_EQ(result.error().text,
              "GET https://files.test/x/mod.jar: transfer closed with 26 bytes remaining to read");
    EXPECT_EQ(result.error().kind, morvane::platform::ErrorKind::transient);
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
    const std::vector<std::string> tries = {"HEAD /x/mod.jar", "GET /x/mod.jar", "GET /x/mod.jar",
                                            "GET /x/mod.jar"};
    EXPECT_EQ(seen(), tries);
}

// The file host closes the connection after an answer, without TLS's close_notify, as many
// servers do (and in the body of an answer that runs until the close): the answer's status still
// decides, a 416 to a resumed GET as always, and a body is kept as far as it came, checked by its
// size and checksum. The same on both backends.
TEST_F(Download, ActsOnAnAnswerEndedByAnAbruptCloseAsOnAnyOther) {
    using morvane::platform::hashing::Algorithm;
    const std::string sha512 = digest_of_content(Algorithm::sha512);
    // HEAD: ranges, no length. GET: for /complete/ a 416 with the file's length, else 200 with
    // the file (for /cut/ its first 10 bytes), without a length; each answer's connection then
    // closed abruptly.
    morvane_test::RawServer files([](const morvane_test::RawRequest& request) {
        morvane_test::RawAnswer answer;
        if (request.method == "HEAD") {
            answer.pieces = {
                "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nTransfer-Encoding: chunked\r\n\r\n"};
        } else if (request.target.rfind("/complete/", 0) == 0) {
            answer.pieces = {"HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                             std::to_string(kContent.size()) + "\r\nConnection: close\r\n\r\n"};
        } else {
            const bool cut = request.target.rfind("/cut/", 0) == 0;
            answer.pieces = {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                             (cut ? kContent.substr(0, 10) : kContent)};
        }
        answer.close = true;
        answer.close_notify = false;
        return answer;
    });
    files.start("files.test");
    if (!morvane_test::routed_by_hosts_file()) {
        morvane_test::route_to({files.route("files.test")});
    }
    struct Case {
        std::string route;
        std::string existing;  // empty: none
        std::string error;     // empty: success
        std::string after;     // the file's content afterwards
        std::vector<std::string> exchanges;
    };
    const Expected expected = {.size = kContent.size(), .sha512 = sha512, .sha1 = ""};
    const std::vector<Case> cases = {
        {"complete", kContent, "", kContent, {"HEAD", "GET bytes=36-"}},
        {"whole", "", "", kContent, {"HEAD", "GET"}},
        {"whole", "ABCDEFGHIJ", "", kContent, {"HEAD", "GET bytes=10-"}},  // range not honoured
        {"cut",
         "",
         "mod.jar from https://files.test/cut/mod.jar: expected size 36, got 10",
         "",
         {"HEAD", "GET", "GET"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.route + " " + c.existing);
        const fs::path target = dir_.path() / std::to_string(i);
        fs::create_directories(target);
        if (!c.existing.empty()) {
            write_file(target / "mod.jar", c.existing);
        }
        const size_t before = files.requests().size();
        auto result = download(target, "https://files.test/" + c.route + "/mod.jar", expected);
        EXPECT_EQ(result ? "" : result.error().text, c.error);
        if (c.after.empty()) {
            EXPECT_EQ(list_dir(target), std::vector<std::string>{});
        } else {
            EXPECT_EQ(list_dir(target), std::vector<std::string>{"mod.jar"});
            EXPECT_EQ(read_file(target / "mod.jar"), c.after);
        }
        std::vector<std::string> exchanges;
        const auto requests = files.requests();
        for (size_t r = before; r < requests.size(); ++r) {
            const auto& head = requests[r].head;
            const auto range = head.find("\r\nRange: ");
            exchanges.push_back(
                requests[r].method +
                (range == std::string::npos
                     ? ""
                     : " " + head.substr(range + 9, head.find("\r\n", range + 2) - range - 9)));
        }
        EXPECT_EQ(exchanges, c.exchanges);
    }
}

// The body received is checked against the expected size and checksum. A short body or a
// checksum mismatch is fetched once more; a body longer than expected is stopped and not fetched
// again.
TEST_F(Download, ChecksTheBodyAgainstItsExpectedSizeAndChecksum) {
    using morvane::platform::hashing::Algorithm;
    const std::string sha512 = digest_of_content(Algorithm::sha512);
    const std::string sha1 = digest_of_content(Algorithm::sha1);
    const std::string wrong512(128, 'a');
    const std::string wrong1(40, 'b');
    serve_file(server_.http(), "/x/mod.jar", kContent);
    // No length announced.
    server_.http().Get("/chunked/mod.jar", [](const httplib::Request&, httplib::Response& res) {
        serve_chunked(res, kContent);
    });
    // Far more than any file, without a length.
    constexpr size_t kEndless = 64 << 20;
    std::atomic<size_t> sent{0};
    server_.http().Get(
        "/endless/mod.jar", [&](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "HEAD") {
                res.status = 405;
                return;
            }
            res.set_chunked_content_provider("application/java-archive",
                                             [&](size_t offset, httplib::DataSink& sink) {
                                                 const std::string block(64 * 1024, 'e');
                                                 if (offset >= kEndless) {
                                                     sink.done();
                                                     return true;
                                                 }
                                                 if (!sink.write(block.data(), block.size())) {
                                                     return false;
                                                 }
                                                 sent += block.size();
                                                 return true;
                                             });
        });
    start();
    struct Case {
        std::string address;
        Expected expected;
        std::string error;  // empty: success
        std::vector<std::string> exchanges;
    };
    const std::string x = "https://files.test/x/mod.jar";
    const std::vector<std::string> once = {"HEAD", "GET"};
    const std::vector<std::string> twice = {"HEAD", "GET", "GET"};
    const std::vector<Case> cases = {
        {.address = x,
         .expected = {.size = kContent.size(), .sha512 = sha512, .sha1 = ""},
         .error = "",
         .exchanges = once},
        {.address = x,
         .expected = {.size = std::nullopt, .sha512 = sha512, .sha1 = wrong1},
         .error = "",
         .exchanges = once},  // SHA-1 is not looked at
        {.address = x,
         .expected = {.size = kContent.size(), .sha512 = "", .sha1 = sha1},
         .error = "",
         .exchanges = once},
        {.address = "https://files.test/chunked/mod.jar",
         .expected = {.size = kContent.size(), .sha512 = sha512, .sha1 = ""},
         .error = "",
         .exchanges = once},
        {.address = "https://user:secret@files.test/x/mod.jar",
         .expected = {.size = std::nullopt, .sha512 = wrong512, .sha1 = sha1},
         .error = "mod.jar from https://user:***@files.test/x/mod.jar: expected sha512 " +
                  wrong512 + ", got " + sha512,
         .exchanges = twice},
        {.address = x,
         .expected = {.size = kContent.size(), .sha512 = "", .sha1 = wrong1},
         .error = "mod.jar from " + x + ": expected sha1 " + wrong1 + ", got " + sha1,
         .exchanges = twice},
        {.address = "https://files.test/chunked/mod.jar",
         .expected = {.size = 40, .sha512 = "", .sha1 = ""},
         .error = "mod.jar from https://files.test/chunked/mod.jar: expected size 40, got 36",
         .exchanges = twice},
        {.address = x,
         .expected = {.size = 7, .sha512 = "", .sha1 = ""},
         .error = "mod.jar from " + x + ": expected size 7, server announced 36",
         .exchanges = once},
        {.address = "https://files.test/chunked/mod.jar",
         .expected = {.size = 10, .sha512 = "", .sha1 = ""},
         .error = "mod.jar from https://files.test/chunked/mod.jar: expected size 10, got more "
                  "than 10 bytes",
         .exchanges = once},
        {.address = "https://files.test/endless/mod.jar",
         .expected = {.size = 1000, .sha512 = "", .sha1 = ""},
         .error = "mod.jar from https://files.test/endless/mod.jar: expected size 1000, got more "
                  "than 1000 bytes",
         .exchanges = once},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.address + " " + c.error);
        const fs::path target = dir_.path() / std::to_string(i);
        const size_t before = server_.requests().size();
        auto result = download(target, c.address, c.expected);
        EXPECT_EQ(result ? "" : result.error().text, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(read_file(target / "mod.jar"), kContent);
            EXPECT_EQ(list_dir(target), std::vector<std::string>{"mod.jar"});
        } else {
            EXPECT_EQ(list_dir(target), std::vector<std::string>{});
        }
        EXPECT_EQ(exchanges(before), c.exchanges);
    }
    // The endless body was cut off early, not read to its end.
    EXPECT_LT(sent.load(), kEndless / 2);
}

TEST_F(Download, TriesOnceMoreFromScratchAfterAMismatch) {
    int gets = 0;
    std::vector<std::string> between;  // the folder as the second GET arrives
    const fs::path target = folder();
    server_.http().Get("/x/mod.jar", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_header("Accept-Ranges", "bytes");
        if (req.method == "GET" && ++gets == 2) {
            between = list_dir(target);
        }
        // The first answer to the ranged request is the right length but the wrong bytes (the
        // server cuts the range out of them).
        const bool broken = req.method == "GET" && gets == 1;
        res.set_content(broken ? std::string(kContent.size(), '?') : kContent,
                        "application/java-archive");
    });
    start();
    write_file(folder() / "mod.jar", kContent.substr(0, 10));
    const Expected expected{
        .size = kContent.size(),
        .sha512 = digest_of_content(morvane::platform::hashing::Algorithm::sha512),
        .sha1 = ""};
    auto result = download(folder(), "https://files.test/x/mod.jar", expected);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(read_file(folder() / "mod.jar"), kContent);
    EXPECT_EQ(header_of(1, "Range"), "bytes=10-");
    EXPECT_EQ(header_of(2, "Range"), "<none>");
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{"mod.jar"});
    // Meanwhile the existing file stood untouched beside a hidden temporary file.
    ASSERT_EQ(between.size(), 2u);
    EXPECT_EQ(between[0].substr(0, 9), ".mod.jar.");
    EXPECT_EQ(between[0].substr(between[0].size() - 5), ".part");
    EXPECT_EQ(between[1], "mod.jar");
}

TEST_F(Download, FailsAsStalledWhenTheServerTrickles) {
    std::atomic<bool> stopping{false};
    server_.http().Get("/slow/mod.jar", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "application/java-archive",
                                 [&](size_t, size_t, httplib::DataSink& sink) {
                                     // Two bytes a second, far below what counts as moving.
                                     std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                     return !stopping && sink.write("x", 1);
                                 });
    });
    start();
    morvane_test::test_settings().client.stall_timeout_s = 1;
    auto result = download_with(
        {.folder = folder(), .address = "https://files.test/slow/mod.jar", .transient_tries = 1});
    stopping = true;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, morvane::platform::ErrorKind::transient);
    EXPECT_EQ(result.error().text.rfind("GET https://files.test/slow/mod.jar: ", 0), 0u)
        << result.error().text;
    // libcurl's words for a transfer under 1 KiB/s for the stall time, which they name: the
    // transfer was given up after the 1 s stall time set here, not later.
    EXPECT_NE(result.error().text.find("Less than 1024 bytes/sec transferred the last 1 seconds"),
              std::string::npos)
        << result.error().text;
    // Given up once, not sent again.
    EXPECT_EQ(seen(), (std::vector<std::string>{"HEAD /slow/mod.jar", "GET /slow/mod.jar"}));
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
}

// Temporary files that no running download holds are removed when a download starts in their
// folder; one in use, and names not of the program's form, are left alone.
TEST_F(Download, RemovesAbandonedTemporaryFilesButNotOnesInUse) {
    serve_file(server_.http(), "/x/new.jar", kContent);
    start();
    const std::vector<std::string> abandoned = {".new.jar.0123abcd.part", ".old.jar.89abcdef.part"};
    const std::vector<std::string> others = {".mod.jar.0123ABCD.part", ".mod.jar.part",
                                             "mod.jar.0123abcd.part", "old.jar"};
    const std::string in_use = ".mod.jar.fedcba98.part";
    for (const auto& name : abandoned) {
        write_file(folder() / name, "left behind");
    }
    for (const auto& name : others) {
        write_file(folder() / name, "not ours");
    }
    write_file(folder() / in_use, "being written");

    // The download fails if the file cannot be held locked meanwhile.
    auto result = download_with({.folder = folder(),
                                 .address = "https://files.test/x/new.jar",
                                 .held_locked = folder() / in_use});
    ASSERT_TRUE(result.has_value()) << result.error().text;
    std::vector<std::string> left = others;
    left.push_back(in_use);
    left.push_back("new.jar");
    std::sort(left.begin(), left.end());
    EXPECT_EQ(list_dir(folder()), left);
    EXPECT_EQ(read_file(folder() / in_use), "being written");
}

TEST_F(Download, ReportsADestinationThatIsNotAFolder) {
    start();
    write_file(folder(), "a file");
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text, "error checking destination directory: Not a directory");
    EXPECT_EQ(seen(), std::vector<std::string>{});
}

TEST_F(Download, DrawsProgressOnlyWhenTheStatusLineIsEnabled) {
    serve_file(server_.http(), "/x/mod.jar", kContent);
    start();
    const bool automatic = morvane::platform::terminal::stderr_takes_status_line();
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        morvane::platform::console::enable_status(enabled);
        const fs::path target = dir_.path() / (enabled ? "on" : "off");
        testing::internal::CaptureStderr();
        auto result = download(target, "https://files.test/x/mod.jar");
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(result.has_value()) << result.error().text;
        if (!enabled) {
            EXPECT_EQ(err, "");
            continue;
        }
        // The run's progress: files received of those begun, bytes of all, the rate.
        const std::string start = "\r0/1 files  36 B/36 B  ";
        ASSERT_EQ(err.substr(0, start.size()), start);
        const size_t drawn = err.find('\r', 1);
        ASSERT_NE(drawn, std::string::npos);
        EXPECT_EQ(err.substr(drawn), "\r" + std::string(drawn - 1, ' ') + "\r");
    }
    morvane::platform::console::enable_status(automatic);
}

TEST(DownloadProgress, FormatsNameSizesAndRate) {
    struct Case {
        std::string name;
        std::uint64_t received;
        std::optional<std::uint64_t> total;
        double rate;
        std::string line;
    };
    const std::vector<Case> cases = {
        {.name = "mod.jar",
         .received = 0,
         .total = 0,
         .rate = 0,
         .line = "mod.jar  0 B/0 B  0 B/s"},
        {.name = "mod.jar",
         .received = 1023,
         .total = std::nullopt,
         .rate = 1023.9,
         .line = "mod.jar  1023 B  1023 B/s"},
        {.name = "mod.jar",
         .received = 1024,
         .total = 3 * 1024 * 1024,
         .rate = 512 * 1024,
         .line = "mod.jar  1.0 KiB/3.0 MiB  512.0 KiB/s"},
        {.name = "big.zip",
         .received = 1536ull * 1024 * 1024,
         .total = 5ull << 40,
         .rate = 1.5 * 1024 * 1024,
         .line = "big.zip  1.5 GiB/5.0 TiB  1.5 MiB/s"},
        {.name = "3/12 files",
         .received = 1,
         .total = std::nullopt,
         .rate = 0,
         .line = "3/12 files  1 B  0 B/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(morvane::platform::download::progress_line(c.name, c.received, c.total, c.rate),
                  c.line);
    }
}

TEST(DownloadStatusLine, RedrawsOverLongerTextAndErasesBeforeALine) {
    const bool automatic = morvane::platform::terminal::stderr_takes_status_line();
    morvane::platform::console::enable_status(true);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    morvane::platform::console::status("abcdef");
    morvane::platform::console::status("xy");
    morvane::platform::console::line("done");
    morvane::platform::console::clear_status();  // nothing on show: writes nothing
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    morvane::platform::console::enable_status(automatic);
    EXPECT_EQ(err, "\rabcdef\rxy    \r      \r");
    EXPECT_EQ(out, "done\n");
}

}  // namespace
