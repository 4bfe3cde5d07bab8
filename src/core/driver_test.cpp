// The shipped program, run in a fresh folder as a user would.

#include "core/driver.hpp"

#include <gtest/gtest.h>

#include "loopback.hpp"

namespace morvane {
namespace {

using morvane_test::LoopbackServer;
using morvane_test::run_program;
using morvane_test::TempDir;
using morvane_test::write_file;

const char* kEmptyLists = R"({"client":[],"server":[],"both":[],"loader":"L","version":"V"})";

TEST(Program, WithoutConfigurationPrintsOnlyDone) {
    TempDir dir;
    auto result = run_program(dir.path(), MORVANE_BINARY, {"--help", "-x", "extra"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\nDone.\n");
    EXPECT_EQ(result.err, "");
}

TEST(Program, PrintsEachSourceAndItsTwoPasses) {
    LoopbackServer lists(LoopbackServer::Scheme::http);
    lists.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(kEmptyLists, "application/json");
    });
    lists.http().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html></html>", "text/html");
    });
    lists.start();
    const std::string web = lists.base() + "/list.json";
    const std::string with_password =
        "http://user:secret@127.0.0.1:" + std::to_string(lists.port()) + "/list.json";
    const std::string page = lists.base() + "/page";

    TempDir dir;
    write_file(dir.path() / "local.json", kEmptyLists);
    write_file(dir.path() / "morvane_conf.json",
               R"({"CLIENT_TYPE":"server","Mod_Lists":["local.json",")" + web +
                   R"(","missing.json",")" + page + R"(",")" + with_password + R"("]})");
    auto result = run_program(dir.path(), MORVANE_BINARY, {"ignored"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::string passes = "[]\n\n[]\n\n";
    EXPECT_EQ(result.out, "local.json\n" + passes + web + "\n" + passes + "missing.json\n" +
                              passes + page + "\n" + passes + "http://user:***@127.0.0.1:" +
                              std::to_string(lists.port()) + "/list.json\n" + passes + "\nDone.\n");
    EXPECT_EQ(result.out.find("secret"), std::string::npos);
    // The password still reaches the server, as credentials.
    EXPECT_EQ(lists.requests().back().headers.find("Authorization")->second,
              "Basic dXNlcjpzZWNyZXQ=");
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
    }
}

}  // namespace
}  // namespace morvane
