// The shipped program, run in a fresh folder as a user would, and the run driver in-process.

#include "core/driver.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <utility>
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

// The working folder as the program names it: under Wine, a Windows path on drive Z:.
std::string folder_as_named(const std::filesystem::path& dir) {
    const std::string path = std::filesystem::canonical(dir).string();
    if (!morvane_test::windows_build_under_wine()) {
        return path;
    }
    std::string windows = "Z:" + path;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    return windows;
}

const std::string kIgnored =
    "): morvane takes none; what it installs is written in morvane_conf.json in the working folder";

TEST(Program, WithoutConfigurationPrintsOnlyDoneAndWarns) {
    TempDir dir;
    auto result = run_program(dir.path(), MORVANE_BINARY, {"--help", "-x", "extra"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "\nDone.\n");
    EXPECT_EQ(unstamped_lines(result.err),
              (Lines{"warning: arguments are ignored (\"--help\", \"-x\", \"extra\"" + kIgnored,
                     "warning: morvane_conf.json: no such file in the working folder (" +
                         folder_as_named(dir.path()) + ")"}));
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
             "/page: the answer is a web page (HTML), not the mod list's file: give the address "
             "of the file itself (for a file kept on a code hosting site, the address of its raw "
             "form)"},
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
    Lines err = {"warning: arguments are ignored (\"ignored\"" + kIgnored};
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

// Addresses go out as written: a mod list address with "/a/../" in its path, and the catalogue
// query of a listed name "." or "..", which is one path segment of its address and must not
// reach another endpoint of the catalogue.
TEST(Program, SendsEveryAddressAsWritten) {
    morvane_test::FakeModrinth catalogue;  // knows no project
    catalogue.start();
    LoopbackServer lists;
    lists.http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"client":[".",".."],"both":[],"loader":"L","version":"V"})",
                        "application/json");
    });
    lists.start("lists.test");
    TempDir dir;
    write_file(dir.path() / "morvane_conf.json",
               R"({"client_type":"client","mod_lists":["https://lists.test/a/../list.json"]})");
    auto env = catalogue.env();
    env[0] += "," + lists.route("lists.test");  // MORVANE_TEST_CONNECT_TO
    const auto result = run_program(dir.path(), MORVANE_SEAMED_BINARY, {}, env);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "https://lists.test/a/../list.json\n[. ..]\n.\n..\n\nSearching for . L V\n"
              "Searching for . L V\nNo valid version found for .. Skipping...\n"
              "Searching for .. L V\nSearching for .. L V\n"
              "No valid version found for ... Skipping...\n[]\n\n\nDone.\n");
    std::vector<std::string> seen;
    for (const auto& request : lists.requests()) {
        seen.push_back(request.method + " " + request.target);
    }
    EXPECT_EQ(seen, Lines{"GET /a/../list.json"});
    std::multiset<std::string> queries;
    for (const auto& request : catalogue.api.requests()) {
        queries.insert(request.target.substr(0, request.target.find('?')));
    }
    // Each name is asked for twice: its fallback name is the same.
    EXPECT_EQ(queries,
              (std::multiset<std::string>{"/v2/project/./version", "/v2/project/./version",
                                          "/v2/project/../version", "/v2/project/../version"}));
}

TEST(Program, UnrecognisedClientTypeSelectsNoList) {
    TempDir dir;
    write_file(dir.path() / "list.json", R"({"client":[],"both":[]})");
    const std::string only_both = "so only the mod lists' \"both\" lists are installed";
    const std::pair<const char*, std::string> cases[] = {
        {"Client",
         "client_type \"Client\" is not \"client\", \"server\" or \"both\" (spelt exactly "
         "so), " +
             only_both + ": write \"client\""},
        {"", "no client_type, " + only_both +
                 ": write \"client_type\": \"client\", \"server\" or \"both\""},
        {"everything",
         "client_type \"everything\" is not \"client\", \"server\" or \"both\" (spelt "
         "exactly so), " +
             only_both + ": write one of those three"},
    };
    for (const auto& [type, advice] : cases) {
        SCOPED_TRACE(type);
        write_file(dir.path() / "morvane_conf.json",
                   std::string(R"({"client_type":")") + type + R"(","mod_lists":["list.json"]})");
        auto result = run_program(dir.path(), MORVANE_BINARY);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "list.json\n[]\n\n[]\n\n\nDone.\n");
        EXPECT_EQ(unstamped_lines(result.err), Lines{"warning: morvane_conf.json: " + advice});
    }
}

// ASCII text as UTF-16, little-endian, as Windows PowerShell's ">" writes it.
std::string utf16le(const std::string& ascii, bool byte_order_mark) {
    std::string text = byte_order_mark ? "\xFF\xFE" : "";
    for (const char c : ascii) {
        text += c;
        text += '\0';
    }
    return text;
}

// The mistakes players make in what they write: the run goes on as it did (standard output, exit
// status, no request of its own), and standard error says what is wrong and what to write
// instead, one line per mistake and document.
TEST(Program, SaysWhatToWriteInsteadOfCommonMistakes) {
    LoopbackServer lists(LoopbackServer::Scheme::http);
    lists.http().Get("/page", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!DOCTYPE html><html><body>list.json</body></html>", "text/html");
    });
    lists.http().Get("/plain", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("\n  <html><body>list.json</body></html>", "text/plain");
    });
    lists.http().Get("/list.json", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"Loader":"Fabric","m\u001bods":[],"both":[]})", "application/json");
    });
    lists.start();
    const std::string page = lists.base() + "/page";
    const std::string plain = lists.base() + "/plain";
    const std::string fetched = lists.base() + "/list.json";
    const std::string web_page =
        ": the answer is a web page (HTML), not the mod list's file: give the address of the file "
        "itself (for a file kept on a code hosting site, the address of its raw form)";

    const std::string config = R"({"client_type":"client","mod_lists":["list.json"]})";
    const std::string listed = "list.json\n" + kPasses + "\nDone.\n";
    const std::string mod_list_members =
        "; a mod list's members are \"loader\", \"version\", \"client\", \"server\" and \"both\"";
    std::string million = R"({")" + std::string(100, 'k') + R"(":0)";
    for (int i = 0; i < 1'000'000; ++i) {
        million += ",\"m" + std::to_string(i) + "\":0";
    }
    million += "}";
    std::string shown_million = "\"" + std::string(64, 'k') + "...\"";
    for (int i = 0; i < 19; ++i) {
        shown_million += ", \"m" + std::to_string(i) + "\"";
    }
    std::vector<std::string> many_arguments;
    std::string shown_arguments;
    for (int i = 0; i < 25; ++i) {
        many_arguments.push_back("-" + std::to_string(i));
        if (i < 20) {
            shown_arguments += (i > 0 ? ", \"-" : "\"-") + std::to_string(i) + "\"";
        }
    }

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        std::vector<std::string> args;
        std::string out;
        Lines err;
    };
    const std::vector<Case> cases = {
        {"client type both, with client and server lists",
         {{"morvane_conf.json", R"({"client_type":"both","mod_lists":["list.json"]})"},
          {"list.json", R"({"client":["a"],"server":["b"],"both":[],"loader":"l"})"}},
         {},
         listed,
         {"warning: list.json: client_type \"both\" installs only the \"both\" list (twice), not "
          "this "
          "list's \"client\" and \"server\" lists: to install one of them, write \"client_type\": "
          "\"client\" or \"server\" in morvane_conf.json"}},
        {"members of a mod list that no field takes; keys in other letter case are taken",
         {{"morvane_conf.json", config},
          {"list.json",
           R"({"mods":["a"],"Loaders":"l","game_version":"V","x-y":1,"LOADER":"l","Both":[]})"}},
         {},
         listed,
         {"warning: list.json: members that are not read: \"mods\" (meant as \"both\", \"client\" "
          "or "
          "\"server\"?), \"Loaders\" (meant as \"loader\"?), \"game_version\" (meant as "
          "\"version\"?), \"x-y\"" +
          mod_list_members}},
        {"members of the configuration that no field takes",
         {{"morvane_conf.json", R"({"client_type":"client","modlists":["list.json"],"both":[]})"}},
         {},
         "\nDone.\n",
         {"warning: morvane_conf.json: members that are not read: \"modlists\" (meant as "
          "\"mod_lists\"?), \"both\" (a member of a mod list, not of the configuration); the "
          "configuration's members are \"client_type\" and \"mod_lists\""}},
        {"a million members no field takes, the first with a long key",
         {{"morvane_conf.json", config}, {"list.json", million}},
         {},
         listed,
         {"warning: list.json: members that are not read: " + shown_million +
          " ... and 999981 more" + mod_list_members}},
        {"a loader with capital letters",
         {{"morvane_conf.json", config}, {"list.json", R"({"loader":"Fabric","version":"V"})"}},
         {},
         listed,
         {"warning: list.json: loader \"Fabric\" has capital letters, but the catalogue's loader "
          "names are lower case: write \"fabric\""}},
        {"a configuration saved with a hidden extension",
         {{"morvane_conf.json.txt", config}, {"list.json", kEmptyLists}},
         {},
         "\nDone.\n",
         {"warning: morvane_conf.json: no such file in the working folder (<folder>)",
          "warning: morvane_conf.json.txt: not read, as the configuration must be named "
          "morvane_conf.json exactly (Windows Explorer may hide the end of a name, such as .txt): "
          "rename it to morvane_conf.json"}},
        {"a configuration in UTF-16 with a byte order mark",
         {{"morvane_conf.json", utf16le(config, true)}, {"list.json", kEmptyLists}},
         {},
         "\nDone.\n",
         {"warning: morvane_conf.json: not a JSON document: it is written in UTF-16 (as Windows "
          "PowerShell's > writes files): save it as UTF-8"}},
        {"a mod list in UTF-16 without a byte order mark",
         {{"morvane_conf.json", config}, {"list.json", utf16le(kEmptyLists, false)}},
         {},
         listed,
         {"warning: list.json: not a JSON document: it is written in UTF-16 (as Windows "
          "PowerShell's > writes files): save it as UTF-8"}},
        {"backslashes of a Windows path",
         {{"morvane_conf.json", R"({"client_type":"client","mod_lists":["C:\mods\a.json"]})"}},
         {},
         "\nDone.\n",
         {"warning: morvane_conf.json: not a JSON document: parse error at line 1, column 42: "
          "syntax error while parsing value - invalid string: forbidden character after "
          "backslash; last read: '\"C:\\m'; JSON writes a backslash in a text as \\\\ "
          "(\"C:\\\\mods\\\\a.json\"), and / works in paths on Windows too (\"C:/mods/a.json\")"}},
        {"a mod list address that answers with a web page",
         {{"morvane_conf.json", R"({"client_type":"client","mod_lists":[")" + page + R"("]})"}},
         {},
         page + "\n" + kPasses + "\nDone.\n",
         {"warning: " + page + web_page}},
        {"a mod list given by address: its members no field takes (a control character shown as "
         "?) and its loader with capital letters",
         {{"morvane_conf.json", R"({"client_type":"client","mod_lists":[")" + fetched + R"("]})"}},
         {},
         fetched + "\n" + kPasses + "\nDone.\n",
         {"warning: " + fetched + ": members that are not read: \"m?ods\"" + mod_list_members,
          "warning: " + fetched +
              ": loader \"Fabric\" has capital letters, but the catalogue's loader names are lower "
              "case: write \"fabric\""}},
        {"a web page that does not say it is one",
         {{"morvane_conf.json", R"({"client_type":"client","mod_lists":[")" + plain + R"("]})"}},
         {},
         plain + "\n" + kPasses + "\nDone.\n",
         {"warning: " + plain + web_page}},
        {"arguments",
         {{"morvane_conf.json", config}, {"list.json", kEmptyLists}},
         {"--help"},
         listed,
         {"warning: arguments are ignored (\"--help\"" + kIgnored}},
        {"many arguments",
         {{"morvane_conf.json", config}, {"list.json", kEmptyLists}},
         many_arguments,
         listed,
         {"warning: arguments are ignored (" + shown_arguments + " ... and 5 more" + kIgnored}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const auto& [name, content] : c.files) {
            write_file(dir.path() / name, content);
        }
        auto result = run_program(dir.path(), MORVANE_BINARY, c.args);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.out);
        Lines err = c.err;
        for (auto& text : err) {
            if (const size_t at = text.find("<folder>"); at != std::string::npos) {
                text.replace(at, 8, folder_as_named(dir.path()));
            }
        }
        EXPECT_EQ(unstamped_lines(result.err), err) << result.err;
    }
    // One request for each list given by address, none for anything else.
    EXPECT_EQ(lists.requests().size(), 3u);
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
