#include "platform/download.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/network.hpp"
#include "loopback.hpp"
#include "platform/console.hpp"
#include "platform/files.hpp"
#include "platform/hashing.hpp"
#include "platform/http.hpp"
#include "platform/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using morvane::platform::download::Expected;
using morvane_test::list_dir;
using morvane_test::LoopbackServer;
using morvane_test::read_file;
using morvane_test::TempDir;
using morvane_test::write_file;

// The download client as the program uses it: its client and retry policy.
template <typename... Args>
morvane::platform::Result<std::string> download(Args&&... args) {
    return morvane::platform::download::download(
        morvane::platform::download::Transport{morvane::download_client(), morvane::retry_policy()},
        std::forward<Args>(args)...);
}

const std::string kContent = "0123456789abcdefghijklmnopqrstuvwxyz";

// Serves `content` at `path` the way a file host does: HEAD and GET, ranges honoured unless
// `accept_ranges` is false (then "Accept-Ranges: none" is announced).
void serve_file(httplib::Server& http, const std::string& path, const std::string& content,
                bool accept_ranges = true) {
    http.Get(path, [content, accept_ranges](const httplib::Request&, httplib::Response& res) {
        res.set_header("Accept-Ranges", accept_ranges ? "bytes" : "none");
        res.set_content(content, "application/java-archive");
    });
}

class Download : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_ = morvane::platform::http::test_hooks();
        morvane::platform::http::TestHooks hooks = saved_;
        hooks.retry_delay_scale = 0;
        morvane::platform::http::set_test_hooks(hooks);
    }
    void TearDown() override { morvane::platform::http::set_test_hooks(saved_); }

    void start() {
        // One request per connection, so that no connection kept by the process-wide client
        // holds the server open when it stops.
        server_.http().set_keep_alive_max_count(1);
        server_.start();
        morvane_test::route_to({server_.route("files.test")});
    }

    // "METHOD target" of every request the server answered.
    std::vector<std::string> seen() const {
        std::vector<std::string> lines;
        for (const auto& request : server_.requests()) {
            lines.push_back(request.method + " " + request.target);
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
    morvane::platform::http::TestHooks saved_;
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
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(result.value, c.name);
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
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.value, "from-get.jar");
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
    ASSERT_FALSE(ten.error) << ten.error->text;
    EXPECT_EQ(ten.value, "mod.jar");
    EXPECT_EQ(read_file(folder() / "mod.jar"), kContent);
    // The GET goes straight to where the HEAD ended.
    EXPECT_EQ(seen().back(), "GET /final/mod.jar");

    const fs::path other = dir_.path() / "other";
    auto eleven = download(other, "https://files.test/r/11");
    ASSERT_TRUE(eleven.error);
    const std::string cause = ": stopped after 10 redirects";
    EXPECT_EQ(eleven.error->text.substr(0, 23), "GET https://files.test/");
    ASSERT_GT(eleven.error->text.size(), cause.size());
    EXPECT_EQ(eleven.error->text.substr(eleven.error->text.size() - cause.size()), cause);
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
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(result.value, c.name);
        EXPECT_EQ(list_dir(target), std::vector<std::string>{c.name});
        EXPECT_EQ(list_dir(target.parent_path()), std::vector<std::string>{"mods"});
    }
}

TEST_F(Download, FailsWhenNoFileNameCanBeDetermined) {
    serve_file(server_.http(), "/", kContent);
    start();
    auto result = download(folder(), "https://files.test/");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text, "no filename could be determined");
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
}

TEST_F(Download, RefusesAddressesThatAreNotHttp) {
    start();
    const std::vector<std::string> addresses = {"file:///etc/passwd", "ftp://files.test/x"};
    for (const auto& address : addresses) {
        SCOPED_TRACE(address);
        auto result = download(folder(), address);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->text, "GET " + address + ": unsupported protocol scheme");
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
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->text, c.text);
        EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
        size_t gets = 0;
        const auto lines = seen();
        for (size_t i = before; i < lines.size(); ++i) {
            gets += lines[i].rfind("GET ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(gets, c.gets);
    }
}

TEST_F(Download, CompletesAnExistingPartialFileWithARangedGet) {
    serve_file(server_.http(), "/x/mod.jar", kContent);
    start();
    // Bytes unlike the server's show that the existing ones were kept and the rest appended.
    write_file(folder() / "mod.jar", "ABCDEFGHIJ");
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(read_file(folder() / "mod.jar"), "ABCDEFGHIJ" + kContent.substr(10));
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{"mod.jar"});
    EXPECT_EQ(seen(), (std::vector<std::string>{"HEAD /x/mod.jar", "GET /x/mod.jar"}));
    EXPECT_EQ(header_of(1, "Range"), "bytes=10-");
}

TEST_F(Download, RewritesAnExistingFileWhenRangesAreNotOfferedOrNotHonoured) {
    struct Case {
        std::string path;
        std::string range;  // the Range header the GET carried
    };
    // No Accept-Ranges: a plain GET.
    serve_file(server_.http(), "/plain/mod.jar", kContent, false);
    // Accept-Ranges announced, yet the GET is answered 200 with the whole file (chunked, which
    // the server does not cut to the range).
    server_.http().Get("/full/mod.jar", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Accept-Ranges", "bytes");
        res.status = 200;
        res.set_chunked_content_provider("application/java-archive",
                                         [](size_t, httplib::DataSink& sink) {
                                             sink.write(kContent.data(), kContent.size());
                                             sink.done();
                                             return true;
                                         });
    });
    start();
    const std::vector<Case> cases = {{"/plain/mod.jar", "<none>"}, {"/full/mod.jar", "bytes=10-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const fs::path target = dir_.path() / c.path.substr(1, 4);
        write_file(target / "mod.jar", "XXXXXXXXXX");
        const size_t before = server_.requests().size();
        auto result = download(target, "https://files.test" + c.path);
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(read_file(target / "mod.jar"), kContent);
        EXPECT_EQ(list_dir(target), std::vector<std::string>{"mod.jar"});
        EXPECT_EQ(header_of(before + 1, "Range"), c.range);
    }
}

TEST_F(Download, KeepsAnExistingFileOfTheAnnouncedLengthWithoutTransfer) {
    serve_file(server_.http(), "/x/mod.jar", kContent);
    start();
    const std::string same_length(kContent.size(), 'k');
    write_file(folder() / "mod.jar", same_length);
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.value, "mod.jar");
    EXPECT_EQ(read_file(folder() / "mod.jar"), same_length);
    EXPECT_EQ(seen(), std::vector<std::string>{"HEAD /x/mod.jar"});
}

TEST_F(Download, ChecksAnExistingFileAgainstTheGetAnswerWhenHeadIsRefused) {
    server_.http().Get("/x/mod.jar", [](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "HEAD") {
            res.status = 405;
            return;
        }
        res.set_content(kContent, "application/java-archive");
    });
    start();
    struct Case {
        std::string existing;
        std::string error;  // empty: success
        std::string after;
    };
    const std::vector<Case> cases = {
        {std::string(kContent.size(), 'k'), "", std::string(kContent.size(), 'k')},
        {kContent + "more", "bad content length", kContent + "more"},
        {"short", "", kContent},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.existing);
        write_file(folder() / "mod.jar", c.existing);
        auto result = download(folder(), "https://files.test/x/mod.jar");
        EXPECT_EQ(result.error ? result.error->text : "", c.error);
        EXPECT_EQ(read_file(folder() / "mod.jar"), c.after);
        EXPECT_EQ(list_dir(folder()), std::vector<std::string>{"mod.jar"});
    }
}

TEST_F(Download, RefusesAnExistingFileLongerThanAnnounced) {
    serve_file(server_.http(), "/x/mod.jar", kContent);
    start();
    write_file(folder() / "mod.jar", kContent + "extra");
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text, "bad content length");
    EXPECT_EQ(read_file(folder() / "mod.jar"), kContent + "extra");
    EXPECT_EQ(seen(), std::vector<std::string>{"HEAD /x/mod.jar"});
}

TEST_F(Download, SetsTheModificationTimeFromLastModified) {
    server_.http().Get("/x/mod.jar", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT");
        res.set_content(kContent, "application/java-archive");
    });
    start();
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_FALSE(result.error) << result.error->text;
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
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text.rfind("GET https://files.test/x/mod.jar: ", 0), 0u)
        << result.error->text;
    EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
    const std::vector<std::string> tries = {"HEAD /x/mod.jar", "GET /x/mod.jar", "GET /x/mod.jar",
                                            "GET /x/mod.jar"};
    EXPECT_EQ(seen(), tries);
}

TEST_F(Download, RefusesAFileThatFailsItsCheckAfterTwoTries) {
    const std::string sha512 = morvane::platform::hashing::hex_digest(
        morvane::platform::hashing::Algorithm::sha512, kContent);
    const std::string sha1 = morvane::platform::hashing::hex_digest(
        morvane::platform::hashing::Algorithm::sha1, kContent);
    const std::string wrong512(128, 'a');
    const std::string wrong1(40, 'b');
    struct Case {
        std::string address;
        Expected expected;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"https://files.test/x/mod.jar",
         {7, "", ""},
         "mod.jar from https://files.test/x/mod.jar: expected size 7, got 36"},
        {"https://user:secret@files.test/x/mod.jar",
         {std::nullopt, wrong512, sha1},
         "mod.jar from https://user:***@files.test/x/mod.jar: expected sha512 " + wrong512 +
             ", got " + sha512},
        {"https://files.test/x/mod.jar",
         {kContent.size(), "", wrong1},
         "mod.jar from https://files.test/x/mod.jar: expected sha1 " + wrong1 + ", got " + sha1},
    };
    serve_file(server_.http(), "/x/mod.jar", kContent);
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const size_t before = server_.requests().size();
        auto result = download(folder(), c.address, c.expected);
        ASSERT_TRUE(result.error);
        EXPECT_EQ(result.error->text, c.error);
        EXPECT_EQ(list_dir(folder()), std::vector<std::string>{});
        const auto lines = seen();
        EXPECT_EQ(
            std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
            (std::vector<std::string>{"HEAD /x/mod.jar", "GET /x/mod.jar", "GET /x/mod.jar"}));
    }
}

TEST_F(Download, AcceptsAFileMatchingItsCheck) {
    const std::string sha512 = morvane::platform::hashing::hex_digest(
        morvane::platform::hashing::Algorithm::sha512, kContent);
    const std::string sha1 = morvane::platform::hashing::hex_digest(
        morvane::platform::hashing::Algorithm::sha1, kContent);
    const std::vector<Expected> cases = {
        {kContent.size(), sha512, ""},
        {std::nullopt, sha512, std::string(40, 'b')},  // SHA-1 is not looked at
        {kContent.size(), "", sha1},
    };
    serve_file(server_.http(), "/x/mod.jar", kContent);
    start();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const fs::path target = dir_.path() / std::to_string(i);
        auto result = download(target, "https://files.test/x/mod.jar", cases[i]);
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(read_file(target / "mod.jar"), kContent);
    }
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
        if (req.method == "GET" && gets == 1) {
            res.status = 206;  // a broken first answer to the ranged request
            res.set_header("Content-Range", "bytes 10-35/36");
            res.set_content(std::string(26, '?'), "application/java-archive");
            return;
        }
        res.status = 200;
        res.set_content(kContent, "application/java-archive");
    });
    start();
    write_file(folder() / "mod.jar", kContent.substr(0, 10));
    const Expected expected{kContent.size(),
                            morvane::platform::hashing::hex_digest(
                                morvane::platform::hashing::Algorithm::sha512, kContent),
                            ""};
    auto result = download(folder(), "https://files.test/x/mod.jar", expected);
    ASSERT_FALSE(result.error) << result.error->text;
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

TEST_F(Download, ReportsADestinationThatIsNotAFolder) {
    start();
    write_file(folder(), "a file");
    auto result = download(folder(), "https://files.test/x/mod.jar");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text, "error checking destination directory: Not a directory");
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
        ASSERT_FALSE(result.error) << result.error->text;
        if (!enabled) {
            EXPECT_EQ(err, "");
            continue;
        }
        const std::string start = "\rmod.jar  36 B/36 B  ";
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
        {"mod.jar", 0, 0, 0, "mod.jar  0 B/0 B  0 B/s"},
        {"mod.jar", 1023, std::nullopt, 1023.9, "mod.jar  1023 B  1023 B/s"},
        {"mod.jar", 1024, 3 * 1024 * 1024, 512 * 1024, "mod.jar  1.0 KiB/3.0 MiB  512.0 KiB/s"},
        {"big.zip", 1536ull * 1024 * 1024, 5ull << 40, 1.5 * 1024 * 1024,
         "big.zip  1.5 GiB/5.0 TiB  1.5 MiB/s"},
        {std::string(40, 'n'), 1, std::nullopt, 0, std::string(40, 'n') + "  1 B  0 B/s"},
        {std::string(41, 'n'), 1, std::nullopt, 0, std::string(37, 'n') + "...  1 B  0 B/s"},
        {"\xC3\xA9" + std::string(40, 'e'), 1, std::nullopt, 0,
         "\xC3\xA9" + std::string(36, 'e') + "...  1 B  0 B/s"},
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
