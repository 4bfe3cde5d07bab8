#include "core/web_stuff.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "compress.hpp"
#include "core/records.hpp"
#include "loopback.hpp"
#include "probe.hpp"

namespace morvane {
namespace {

using morvane_test::LoopbackServer;

const char* kListJson =
    R"({"client":["alpha"],"both":["beta"],"loader":"fabric","version":"1.21"})";

class JsonFetch : public ::testing::Test {
  protected:
    void SetUp() override {
        server.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kListJson, "application/json");
        });
        server.http().Get("/gzip.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Encoding", "gzip");
            res.set_content(morvane_test::gzip(kListJson), "application/json");
        });
        server.http().Get("/bom.json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("\xEF\xBB\xBF") + kListJson, "application/json");
        });
        server.http().Get("/gone.json", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content(kListJson, "application/json");
        });
        // About 64 KiB that unpack to 65 MiB.
        server.http().Get("/bomb.json", [](const httplib::Request&, httplib::Response& res) {
            static const std::string bomb =
                morvane_test::gzip(std::string(std::size_t{65} << 20, ' '));
            res.set_header("Content-Encoding", "gzip");
            res.set_content(bomb, "application/json");
        });
        server.http().Get("/html", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<html><body>Not a list</body></html>", "text/html");
        });
        server.http().Get(R"(/v2/project/([^/]*)/version)", [](const httplib::Request&,
                                                               httplib::Response& res) {
            res.status = 404;
            res.set_content(R"({"error":"not_found","description":"none"})", "application/json");
        });
        server.http().Get(R"(/echo/(.*))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"version":")" + req.target + R"(","loader":")" +
                                req.get_header_value("User-Agent") + R"("})",
                            "application/json");
        });
        server.start("lists.test");
    }

    // Fetches each address in turn with the program's JSON fetch, from one run of the probe
    // program: the Linux build's, or, when the tests drive the Windows build, the Windows build's
    // under Wine.
    template <typename T>
    std::vector<Fetched<T>> fetch_each(const std::vector<std::string>& addresses) {
        std::vector<std::string> args;
        for (const auto& address : addresses) {
            args.push_back(std::is_same_v<T, ModList> ? "LIST" : "VERSIONS");
            args.push_back(address);
        }
        std::vector<Fetched<T>> results;
        for (const auto& outcome : morvane_test::run_probe(args, {server.route("lists.test")})) {
            auto record = decode<T>(outcome.record);
            if (record.problem) {
                throw std::runtime_error("the probe printed a record that does not decode: " +
                                         record.problem->text);
            }
            Fetched<T>& fetched = results.emplace_back();
            fetched.value = std::move(record.value);
            fetched.status = outcome.status;
            fetched.no_room = outcome.no_room;
            if (!outcome.error.empty()) {
                fetched.error = outcome.result().error();
            }
        }
        if (results.size() != addresses.size()) {
            throw std::runtime_error("the probe gave " + std::to_string(results.size()) +
                                     " outcomes for " + std::to_string(addresses.size()) +
                                     " addresses");
        }
        return results;
    }
    template <typename T>
    Fetched<T> fetch(const std::string& address) {
        return std::move(fetch_each<T>({address}).front());
    }

    LoopbackServer server;
};

TEST_F(JsonFetch, DecodesAListAndKeepsOneConnection) {
    const std::string list = "https://lists.test/list.json";
    for (auto& result : fetch_each<ModList>({list, list, list})) {
        ASSERT_FALSE(result.error) << result.error->text;
        EXPECT_EQ(result.value.Client, std::vector<std::string>{"alpha"});
        EXPECT_EQ(result.value.Both, std::vector<std::string>{"beta"});
        EXPECT_EQ(result.value.Loader, "fabric");
    }
    EXPECT_EQ(server.connections(), 1u);
}

TEST_F(JsonFetch, SendsTheFixedUserAgentAndNormalisedAddress) {
    auto result = fetch<ModList>("https://lists.test/echo/a b/%7e?q=x y");
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.value.Version, "/echo/a%20b/%7e?q=x%20y");
    EXPECT_EQ(result.value.Loader, "morvane/" MORVANE_VERSION);
}

TEST_F(JsonFetch, UnpacksGzipAnswers) {
    auto result = fetch<ModList>("https://lists.test/gzip.json");
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.value.Client, std::vector<std::string>{"alpha"});
}

TEST_F(JsonFetch, AnswersUnpackingBeyond64MiBFail) {
    auto result = fetch<ModList>("https://lists.test/bomb.json");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text, "GET https://lists.test/bomb.json: answer larger than " +
                                      std::to_string(64 << 20) + " bytes");
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.value.Client.empty());
}

TEST_F(JsonFetch, SkipsALeadingByteOrderMark) {
    auto result = fetch<ModList>("https://lists.test/bom.json");
    ASSERT_FALSE(result.error) << result.error->text;
    EXPECT_EQ(result.value.Client, std::vector<std::string>{"alpha"});
}

TEST_F(JsonFetch, ErrorStatusIsTheProblemButTheBodyIsStillDecoded) {
    auto versions = fetch<std::vector<ModData>>("https://lists.test/v2/project/nope/version");
    EXPECT_EQ(versions.status, 404);
    ASSERT_TRUE(versions.error);
    EXPECT_EQ(versions.error->text,
              "GET https://lists.test/v2/project/nope/version: server returned 404 Not Found");
    EXPECT_TRUE(versions.value.empty());

    auto list = fetch<ModList>("https://lists.test/gone.json");
    EXPECT_EQ(list.status, 404);
    ASSERT_TRUE(list.error);
    EXPECT_EQ(list.error->text, "GET https://lists.test/gone.json: server returned 404 Not Found");
    EXPECT_EQ(list.value.Client, std::vector<std::string>{"alpha"});
}

TEST_F(JsonFetch, HtmlBodyGivesAnEmptyListAndSaysWhy) {
    auto result = fetch<ModList>("https://lists.test/html");
    EXPECT_EQ(result.status, 200);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text,
              "GET https://lists.test/html: the answer is a web page (HTML), not the mod list's "
              "file: give the address of the file itself (for a file kept on a code hosting site, "
              "the address of its raw form)");
    EXPECT_TRUE(result.value.Client.empty());
    EXPECT_TRUE(result.value.Loader.empty());
}

TEST_F(JsonFetch, PasswordsNeverReachErrorTexts) {
    auto result = fetch<ModList>("ftp://user:hunter2@lists.test/list.json");
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->text.find("hunter2"), std::string::npos) << result.error->text;
    EXPECT_NE(result.error->text.find("user:***@"), std::string::npos) << result.error->text;
}

// Answers kept for later hold their room until they go: fetches that may not wait find none
// while the kept answers fill what is not kept for the fetch the installation waits for, and
// that fetch still finds its own.
TEST(AnswerRoom, KeptAnswersHoldTheirRoomUntilTheyGo) {
    AnswerRoom room;
    const std::uint64_t ahead = kAnswerRoom - kWaitingRoom;
    ASSERT_TRUE(room.take(ahead, false, nullptr));
    std::optional<RoomHeld> kept;
    kept.emplace(room, ahead);
    EXPECT_FALSE(room.room_for_fetches_ahead());
    EXPECT_FALSE(room.take(1, false, nullptr));
    ASSERT_TRUE(room.take(kWaitingRoom, true, nullptr));
    room.give(kWaitingRoom);
    RoomHeld moved = std::move(*kept);
    kept.reset();
    EXPECT_FALSE(room.room_for_fetches_ahead());
    moved = RoomHeld();
    EXPECT_TRUE(room.room_for_fetches_ahead());
    EXPECT_TRUE(room.take(ahead, false, nullptr));
    room.give(ahead);
}

TEST(IsValidUrl, TellsAddressesFromPaths) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"https://example.com/list.json", true},
        {"HTTP://EXAMPLE.COM/x", true},
        {"http://[::1]:8080/x", true},
        {"ftp://lists.test/x.json", true},
        {"https://user:pw@example.com/a", true},
        {"http://10.0.0.1:/x", true},
        {"http://[v1.x]/", true},
        {"http://[::ffff:1.2.3.4]/", true},
        {"", false},
        {"list.json", false},
        {"lists/a.json", false},
        {"/srv/list.json", false},
        {"C:/mods/list.json", false},
        {"C:\\mods\\list.json", false},
        {"http://", false},
        {"http://exa mple.com/x", false},
        {"http://host:port/x", false},
        {"http://host:80:81/x", false},
        {"http://host/%zz", false},
        {"http://host/%4", false},
        {"https://example.com/a\tb", false},
        {"https://example.com/a\x7f", false},
        {"https://example.com/\r\n", false},
        {"\thttps://example.com/", false},
        {"http://[::1/x", false},
        {"http://[::1]x/", false},
        {"http://[1:2:3:4:5:6:7:8:9]/", false},
        {"http://[::1::2]/", false},
        {"http://[::ffff:1.2.3.256]/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(isValidUrl(c.text), c.valid);
    }
}

}  // namespace
}  // namespace morvane
