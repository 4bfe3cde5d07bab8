// Tests of the JSON decoder of the records.
#include "core/records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifndef MORVANE_FIXTURES
#error "MORVANE_FIXTURES must name the absolute path of tests/fixtures"
#endif

namespace morvane {
namespace {

using namespace std::string_literals;
using Texts = std::vector<std::string>;

// Reads a fixture in binary mode, so that line endings and byte order marks reach the decoder
// exactly as stored. The check is an EXPECT because gtest's ASSERT macros return without a value
// and so cannot be used in a function that returns a string; a fixture that does not open fails
// the test, and the caller goes on with an empty text.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(MORVANE_FIXTURES) + "/catalogue/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot open fixture " << name;
    std::ostringstream body;
    // Inserting an empty file sets the failbit of `body`, but `str()` still returns the empty
    // text, so a fixture without content needs no special case.
    body << in.rdbuf();
    return body.str();
}

// The records declare no operator==, so these overloads compare them member by member, and a
// failure names the member that differs. The overload for a list of versions calls the one for
// ModData, which calls those for files and dependencies. A field added to a record must be added
// here too, or the tests would not notice its value.
void expect_equal(const FileData& actual, const FileData& expected) {
    EXPECT_EQ(actual.Url, expected.Url);
    EXPECT_EQ(actual.Filename, expected.Filename);
    EXPECT_EQ(actual.Hashes.Sha512, expected.Hashes.Sha512);
    EXPECT_EQ(actual.Hashes.Sha1, expected.Hashes.Sha1);
    // Both sides are optionals: an unknown size equals only another unknown size, so a missing
    // size is not mistaken for a size of 0.
    EXPECT_EQ(actual.Size, expected.Size);
}

void expect_equal(const DependencyData& actual, const DependencyData& expected) {
    EXPECT_EQ(actual.VersionId, expected.VersionId);
    EXPECT_EQ(actual.ProjectId, expected.ProjectId);
    EXPECT_EQ(actual.Filename, expected.Filename);
    EXPECT_EQ(actual.Type, expected.Type);
}

// An ASSERT in a helper returns from that helper only. When the numbers of files differ, the
// dependencies and the environment of this version are not compared, but the calling test goes on.
void expect_equal(const ModData& actual, const ModData& expected) {
    EXPECT_EQ(actual.Name, expected.Name);
    EXPECT_EQ(actual.ID, expected.ID);
    EXPECT_EQ(actual.Versions, expected.Versions);
    EXPECT_EQ(actual.Loaders, expected.Loaders);
    // The sizes must agree before the loop, which indexes both lists with one counter.
    ASSERT_EQ(actual.Files.size(), expected.Files.size());
    for (std::size_t i = 0; i < actual.Files.size(); ++i) {
        // Traces add up: a failure below is reported with the JSON of the case, the version, and
        // the file, each added by the level that knows it.
        SCOPED_TRACE("file " + std::to_string(i));
        expect_equal(actual.Files[i], expected.Files[i]);
    }
    ASSERT_EQ(actual.Dependencies.size(), expected.Dependencies.size());
    for (std::size_t i = 0; i < actual.Dependencies.size(); ++i) {
        SCOPED_TRACE("dependency " + std::to_string(i));
        expect_equal(actual.Dependencies[i], expected.Dependencies[i]);
    }
    EXPECT_EQ(actual.Environment, expected.Environment);
}

// Compares the versions position by position, so the order counts as well as the content; an empty
// expected list requires that nothing was decoded.
void expect_equal(const std::vector<ModData>& actual, const std::vector<ModData>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        SCOPED_TRACE("version " + std::to_string(i));
        expect_equal(actual[i], expected[i]);
    }
}

// The three lists are compared whole by std::vector's own ==, so both the order and the empty
// texts standing for null or wrong-typed elements matter.
void expect_equal(const ModList& actual, const ModList& expected) {
    EXPECT_EQ(actual.Both, expected.Both);
    EXPECT_EQ(actual.Client, expected.Client);
    EXPECT_EQ(actual.Server, expected.Server);
    EXPECT_EQ(actual.Version, expected.Version);
    EXPECT_EQ(actual.Loader, expected.Loader);
}

TEST(DecodeConfig, MatchesMembersToFieldsByKeyAndOrder) {
    // `ok` says that no problem was reported, not that a field was filled: a document with nothing
    // but near-miss keys, or just null, is ok with an empty record.
    struct Case {
        std::string json;
        std::string client_type;
        Texts mod_lists;
        bool ok;
    };
    // An exact key has no precedence over a folded one when both name the same field; only the
    // position counts. So "exact" followed by CLIENT_TYPE "later" gives "later", and the reverse
    // order gives "exact". A repeated list replaces the earlier one instead of adding to it:
    // ["a","b"] and then ["c"] leaves just "c".
    const std::vector<Case> cases = {
        {R"({"client_type":"a","CLIENT_TYPE":"b","client_type":"c"})", "c", {}, true},
        {R"({"Client_Type":"x","client_type":"y","CLIENT_TYPE":"z"})", "z", {}, true},
        {R"({"CLIENT_TYPE":"server","Mod_Lists":["a.json","b.json"]})",
         "server",
         {"a.json", "b.json"},
         true},
        {R"({"client_type":"exact","CLIENT_TYPE":"later"})", "later", {}, true},
        {R"({"CLIENT_TYPE":"earlier","client_type":"exact"})", "exact", {}, true},
        {R"({"mod_lists":["a","b"],"mod_lists":["c"]})", "", {"c"}, true},
        {R"({"client\u005ftype":"escaped key"})", "escaped key", {}, true},
        // Keys that are near misses fill nothing.
        {R"({"client_typ":"a","client_type ":"b","clienttype":"c","mod_list":["d"]})",
         "",
         {},
         true},
        // Unknown members are skipped with everything below them.
        {R"({"x":{"client_type":"inner","y":[[{"mod_lists":["z"]}]]},"client_type":"outer"})",
         "outer",
         {},
         true},
        // Null leaves a field as it was.
        {R"({"client_type":"kept","client_type":null})", "kept", {}, true},
        {R"({"mod_lists":["kept"],"MOD_LISTS":null})", "", {"kept"}, true},
        {R"({"client_type":null,"mod_lists":null})", "", {}, true},
        {"null", "", {}, true},
        // A wrong-typed member empties its field, even one filled by an earlier member.
        {R"({"client_type":"a","client_type":7})", "", {}, false},
        {R"({"mod_lists":["a"],"mod_lists":"b","client_type":"c"})", "c", {}, false},
        {R"({"client_type":["a"],"mod_lists":[true,"b"]})", "", {"", "b"}, false},
        {R"([{"client_type":"a"}])", "", {}, false},
        {R"("client")", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Decoded<Config> result = decode<Config>(c.json);
        EXPECT_EQ(result.value.ClientType, c.client_type);
        EXPECT_EQ(result.value.ModList, c.mod_lists);
        // The problem is an optional, so `!` turns it into "no problem" for the comparison with
        // `ok`. The values are checked in both cases, since a record with a problem still holds
        // what could be decoded.
        EXPECT_EQ(!result.problem, c.ok);
    }
}

// Checks that a wrong type costs only the value it stands for: a text where the list "both"
// belongs empties that list, while the four other fields are filled as usual.
TEST(DecodeModList, LeavesWrongTypedTargetsEmptyAndDecodesTheRest) {
    struct Case {
        std::string json;
        ModList expected;
        bool ok;
    };
    const std::vector<Case> cases = {
        {R"({"both":["a.jar"],"client":["c.jar"],"server":["s.jar"],"version":"1.21.1",)"
         R"("loader":"fabric"})",
         {.Both = {"a.jar"},
          .Client = {"c.jar"},
          .Server = {"s.jar"},
          .Version = "1.21.1",
          .Loader = "fabric"},
         true},
        {R"({"both":"a.jar","client":["c.jar"],"server":["s.jar"],"version":"1.21.1",)"
         R"("loader":"fabric"})",
         {.Both = {},
          .Client = {"c.jar"},
          .Server = {"s.jar"},
          .Version = "1.21.1",
          .Loader = "fabric"},
         false},
        {R"({"version":1.21,"loader":true,"both":{},"client":{"a":["b"]},"server":7})", {}, false},
        {R"({"version":{"version":"x"},"loader":["fabric"],"both":false})", {}, false},
        {R"({"both":["a",1,null,true,{"x":"y"},["z"],"b",-2,2.5]})",
         {.Both = {"a", "", "", "", "", "", "b", "", ""},
          .Client = {},
          .Server = {},
          .Version = "",
          .Loader = ""},
         false},
        {R"({"both":[null,null],"client":[],"server":null})",
         {.Both = {"", ""}, .Client = {}, .Server = {}, .Version = "", .Loader = ""},
         true},
        // Letter case is folded for ASCII only: U+017F (long s) is not an "s".
        {R"({"Both":["x"],"\u017Ferver":["y"],"LOADER":"quilt"})",
         {.Both = {"x"}, .Client = {}, .Server = {}, .Version = "", .Loader = "quilt"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Decoded<ModList> result = decode<ModList>(c.json);
        expect_equal(result.value, c.expected);
        // An unknown member, a null and an empty list leave `ok` true; only a value of the wrong
        // type makes it false in these rows.
        EXPECT_EQ(!result.problem, c.ok);
    }
}

// Takes the rules for wrong types down through versions, files and dependencies, where a bad value
// must empty the innermost target it belongs to and nothing around it.
TEST(DecodeModDataList, DecodesNestedRecordsAndListsInPlace) {
    struct Case {
        std::string json;
        std::vector<ModData> expected;
        bool ok;
    };
    // The level of the wrong value decides what remains. An object at the top gives no versions at
    // all, while [null,5,"x",[],{"name":"a"}] gives five, the first four empty. Likewise
    // "dependencies":"D" leaves an empty list, but "game_versions":[1] leaves a list with one
    // empty text. In the last row the environment given as a list is left empty, so the second
    // version equals a fresh record and a problem is reported.
    const std::vector<Case> cases = {
        {"[]", {}, true},
        {"null", {}, true},
        {"{}", {}, false},
        {R"({"name":"x","files":[]})", {}, false},
        {R"([null,5,"x",[],{"name":"a"}])",
         {{},
          {},
          {},
          {},
          {.Name = "a",
           .ID = "",
           .Files = {},
           .Versions = {},
           .Loaders = {},
           .Dependencies = {},
           .Environment = ""}},
         false},
        {R"([{"name":"m","project_id":"P","game_versions":["1.21"],"loaders":["fabric"],)"
         R"("files":[null,"x",{"url":"u","filename":"f"}],)"
         R"("dependencies":[{"project_id":"D","dependency_type":"required"},7,null]}])",
         {{.Name = "m",
           .ID = "P",
           .Files = {{},
                     {},
                     {.Url = "u",
                      .Filename = "f",
                      .Hashes = {.Sha512 = "", .Sha1 = ""},
                      .Size = std::nullopt}},
           .Versions = {"1.21"},
           .Loaders = {"fabric"},
           .Dependencies = {{.VersionId = "", .ProjectId = "D", .Filename = "", .Type = "required"},
                            {},
                            {}},
           .Environment = ""}},
         false},
        {R"([{"files":{"url":"u"},"dependencies":"D","game_versions":[1],"name":["n"],)"
         R"("project_id":"P"}])",
         {{.Name = "",
           .ID = "P",
           .Files = {},
           .Versions = {""},
           .Loaders = {},
           .Dependencies = {},
           .Environment = ""}},
         false},
        {R"([{"dependencies":[{"version_id":"V","VERSION_ID":null,"File_Name":"f.jar"}]}])",
         {{.Name = "",
           .ID = "",
           .Files = {},
           .Versions = {},
           .Loaders = {},
           .Dependencies = {{.VersionId = "V", .ProjectId = "", .Filename = "f.jar", .Type = ""}},
           .Environment = ""}},
         true},
        // The catalogue's "environment" member, one text per version; any other type is empty.
        {R"([{"name":"c","environment":"client_only"},{"Environment":["server_only"]}])",
         {{.Name = "c",
           .ID = "",
           .Files = {},
           .Versions = {},
           .Loaders = {},
           .Dependencies = {},
           .Environment = "client_only"},
          {}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Decoded<std::vector<ModData>> result = decode<std::vector<ModData>>(c.json);
        // The ASSERTs inside the helper do not end this test, so the problem is checked even when
        // the versions differ.
        expect_equal(result.value, c.expected);
        EXPECT_EQ(!result.problem, c.ok);
    }
}

TEST(DecodeModData, DecodesFileSizesAndHashes) {
    // The defaults let a row name only the values it expects to be filled. Designated initializers
    // must follow the order of the members, so `ok` comes last in each row.
    struct Case {
        std::string file;
        std::optional<std::uint64_t> size = std::nullopt;
        std::string sha512 = {};
        std::string sha1 = {};
        bool ok;
    };
    // 18446744073709551615 is the largest 64-bit unsigned value (2^64 - 1) and is taken; one more
    // is refused instead of wrapping to 0. The spelling counts as well as the value: 1.0 and 1e3
    // are refused although they are whole numbers, while -0 is taken as 0. After "size":5, a null
    // keeps the 5 but the text "x" clears it, so a wrong-typed repeat is not the same as none.
    const std::vector<Case> cases = {
        {.file = R"({"size":28,"hashes":{"sha512":"ab12","sha1":"cd34"}})",
         .size = 28,
         .sha512 = "ab12",
         .sha1 = "cd34",
         .ok = true},
        {.file = R"({"size":0})", .size = 0, .ok = true},
        {.file = R"({"size":-0})", .size = 0, .ok = true},
        {.file = R"({"size":18446744073709551615})", .size = 18446744073709551615u, .ok = true},
        {.file = R"({"size":18446744073709551616})", .ok = false},
        {.file = R"({"size":-1})", .ok = false},
        {.file = R"({"size":1.0})", .ok = false},
        {.file = R"({"size":1e3})", .ok = false},
        {.file = R"({"size":"28"})", .ok = false},
        {.file = R"({"size":true})", .ok = false},
        {.file = R"({"size":[28]})", .ok = false},
        {.file = R"({"size":null})", .ok = true},
        {.file = R"({"size":5,"size":null})", .size = 5, .ok = true},
        {.file = R"({"size":5,"size":"x"})", .ok = false},
        {.file = R"({"SIZE":7,"Hashes":{"SHA512":"ab","Sha1":"cd"}})",
         .size = 7,
         .sha512 = "ab",
         .sha1 = "cd",
         .ok = true},
        {.file = R"({"hashes":"ab12"})", .ok = false},
        {.file = R"({"hashes":["ab12"]})", .ok = false},
        {.file = R"({"hashes":{"sha512":1,"sha1":"cd"}})", .sha1 = "cd", .ok = false},
        {.file = R"({"hashes":{"sha512":"ab"},"hashes":null})", .sha512 = "ab", .ok = true},
        // A later "hashes" member replaces the whole earlier one.
        {.file = R"({"hashes":{"sha1":"cd"},"hashes":{"sha512":"ab"}})",
         .sha512 = "ab",
         .ok = true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each row gives only the file object; it is wrapped here as the sole file of a sole
        // version.
        const Decoded<std::vector<ModData>> result =
            decode<std::vector<ModData>>(R"([{"files":[)" + c.file + "]}]");
        // Both sizes are asserted before the elements are indexed. Being in the test body itself,
        // a failing ASSERT ends the whole test, so the remaining rows do not run.
        ASSERT_EQ(result.value.size(), 1u);
        ASSERT_EQ(result.value[0].Files.size(), 1u);
        const FileData& file = result.value[0].Files[0];
        EXPECT_EQ(file.Size, c.size);
        EXPECT_EQ(file.Hashes.Sha512, c.sha512);
        EXPECT_EQ(file.Hashes.Sha1, c.sha1);
        EXPECT_EQ(!result.problem, c.ok);
    }
}

// Many inputs begin with content that would fill a field, such as {"client_type":"a"} followed by
// {}. They show that a record filled before the error is found must not be handed out.
TEST(Decode, DecodesNothingFromMalformedInput) {
    // The `s` suffix is needed where an input holds a NUL byte: a plain literal converted to
    // std::string ends at the first NUL, so "{}\0{}" would become "{}" and decode without error.
    // The other rows cover trailing commas, single quotes, comments, a form feed (not JSON white
    // space), misplaced or repeated byte order marks, lone surrogates, invalid UTF-8, a raw line
    // break inside a text, and documents cut short.
    const std::vector<std::string> inputs = {
        "",
        "   \n\t",
        R"({"client_type":"a","both":["b"]} x)",
        R"({"client_type":"a"}{})",
        "{}{}",
        R"([{"name":"a"}]])",
        R"([{"name":"a"}] [])",
        R"({"client_type":"a","both":["b"])",
        R"([{"name":"a","files":[{"size":1)",
        R"({"client_type":"a","both":["b"],})",
        R"([{"name":"a"},])",
        R"({'client_type':'a'})",
        R"({"client_type":"a"} // note)",
        "{\"client_type\":\"a\",\"both\":[\"b\"]}\f",
        "\xEF\xBB\xBF\xEF\xBB\xBF{\"client_type\":\"a\"}",
        " \xEF\xBB\xBF{\"client_type\":\"a\"}",
        "{\"client_type\":\"a\"}\xEF\xBB\xBF",
        "{\xEF\xBB\xBF\"client_type\":\"a\"}",
        "\xEF\xBB\xBF",
        R"({"client_type":"\ud800","both":["b"]})",
        R"({"client_type":"\ude00"})",
        "{\"client_type\":\"\xFF\"}",
        "{\"client_type\":\"a\nb\"}",
        "{\"client_type\":\"a\"}\0"s,
        "[\"a\"\0]"s,
        "{}\0{}"s,
        "nul",
        "01",
        "[1.]",
        "+1",
        "\"abc",
        R"({"unknown":1,"client_type":)",
    };
    for (const std::string& input : inputs) {
        // PrintToString escapes control bytes and NULs, so the failing input can be recognised in
        // the output.
        SCOPED_TRACE(testing::PrintToString(input));
        // Each input goes through all three record types. Some are also of the wrong type for a
        // given record and would report a problem for that reason alone; the checks that the
        // record is empty are what show that nothing was kept.
        const Decoded<Config> config = decode<Config>(input);
        EXPECT_EQ(config.value.ClientType, "");
        EXPECT_EQ(config.value.ModList, Texts{});
        // This must be an ASSERT, since the next line reads through the optional.
        ASSERT_TRUE(config.problem);
        EXPECT_NE(config.problem->text, "");
        // `read` is what separates this from a wrong-typed document, which has a problem too but
        // was read. The unknown members may be filled only when it is true.
        EXPECT_FALSE(config.read);
        EXPECT_EQ(config.unknown.shown, Texts{});

        const Decoded<ModList> list = decode<ModList>(input);
        expect_equal(list.value, ModList{});
        EXPECT_TRUE(list.problem);

        // The element count matters here: for [{"name":"a"}]] the first version is complete before
        // the stray bracket, and it must still be dropped.
        const Decoded<std::vector<ModData>> versions = decode<std::vector<ModData>>(input);
        EXPECT_EQ(versions.value.size(), 0u);
        EXPECT_TRUE(versions.problem);
    }
}

// Of the configuration's and a mod list's own object, the members no field takes are named: at
// most kUnknownShown keys, each once and cut to kUnknownKeyBytes (at a character's start), the
// others counted, whatever the document holds. Keys in other letter case are taken as before.
TEST(Decode, NamesMembersNoFieldTakesWithinBounds) {
    // "mods" occurs twice but is shown once, and its repeat does not count towards `more`.
    // "client" has the wrong type, which leaves `read` true, and "nested" is not named because it
    // lies below the top-level object. The unknown "x" is named although its value is null.
    const Decoded<ModList> list = decode<ModList>(
        R"({"mods":["a"],"LOADER":"l","Both":["b"],"mods":[],"client":{"nested":1},"x":null})");
    EXPECT_TRUE(list.read);
    EXPECT_EQ(list.value.Loader, "l");
    EXPECT_EQ(list.value.Both, Texts{"b"});
    EXPECT_EQ(list.unknown.shown, (Texts{"mods", "x"}));
    EXPECT_EQ(list.unknown.more, 0u);

    // A key of 63 ASCII bytes and a two-byte character is cut before the character.
    const std::string long_key = std::string(63, 'k') + "\xC3\xA9" + std::string(10, 'k');
    // The long key has 63 + 2 + 10 = 75 bytes. A cut at exactly 64 would keep half of the two-byte
    // character, so the shown key must stop after 63 bytes, before the dots.
    std::string many = R"({")" + long_key + R"(":0)";
    // The remainder makes the keys run from m0 to m499999 and then once more, so the second half
    // million members repeat keys of the first half.
    for (int i = 0; i < 1'000'000; ++i) {
        many += ",\"m" + std::to_string(i % 500'000) + "\":[1,2]";
    }
    many += "}";
    const Decoded<Config> config = decode<Config>(many);
    // Unknown members are not a problem, however many there are; they are reported through
    // `unknown` alone.
    EXPECT_FALSE(config.problem);
    // The 20 places go to the long key and to m0 up to m18. Those 19 keys account for 38 of the
    // million members, so `more` is 999,962. A key that is not shown counts at each mention: m19
    // adds two, because remembering it to tell repeats apart would let the cost grow with the
    // document.
    ASSERT_EQ(config.unknown.shown.size(), kUnknownShown);
    EXPECT_EQ(config.unknown.shown[0], std::string(63, 'k') + "...");
    EXPECT_EQ(config.unknown.shown[1], "m0");
    // Each of the million members but those shown, and the second mention of each shown key.
    EXPECT_EQ(config.unknown.more, 1'000'000u - 2 * (kUnknownShown - 1));

    // Members of records within lists, and of catalogue answers, are not the player's to fix.
    const Decoded<std::vector<ModData>> versions = decode<std::vector<ModData>>(
        R"([{"name":"a","changelog":"x","files":[{"primary":true}]}])");
    // "changelog" and "primary" match no field either, yet the list stays empty: a list of
    // versions has no top-level object whose members could be named.
    EXPECT_TRUE(versions.read);
    EXPECT_EQ(versions.unknown.shown, Texts{});
}

// A document in UTF-16 is not read, and the problem says so; other NUL bytes are told as such.
TEST(Decode, TellsADocumentInUtf16) {
    // The message is compared whole, so a change of wording in the decoder has to be made here as
    // well.
    const std::string utf16 =
        "not a JSON document: it is written in UTF-16 (as Windows PowerShell's > writes files): "
        "save it as UTF-8";
    const std::string nul = "not a JSON document: it holds a NUL byte";
    // Without a mark, the position of the NUL bytes tells the two cases apart: in the
    // little-endian row they are all at odd offsets, in the big-endian row all at even ones. One
    // NUL is not enough: in {"client_type":"a"} followed by a NUL it stands at the odd offset 19,
    // and the plain NUL message is expected. The byte E9 next to a NUL is invalid as UTF-8, but
    // the UTF-16 message must still come first.
    const std::pair<std::string, std::string> cases[] = {
        {"\xFF\xFE{\0}\0"s, utf16},                      // little-endian, marked
        {"\xFE\xFF\0{\0}"s, utf16},                      // big-endian, marked
        {"{\0\"\0a\0\"\0:\0\"\0\xE9\0\"\0}\0"s, utf16},  // little-endian
        {"\0{\0\"\0a\0\"\0:\0\"\0\xE9\0\"\0}"s, utf16},  // big-endian
        {"{\"client_type\":\"a\"}\0"s, nul},
        {"[\"a\"\0]"s, nul},
        {"{\0\0\0}\0\0\0"s, nul},  // NUL bytes at even and odd offsets alike
    };
    for (const auto& [input, problem] : cases) {
        SCOPED_TRACE(testing::PrintToString(input));
        const Decoded<Config> config = decode<Config>(input);
        ASSERT_TRUE(config.problem);
        EXPECT_EQ(config.problem->text, problem);
        EXPECT_FALSE(config.read);
    }
}

// A syntax error at a backslash in a text (a Windows path, as a rule) says how JSON writes one.
TEST(Decode, SyntaxErrorsAtABackslashSayHowJsonWritesOne) {
    // The literal is escaped for C++: four backslashes here are two in the message, which is how a
    // JSON document must spell one.
    const std::string hint =
        "; JSON writes a backslash in a text as \\\\ (\"C:\\\\mods\\\\a.json\"), and / works in "
        "paths on Windows too (\"C:/mods/a.json\")";
    const std::pair<std::string, bool> cases[] = {
        {R"({"mod_lists":["C:\mods\a.json"]})", true},
        {R"({"mod_lists":["C:\Users\a.json"]})", true},  // \U is no escape either
        {R"({"mod_lists":["C:\users\a.json"]})", true},  // \u without four hex digits
        {R"({"mod_lists":["a.json",]})", false},
        {R"({"mod_lists":[C:\mods]})", false},  // not in a text
    };
    for (const auto& [input, hinted] : cases) {
        SCOPED_TRACE(input);
        const Decoded<Config> config = decode<Config>(input);
        ASSERT_TRUE(config.problem);
        const std::string& text = config.problem->text;
        // The length is compared first, since for a message shorter than the hint the subtraction
        // would wrap around and substr would throw. Asking for strictly more also requires that
        // the error itself stands before the hint.
        EXPECT_EQ(text.size() > hint.size() && text.substr(text.size() - hint.size()) == hint,
                  hinted)
            << text;
    }
    // The spelling the hint recommends must itself decode: the doubled backslashes of the document
    // become single ones in the value, which C++ again writes doubled.
    EXPECT_EQ(decode<Config>(R"({"mod_lists":["C:\\mods\\a.json"]})").value.ModList,
              Texts{"C:\\mods\\a.json"});
}

TEST(Decode, AcceptsWhiteSpaceAroundTheValueAndOneLeadingByteOrderMark) {
    // White space is allowed after the byte order mark but not before it; a document with a space
    // in front of the mark is among the malformed inputs above.
    for (const std::string input :
         {" \t\r\n{\"client_type\":\"a\"} \t\r\n", "\xEF\xBB\xBF{\"client_type\":\"a\"}",
          "\xEF\xBB\xBF \n{\"client_type\":\"a\"}\n"}) {
        SCOPED_TRACE(testing::PrintToString(input));
        const Decoded<Config> result = decode<Config>(input);
        EXPECT_FALSE(result.problem);
        EXPECT_EQ(result.value.ClientType, "a");
    }
}

// The expected texts are given as bytes, so the result does not depend on the encoding the
// compiler assumes for the source.
TEST(Decode, DecodesStringEscapesIntoUtf8) {
    struct Case {
        std::string json;
        std::string text;
    };
    const std::vector<Case> cases = {
        {R"("line\nbreak")", "line\nbreak"},
        {R"("\"\\\/\b\f\r\t")", "\"\\/\b\f\r\t"},
        {R"("caf\u00e9")", "caf\xC3\xA9"},
        {R"("\u20AC")", "\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {R"("a\u0000b")", "a\0b"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        // Each row is a complete JSON text with its own quotes, so it is put in as the value
        // without adding any.
        const Decoded<Config> result = decode<Config>(R"({"client_type":)" + c.json + "}");
        EXPECT_FALSE(result.problem);
        EXPECT_EQ(result.value.ClientType, c.text);
    }
}

TEST(Decode, ErrorTextNamesTheFirstWrongTypedValue) {
    // A wrong type at the top has no path to give, so the message speaks of the document. Deeper
    // values are named by keys and zero-based positions: /0/files/1/size is the size of the second
    // file of the first version. Of several wrong values the first is named and the rest counted:
    // [1,{},3] names /both/0 and reports 2 more.
    EXPECT_EQ(decode<Config>("[]").problem->text,
              "JSON document: expected an object, found an array");
    EXPECT_EQ(decode<std::vector<ModData>>(R"([{"files":[{},{"size":"28"}]}])").problem->text,
              "JSON value at /0/files/1/size: expected a non-negative integer, found a text");
    EXPECT_EQ(decode<ModList>(R"({"loader":"x","both":[1,{},3]})").problem->text,
              "JSON value at /both/0: expected a text, found a number (and 2 more wrong-typed "
              "values)");
}

// With 100,000 levels, a decoder or skipper that called itself once per level could use up the
// stack. Each block sends the nesting through a different path: a wrong-typed element, a
// wrong-typed document, an unknown member, a wrong-typed field, and an unfinished document.
TEST(Decode, SurvivesDeepNesting) {
    constexpr std::size_t depth = 100000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');

    // The outermost array is the list itself, and its one element is another array. That element
    // has the wrong type, is passed over with all the levels inside it, and leaves one empty
    // version.
    const Decoded<std::vector<ModData>> versions = decode<std::vector<ModData>>(arrays);
    EXPECT_TRUE(versions.problem);
    ASSERT_EQ(versions.value.size(), 1u);
    expect_equal(versions.value[0], ModData{});

    const Decoded<Config> config = decode<Config>(arrays);
    EXPECT_TRUE(config.problem);
    EXPECT_EQ(config.value.ModList, Texts{});

    // The client_type members inside "x" must not reach the field of the record, which keeps
    // "kept". The closing braces number depth + 1: one for each nested object and one for the
    // outer object.
    std::string objects = R"({"client_type":"kept","x":)";
    for (std::size_t i = 0; i < depth; ++i) {
        objects += R"({"client_type":)";
    }
    objects += "null" + std::string(depth + 1, '}');
    const Decoded<Config> skipped = decode<Config>(objects);
    EXPECT_FALSE(skipped.problem);
    EXPECT_EQ(skipped.value.ClientType, "kept");

    // After the deep value of sha1, decoding must resume in the same "hashes" object, so that the
    // sha512 that follows it is still taken.
    const Decoded<std::vector<ModData>> in_field = decode<std::vector<ModData>>(
        R"([{"name":"n","files":[{"hashes":{"sha1":)" + arrays + R"(,"sha512":"ab"}}]}])");
    EXPECT_TRUE(in_field.problem);
    ASSERT_EQ(in_field.value.size(), 1u);
    expect_equal(in_field.value[0], ModData{.Name = "n",
                                            .ID = "",
                                            .Files = {{.Url = "",
                                                       .Filename = "",
                                                       .Hashes = {.Sha512 = "ab", .Sha1 = ""},
                                                       .Size = std::nullopt}},
                                            .Versions = {},
                                            .Loaders = {},
                                            .Dependencies = {},
                                            .Environment = ""});

    // Unclosed, the same nesting is malformed rather than wrong-typed, so there is no version at
    // all instead of one empty version.
    const Decoded<std::vector<ModData>> unclosed =
        decode<std::vector<ModData>>(std::string(depth, '['));
    EXPECT_TRUE(unclosed.problem);
    EXPECT_EQ(unclosed.value.size(), 0u);
}

TEST(Decode, KeepsEveryElementOfALongList) {
    constexpr std::size_t count = 100000;
    std::string json = R"({"both":[)";
    for (std::size_t i = 0; i < count; ++i) {
        // The conditional binds more loosely than +, so the whole concatenation belongs to the
        // second branch. Writing the comma before each element but the first avoids a trailing
        // comma, which would make the document malformed.
        json += i == 0 ? R"("m0")" : R"(,"m)" + std::to_string(i) + '"';
    }
    json += "]}";
    const Decoded<ModList> result = decode<ModList>(json);
    EXPECT_FALSE(result.problem);
    // The size is asserted first because front() and back() need a list that is not empty.
    ASSERT_EQ(result.value.Both.size(), count);
    EXPECT_EQ(result.value.Both.front(), "m0");
    EXPECT_EQ(result.value.Both.back(), "m99999");
}

// Null and absent members both end as empty texts, so an empty ProjectId or VersionId in the
// record does not tell which of the two the document held. The three dependencies keep their
// order, and the null is no problem.
TEST(DecodeCatalogueFixtures, DependencyWithNullProjectId) {
    const Decoded<std::vector<ModData>> result =
        decode<std::vector<ModData>>(read_fixture("versions-list-dependency-null-project-id.json"));
    EXPECT_FALSE(result.problem);
    expect_equal(
        result.value,
        {{.Name = "OldTweaks 1.8.2",
          .ID = "Dq7NwE3r",
          .Files = {{.Url = "https://cdn.modrinth.com/data/Dq7NwE3r/versions/Fz2XcB6m/"
                            "oldtweaks-1.8.2.jar",
                     .Filename = "oldtweaks-1.8.2.jar",
                     .Hashes = {.Sha512 = "acb316d4b5028c06b1e9ccc5a1541009ce878ff1915083a570c850d3"
                                          "395d746ce7361de7da11d12b29c93baa8b1f7a16323ea949dd3c9283"
                                          "a79bad172d05586f",
                                .Sha1 = "1104e6e388d38f3e4aeeb7e0e3a01382373e09cd"},
                     .Size = 28}},
          .Versions = {"1.20.1"},
          .Loaders = {"forge"},
          .Dependencies =
              {{.VersionId = "",
                .ProjectId = "",
                .Filename = "legacy-configlib-1.2.0.jar",
                .Type = "required"},
               {.VersionId = "Jt5GhK8w", .ProjectId = "", .Filename = "", .Type = "required"},
               {.VersionId = "", .ProjectId = "Lb9FqC2e", .Filename = "", .Type = "required"}},
          .Environment = "client_and_server"}});
}

// Files stay in the order of the answer. FileData has no field for a mark of the main file, so
// code that takes the first file of this answer gets the sources jar, not betterthing-3.0.1.jar.
TEST(DecodeCatalogueFixtures, FirstFileIsTheSourcesJar) {
    const Decoded<std::vector<ModData>> result =
        decode<std::vector<ModData>>(read_fixture("versions-list-files0-not-primary.json"));
    EXPECT_FALSE(result.problem);
    ASSERT_EQ(result.value.size(), 2u);
    const ModData& latest = result.value[0];
    EXPECT_EQ(latest.Name, "BetterThing 3.0.1");
    EXPECT_EQ(latest.ID, "Pw1RtY5u");
    EXPECT_EQ(latest.Dependencies.size(), 0u);
    ASSERT_EQ(latest.Files.size(), 2u);
    expect_equal(latest.Files[0],
                 {.Url = "https://cdn.modrinth.com/data/Pw1RtY5u/versions/Sx9CvB3n/"
                         "betterthing-3.0.1-sources.jar",
                  .Filename = "betterthing-3.0.1-sources.jar",
                  .Hashes = {.Sha512 = "d8e0be8c193dc7bb4b4f41ed49ee1fdda56a5eb11c5835949fb3b9dbfaa"
                                       "6eb9a14fa1ee88763610e001d59939e05dfb34ea3c9ff741c00015707a6"
                                       "9477833b91",
                             .Sha1 = "e9ffde887e416a176ec3890c5626e550d4170aed"},
                  .Size = 38});
    EXPECT_EQ(latest.Files[1].Filename, "betterthing-3.0.1.jar");
    EXPECT_EQ(result.value[1].Name, "BetterThing 3.0.0");
    ASSERT_EQ(result.value[1].Files.size(), 2u);
    EXPECT_EQ(result.value[1].Files[0].Filename, "addons-bundle.zip");
}

// Texts are taken over as they stand: the URL keeps its %2B while the file name has a plus sign,
// since the decoder undoes JSON escapes but not URL escapes. Dependency types are plain texts as
// well, so "incompatible" passes through just like "required" and "optional".
TEST(DecodeCatalogueFixtures, RequiredAndOptionalDependencies) {
    const Decoded<std::vector<ModData>> result =
        decode<std::vector<ModData>>(read_fixture("versions-list-required-and-optional-deps.json"));
    EXPECT_FALSE(result.problem);
    ASSERT_EQ(result.value.size(), 3u);
    const ModData& latest = result.value[0];
    EXPECT_EQ(latest.Name, "ExampleMod 2.1.0 (Fabric 1.21.1)");
    EXPECT_EQ(latest.Versions, (Texts{"1.21", "1.21.1"}));
    EXPECT_EQ(latest.Loaders, (Texts{"fabric", "quilt"}));
    ASSERT_EQ(latest.Files.size(), 1u);
    EXPECT_EQ(latest.Files[0].Url,
              "https://cdn.modrinth.com/data/Xm3kQ9aZ/versions/Vr8LmN2p/"
              "examplemod-2.1.0%2B1.21.1.jar");
    EXPECT_EQ(latest.Files[0].Filename, "examplemod-2.1.0+1.21.1.jar");
    ASSERT_EQ(latest.Dependencies.size(), 2u);
    expect_equal(latest.Dependencies[0],
                 {.VersionId = "", .ProjectId = "Lb9FqC2e", .Filename = "", .Type = "required"});
    expect_equal(latest.Dependencies[1],
                 {.VersionId = "", .ProjectId = "Op5JhU8v", .Filename = "", .Type = "optional"});
    EXPECT_EQ(result.value[2].Dependencies[1].Type, "incompatible");
}

TEST(DecodeCatalogueFixtures, NonListAnswersGiveNoVersions) {
    struct Case {
        std::string fixture;
        bool ok;
    };
    // The number of versions is 0 in each row, so it cannot tell an empty answer from an error
    // body; only the problem does.
    const std::vector<Case> cases = {
        {"versions-list-empty.json", true},
        {"error-404-unknown-project.empty-body", false},
        {"error-429-rate-limited.json", false},
        {"error-429-rate-limited-2026.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Decoded<std::vector<ModData>> result =
            decode<std::vector<ModData>>(read_fixture(c.fixture));
        EXPECT_EQ(result.value.size(), 0u);
        EXPECT_EQ(!result.problem, c.ok);
    }
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

// A catalogue answer decoded for the program keeps what it reads, as decode has it, and gives
// the same errors; the rest is not kept.
TEST(DecodeAnswer, KeepsWhatIsReadWithTheSameErrors) {
    // Several rows put wrong-typed values into parts that are not kept, such as the 3 in
    // "game_versions", the object in "loaders" and the url of a second file. Equal error texts,
    // including the count of further wrong values, then show that these parts are still checked.
    // The document that breaks off in its second version must give no versions in both ways of
    // decoding.
    const std::vector<std::string> documents = {
        read_fixture("versions-list-dependency-null-project-id.json"),
        read_fixture("versions-list-files0-not-primary.json"),
        read_fixture("versions-list-required-and-optional-deps.json"),
        read_fixture("versions-list-empty.json"),
        R"([null,5,"x",[],{"name":"a","files":[{"filename":"a.jar","size":"1"}]}])",
        R"([{"name":"m","project_id":"P","game_versions":["1.21",3],"loaders":{},)"
        R"("files":[{"url":"u","filename":"f","hashes":{"sha1":"s"},"size":4},)"
        R"({"url":7,"filename":"g"}],"dependencies":[{"project_id":"D"},7,null]},)"
        R"({"name":"o","project_id":1,"files":[{"url":"v","filename":"o.jar","size":-1},)"
        R"({"filename":2}],"game_versions":5,"dependencies":[{"file_name":[]}]},)"
        R"({"name":"p","files":"x"},{"name":"q","files":[null,{"filename":"q.jar"}]}])",
        R"([{"name":"m","files":[{"filename":"f"}]}, {"name":)",
        R"([{"name":"c","environment":"client_only"},{"name":"o","environment":"server_only"}])",
    };
    for (const auto& document : documents) {
        SCOPED_TRACE(document.substr(0, 80));
        const auto full = decode<std::vector<ModData>>(document);
        DecodeOptions options;
        options.only_what_is_read = true;
        // The bound counts decoded records, not document bytes, and a few short elements can cost
        // more than their JSON. The extra 1 MiB keeps the bound from stopping these small
        // documents.
        options.max_cost = document.size() + (1u << 20);
        const auto kept = decode_answer<std::vector<ModData>>(document, options);
        EXPECT_EQ(kept.problem.has_value(), full.problem.has_value());
        if (kept.problem && full.problem) {
            EXPECT_EQ(kept.problem->text, full.problem->text);
        }
        ASSERT_EQ(kept.value.size(), full.value.size());
        for (size_t i = 0; i < full.value.size(); ++i) {
            const ModData& a = kept.value[i];
            const ModData& b = full.value[i];
            EXPECT_EQ(a.Name, b.Name);
            EXPECT_EQ(a.Files.empty(), b.Files.empty());
            // The kept file is the first one as it stands, not the first usable one: for version
            // "q", whose files are [null,{"filename":"q.jar"}], it is the empty record, and its
            // Filename is empty in both results.
            EXPECT_LE(a.Files.size(), 1u);
            // The game versions and loaders are dropped for the newest version too, so code
            // working on such a record must not read them as "none listed".
            EXPECT_TRUE(a.Versions.empty() && a.Loaders.empty());
            if (!b.Files.empty()) {
                EXPECT_EQ(a.Files.front().Filename, b.Files.front().Filename);
            }
            // The newest version is taken by position, not by comparing versions: index 0 keeps
            // its whole first file and all its dependencies, empty records for wrong-typed
            // elements included.
            if (i == 0) {
                EXPECT_EQ(a.ID, b.ID);
                EXPECT_EQ(a.Environment, b.Environment);
                if (!b.Files.empty()) {
                    expect_equal(a.Files.front(), b.Files.front());
                }
                ASSERT_EQ(a.Dependencies.size(), b.Dependencies.size());
                for (size_t d = 0; d < b.Dependencies.size(); ++d) {
                    expect_equal(a.Dependencies[d], b.Dependencies[d]);
                }
            } else {
                // Values that were present are meant to be gone here: the second version with
                // "server_only" ends with an empty Environment, and version "o" keeps the file
                // name "o.jar" but not the url "v".
                EXPECT_EQ(a.ID, "");
                EXPECT_EQ(a.Environment, "");
                EXPECT_TRUE(a.Dependencies.empty());
                if (!a.Files.empty()) {
                    EXPECT_EQ(a.Files.front().Url, "");
                }
            }
        }
    }
}

// Decoding stops once the records would take more than their bound, or when the room for them
// is refused: nothing is decoded then. Wrong-typed elements cost a record each.
TEST(DecodeAnswer, StopsAtItsBound) {
    // Each zero takes two bytes with its bracket or comma, so the loop ends at 1,048,576 bytes
    // with 524,288 zeros, and the closing bracket makes 1,048,577. Each zero becomes an empty
    // version that is far larger than its two bytes, so the records outgrow the document.
    std::string zeros = "[0";
    while (zeros.size() < (1u << 20)) {
        zeros += ",0";
    }
    zeros += "]";
    struct Case {
        bool refuse;
        std::string error;
    };
    for (const Case& c : {Case{false, "decoded records would take more than 1048577 bytes"},
                          Case{true, "no room in memory to decode the answer"}}) {
        DecodeOptions options;
        options.only_what_is_read = true;
        // The bound equals the length of the document, which is where the 1048577 in the expected
        // message comes from.
        options.max_cost = zeros.size();
        std::uint64_t charged = 0;
        if (c.refuse) {
            // A bound of 0 switches the limit off, so in this case only the callback can stop the
            // decoding.
            options.max_cost = 0;
            // The callback notes the latest cost and refuses as soon as it reaches 4 MiB. It holds
            // `charged` by reference, so that variable must outlive the decoding.
            options.charge = [&charged](std::uint64_t cost) {
                charged = cost;
                return cost < (4u << 20);
            };
        }
        const auto result = decode_answer<std::vector<ModData>>(zeros, options);
        ASSERT_TRUE(result.problem.has_value());
        EXPECT_EQ(result.problem->text, c.error);
        EXPECT_TRUE(result.value.empty());
        if (c.refuse) {
            // The refused cost is at least 4 MiB by the callback's own condition. The upper limit
            // shows that decoding stopped soon afterwards: at only 24 bytes for each of the
            // 524,288 zeros, a full decode would already reach 12 MiB.
            EXPECT_GE(charged, 4u << 20);
            EXPECT_LT(charged, 12u << 20);
        }
    }
    // Within its bound the same document decodes as decode has it.
    DecodeOptions roomy;
    // With `max_cost` left at 0 and no callback, nothing limits the decoding, so all 524,288 empty
    // versions must come out.
    roomy.only_what_is_read = true;
    const auto all = decode_answer<std::vector<ModData>>(zeros, roomy);
    EXPECT_EQ(all.value.size(), decode<std::vector<ModData>>(zeros).value.size());
    // Both texts name the first wrong-typed value and count the others, here 524,287, so keeping
    // less must not change the count.
    EXPECT_EQ(all.problem->text, decode<std::vector<ModData>>(zeros).problem->text);
}

}  // namespace
}  // namespace morvane
