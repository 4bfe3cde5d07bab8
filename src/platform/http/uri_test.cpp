#include "platform/http/uri.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace morvane::platform::uri {
namespace {

TEST(UriRequestTarget, NeedsAnAbsoluteUriOrAnAbsolutePath) {
    EXPECT_TRUE(is_request_target("/srv/list.json"));
    EXPECT_TRUE(is_request_target("C:/mods/list.json"));
    EXPECT_FALSE(is_request_target("a b"));
    EXPECT_FALSE(is_request_target("lists/a.json"));
    EXPECT_FALSE(is_request_target("1a:b"));
    EXPECT_FALSE(is_request_target("/a\x01"));
}

// Every field of a parsed reference, so that whole results compare (and print) at once.
auto fields(const Uri& u) {
    return std::tie(u.scheme, u.has_authority, u.userinfo, u.host, u.port, u.path, u.query,
                    u.fragment, u.opaque);
}

TEST(UriParse, SplitsComponents) {
    struct Case {
        const char* text;
        Uri expected;
    };
    const Case cases[] = {
        {"HTTPS://u:p%40w@Example.COM:8443/a%2Fb/c?x=1&y#frag",
         {.scheme = "https",
          .has_authority = true,
          .userinfo = "u:p%40w",
          .host = "Example.COM",
          .port = "8443",
          .path = "/a%2Fb/c",
          .query = "x=1&y",
          .fragment = "frag",
          .opaque = ""}},
        {"C:\\mods\\list.json?q#f",
         {.scheme = "c",
          .has_authority = false,
          .userinfo = std::nullopt,
          .host = "",
          .port = "",
          .path = "",
          .query = "q",
          .fragment = "f",
          .opaque = "\\mods\\list.json"}},
        {"/a/b?x",
         {.scheme = "",
          .has_authority = false,
          .userinfo = std::nullopt,
          .host = "",
          .port = "",
          .path = "/a/b",
          .query = "x",
          .fragment = std::nullopt,
          .opaque = ""}},
        {"//@h",
         {.scheme = "",
          .has_authority = true,
          .userinfo = "",
          .host = "h",
          .port = "",
          .path = "",
          .query = std::nullopt,
          .fragment = std::nullopt,
          .opaque = ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto got = parse(c.text);
        ASSERT_TRUE(got);
        EXPECT_EQ(fields(*got), fields(c.expected));
    }
}

TEST(UriParse, RejectsAColonInTheFirstRelativeSegment) {
    EXPECT_TRUE(parse("a/b"));
    EXPECT_TRUE(parse("./a:b"));
    EXPECT_TRUE(parse("a/b:c"));
    EXPECT_FALSE(parse("1a:b"));
    EXPECT_FALSE(parse(":x"));
    const auto scheme = parse("a:b");
    ASSERT_TRUE(scheme);
    EXPECT_EQ(scheme->scheme, "a");
    EXPECT_EQ(scheme->opaque, "b");
}

TEST(UriNormalize, EscapesWhatMayNotStandAndKeepsTheRest) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"https://host/a b/c", "https://host/a%20b/c"},
        {"https://host/a%2Bb%2fc", "https://host/a%2Bb%2fc"},
        {"https://host/a+b", "https://host/a+b"},
        {"https://host/\xC3\xA9?\xC3\xA9", "https://host/%C3%A9?%C3%A9"},
        {"https://host/x?a b=c d", "https://host/x?a%20b=c%20d"},
        {"https://host/x?a=1&b=/:@?%2F", "https://host/x?a=1&b=/:@?%2F"},
        {"https://host/x#a b#c", "https://host/x#a%20b%23c"},
        {"HTTP://Host.Example:/x", "http://Host.Example/x"},
        {"http://h:8080", "http://h:8080"},
        // Dot segments are the address's own: never resolved.
        {"https://host/a/../b/./c/..", "https://host/a/../b/./c/.."},
        {"https://host/./..?x=/../", "https://host/./..?x=/../"},
        {"http://[::1]:80/[x]", "http://[::1]:80/%5Bx%5D"},
        {"http://[V7.a:b]/", "http://[V7.a:b]/"},
        {"http://us er:p@ss@host/", "http://us%20er:p%40ss@host/"},
        {"http://h/a\\b\"<>^`{|}", "http://h/a%5Cb%22%3C%3E%5E%60%7B%7C%7D"},
        {"c:\\mods x", "c:%5Cmods%20x"},
        {"a/b c", "a/b%20c"},
        {"?q", "?q"},
        {"", ""},
        {"http://host/%zz", std::nullopt},
        {"http://ho^st/", std::nullopt},
        {"1a:b", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(normalize(c.text), c.expected);
    }
}

TEST(UriSerialize, KeepsConstructedReferencesReadable) {
    Uri no_authority;
    no_authority.path = "//x";
    EXPECT_EQ(serialize(no_authority), "/.//x");

    Uri colon_first;
    colon_first.path = "a:b/c";
    EXPECT_EQ(serialize(colon_first), "./a:b/c");

    Uri host_only;
    host_only.scheme = "HTTP";
    host_only.host = "h";
    host_only.path = "p";
    EXPECT_EQ(serialize(host_only), "http://h/p");
}

// Random texts drawn from characters that matter to the grammar.
std::string random_text(std::mt19937& rng) {
    static const std::string alphabet = "aZ09:/?#[]@%%!+ .-\\\xC3\x80\t";
    std::uniform_int_distribution<std::size_t> length(0, 24);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string text;
    const std::size_t n = length(rng);
    for (std::size_t i = 0; i < n; ++i) {
        text += alphabet[pick(rng)];
    }
    static const std::vector<std::string> prefixes = {"",   "http://", "//",
                                                      "x:", "/",       "http://u:pw@"};
    return prefixes[rng() % prefixes.size()] + text;
}

TEST(UriProperties, NormalizeIsIdempotentSerializeReparsesAndRedactIsStable) {
    std::mt19937 rng(12345);
    int parsed = 0;
    for (int i = 0; i < 50000; ++i) {
        const std::string text = random_text(rng);
        SCOPED_TRACE(text);
        const std::string redacted = redact(text);
        ASSERT_EQ(redact(redacted), redacted);
        const auto uri = parse(text);
        if (!uri) {
            ASSERT_EQ(normalize(text), std::nullopt);
            continue;
        }
        ++parsed;
        if (uri->userinfo && uri->userinfo->find(':') != std::string::npos) {
            const auto shown = parse(redacted);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->userinfo,
                      uri->userinfo->substr(0, uri->userinfo->find(':') + 1) + "***");
            EXPECT_EQ(shown->host, uri->host);
            EXPECT_EQ(shown->path, uri->path);
            EXPECT_EQ(shown->query, uri->query);
        } else {
            EXPECT_EQ(redacted, text);
        }
        const std::string once = serialize(*uri);
        ASSERT_TRUE(parse(once));
        ASSERT_EQ(normalize(once), once);
        ASSERT_EQ(normalize(text), once);
    }
    // Enough of the texts parse for the properties to say something.
    EXPECT_GT(parsed, 5000);
}

TEST(UriEscapePathSegment, EscapesEverythingButSegmentCharacters) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"sodium", "sodium"},
        {"My-Mod_1.2~", "My-Mod_1.2~"},
        {"a/b?c#d%e", "a%2Fb%3Fc%23d%25e"},
        {"\xC3\xA9", "%C3%A9"},
        {" ", "%20"},
        {"", ""},
        {".", "."},  // left as it is: the HTTP client sends paths as written
        {"..", ".."},
        {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
        {std::string("\0\xFF", 2), "%00%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_path_segment(c.text), c.expected);
    }
}

TEST(UriEscapePathSegment, DecodesBackToEveryByte) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int i = 0; i < 2000; ++i) {
        std::string text(static_cast<std::size_t>(i % 17), '\0');
        for (char& c : text) {
            c = static_cast<char>(byte(rng));
        }
        const std::string escaped = escape_path_segment(text);
        for (std::size_t k = 0; k < escaped.size(); ++k) {
            const char c = escaped[k];
            if (c == '%') {
                ASSERT_LT(k + 2, escaped.size());
                k += 2;
            } else {
                const bool alnum =
                    (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
                ASSERT_TRUE(alnum ||
                            std::string_view("-_.~!$&'()*+,;=:@").find(c) != std::string_view::npos)
                    << escaped;
            }
        }
        EXPECT_EQ(percent_decode(escaped), text);
    }
}

TEST(UriFormEncode, SortsByKeyAndEscapes) {
    EXPECT_EQ(form_encode({{"loaders", "[\"L\"]"}, {"game_versions", "[\"V\"]"}}),
              "game_versions=%5B%22V%22%5D&loaders=%5B%22L%22%5D");
    EXPECT_EQ(form_encode({{"q", "a b~c*+"}}), "q=a+b~c%2A%2B");
    EXPECT_EQ(form_encode({{"b", "1"}, {"a", "2"}, {"b", "0"}, {"\xC3\xA9", "\xC3\xA9"}}),
              "a=2&b=1&b=0&%C3%A9=%C3%A9");
    EXPECT_EQ(form_encode({}), "");
    EXPECT_EQ(form_encode({{"k", ""}}), "k=");
}

TEST(UriPercentDecode, DecodesValidEscapesOnly) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a%20b%2Fc", "a b/c"}, {"%zz", "%zz"},         {"x%", "x%"},   {"%4", "%4"},
        {"a+b", "a+b"},         {"%c3%A9", "\xC3\xA9"}, {"%%41", "%A"}, {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text), c.expected);
    }
}

// IP addresses as host literals and no_proxy entries write them.
TEST(UriIpAddress, ParsesToNetworkByteOrder) {
    using V4 = std::array<unsigned char, 4>;
    using V6 = std::array<unsigned char, 16>;
    const std::pair<const char*, std::optional<V4>> v4[] = {
        {"10.1.2.3", V4{10, 1, 2, 3}},
        {"0.0.0.0", V4{0, 0, 0, 0}},
        {"255.255.255.255", V4{255, 255, 255, 255}},
        {"010.1.2.3", std::nullopt},  // no leading zeros
        {"256.1.2.3", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"1..2.3", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, bytes] : v4) {
        EXPECT_EQ(parse_ipv4(text), bytes) << text;
    }
    const std::pair<const char*, std::optional<V6>> v6[] = {
        {"::", V6{}},
        {"::1", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"fd00::1:2", V6{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
        {"1:2:3:4:5:6:7:8", V6{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
        {"::ffff:10.1.2.3", V6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}},
        {"ABCD::", V6{0xab, 0xcd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1:2:3:4:5:6:7:8:9", std::nullopt},
        {"1:2:3:4:5:6:7", std::nullopt},
        {"1::2::3", std::nullopt},
        {"1:2:3:4::5:6:7:8", std::nullopt},
        {":1", std::nullopt},
        {"1:", std::nullopt},
        {"12345::", std::nullopt},
        {"::1.2.3.4:5", std::nullopt},
        {"::ffff:010.1.2.3", std::nullopt},
        {"g::", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, bytes] : v6) {
        EXPECT_EQ(parse_ipv6(text), bytes) << text;
    }
}

TEST(UriServer, OneKeyForEveryWayOfWritingTheServer) {
    struct Case {
        std::string address;
        std::optional<std::string> key;  // nullopt: no server
        std::string host;
        bool port_written;
    };
    const std::vector<Case> cases = {
        {.address = "https://api.modrinth.com/v2/x?y=1",
         .key = "api.modrinth.com:443",
         .host = "api.modrinth.com",
         .port_written = false},
        {.address = "https://user:pw@API.Modrinth.COM:443/x",
         .key = "api.modrinth.com:443",
         .host = "api.modrinth.com",
         .port_written = true},
        {.address = "HTTP://h/x", .key = "h:80", .host = "h", .port_written = false},
        {.address = "http://h:80", .key = "h:80", .host = "h", .port_written = true},
        {.address = "http://h:/x", .key = "h:80", .host = "h", .port_written = false},
        {.address = "http://127.0.0.1:8080/list.json",
         .key = "127.0.0.1:8080",
         .host = "127.0.0.1",
         .port_written = true},
        {.address = "https://[::1]:9/a", .key = "[::1]:9", .host = "[::1]", .port_written = true},
        {.address = "https://[FE80::1]/a",
         .key = "[fe80::1]:443",
         .host = "[fe80::1]",
         .port_written = false},
        {.address = "http://h:0080/", .key = "h:0080", .host = "h", .port_written = true},
        {.address = "ftp://h/x", .key = "h:443", .host = "h", .port_written = false},
        {.address = "mailto:someone", .key = ":443", .host = "", .port_written = false},
        {.address = "/relative/path", .key = ":443", .host = "", .port_written = false},
        {.address = "http://h:x/", .key = std::nullopt, .host = "", .port_written = false},
        {.address = "https://[::1/a", .key = std::nullopt, .host = "", .port_written = false},
        {.address = "https://h/%zz", .key = std::nullopt, .host = "", .port_written = false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        const auto server = server_of(c.address);
        ASSERT_EQ(server.has_value(), c.key.has_value());
        if (server) {
            EXPECT_EQ(server->key(), *c.key);
            EXPECT_EQ(server->host, c.host);
            EXPECT_EQ(server->port_written, c.port_written);
        }
    }
}

TEST(UriRedact, HidesThePassword) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"https://user:secret@host/x", "https://user:***@host/x"},
        {"https://user:a:b@host:1/x?q=1", "https://user:***@host:1/x?q=1"},
        {"https://user@host/x", "https://user@host/x"},
        {"https://host/x", "https://host/x"},
        {"https://host/a:b@c", "https://host/a:b@c"},
        {"/x?to=http://u:p@h", "/x?to=http://u:p@h"},
        {"https://u:p@ss@h/x", "https://u:***@h/x"},
        {"https://user:se cret@ho st/x", "https://user:***@ho st/x"},
        {"https://user:pa/ss@host/x", "https://user:***@host/x"},
        {"https://user:pa#ss@host/x", "https://user:***@host/x"},
        {"ht tp://user:secret@host/%zz", "ht tp://user:***@host/%zz"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact(c.text), c.expected);
    }
}

}  // namespace
}  // namespace morvane::platform::uri
