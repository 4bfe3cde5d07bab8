// The portable rules of the HTTP client that both backends rely on: where a redirect goes and
// which proxy the environment names.

#include <gtest/gtest.h>

#include <map>

#include "platform/http/http_exchange.hpp"
#include "platform/http/uri.hpp"

namespace morvane::platform::http {
namespace {

TEST(RedirectTarget, ResolvesLocationAgainstTheAnsweringAddress) {
    struct Case {
        const char* location;
        std::optional<std::string> target;
    };
    // The base carries user info, a port, a query and a fragment, so that each expected target
    // shows which of them survive.
    const std::string base = "https://user:pw@files.test:8443/a/b/c?q=1#top";
    // A relative "d" replaces only "c", and the four ".." steps go beyond the root yet end at
    // "/d". The file address resolves, since send() is what refuses the scheme. A port that is no
    // number and a broken percent escape give nullopt.
    const std::vector<Case> cases = {
        {"https://other.test/x", "https://other.test/x"},
        {"HTTP://Other.test/./x/../y", "http://Other.test/y"},
        {"//cdn.test/d/e", "https://cdn.test/d/e"},
        {"/root?x=2", "https://user:pw@files.test:8443/root?x=2"},
        {"d", "https://user:pw@files.test:8443/a/b/d"},
        {"./d/", "https://user:pw@files.test:8443/a/b/d/"},
        {"../d", "https://user:pw@files.test:8443/a/d"},
        {"../../../../d", "https://user:pw@files.test:8443/d"},
        {"?y=3", "https://user:pw@files.test:8443/a/b/c?y=3"},
        {"#frag", "https://user:pw@files.test:8443/a/b/c?q=1"},
        {"  /spaced path  ", "https://user:pw@files.test:8443/spaced%20path"},
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"http://host:port/x", std::nullopt},
        {"/bad%zz", std::nullopt},
    };
    for (const auto& c : cases) {
        // Names the failing case in the output, since the expectation's line is the same for all
        // of them.
        SCOPED_TRACE(c.location);
        EXPECT_EQ(redirect_target(base, c.location), c.target);
    }
    // With no path in the base there is no last slash to cut at, so merging has to supply the
    // leading one.
    EXPECT_EQ(redirect_target("https://files.test", "x"), "https://files.test/x");
}

TEST(RequestTarget, ResolvesDotSegmentsAndDropsTheFragment) {
    // Covers an empty path, with and without a query, and a ".." at the root. The "%20" has to
    // come through still escaped.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"https://h.test", "/"},       {"https://h.test/a/./b/../c?q=1#f", "/a/c?q=1"},
        {"https://h.test/../x", "/x"}, {"https://h.test/a%20b/", "/a%20b/"},
        {"https://h.test?q", "/?q"},
    };
    for (const auto& [address, target] : cases) {
        SCOPED_TRACE(address);
        const auto parsed = uri::parse(address);
        // Stops the test on a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(request_target(*parsed), target);
    }
}

TEST(NoProxy, NamesHostsSubdomainsAndAddresses) {
    struct Case {
        // Written as it stands in an address, with brackets around IPv6; the entries may have them
        // or not.
        const char* host;
        const char* no_proxy;
        bool bypass;
    };
    // The prefix cases fall on byte borders: /8 compares one byte, /24 three and /120 fifteen,
    // which leaves the last byte of the mapped address free. The final case shows that names are
    // not resolved: "localhost" is not covered by its usual address.
    const std::vector<Case> cases = {
        {"api.modrinth.com", "*", true},
        {"api.modrinth.com", "", false},
        {"api.modrinth.com", "modrinth.com", true},
        {"api.modrinth.com", ".modrinth.com", true},
        {"API.Modrinth.COM.", "modrinth.com.", true},
        {"modrinth.com", "modrinth.com", true},
        {"evilmodrinth.com", "modrinth.com", false},
        {"api.modrinth.com", "cdn.modrinth.com", false},
        {"api.modrinth.com", "example.org, modrinth.com", true},
        {"api.modrinth.com", "example.org modrinth.com", true},
        {"api.modrinth.com", "example.org,*", false},
        {"10.1.2.3", "10.1.2.3", true},
        {"10.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.1.2.0/24,localhost", true},
        {"11.1.2.3", "10.0.0.0/8", false},
        {"10.1.2.3", "10.1.2.4", false},
        {"10.1.2.3", "1.2.3", false},
        // Addresses are read as libcurl reads them: no leading zeros.
        {"10.1.2.3", "010.1.2.3", false},
        {"[::1]", "::1", true},
        {"[::1]", "[::1]", true},
        {"[fd00::1:2]", "fd00::/8", true},
        {"[fe80::1]", "fd00::/8", false},
        {"[::ffff:10.1.2.3]", "::ffff:10.1.2.0/120", true},
        {"localhost", "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " / " + c.no_proxy);
        EXPECT_EQ(bypasses_proxy(c.host, c.no_proxy), c.bypass);
    }
}

TEST(ProxyFor, TakesTheProxyFromTheEnvironmentAsLibcurlDoes) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        // Label for the trace only; it plays no part in the lookup.
        const char* what;
        const char* address;
        // A variable missing here is unset, while one mapped to "" is set but empty; the rules
        // treat the two differently.
        Environment environment;
        std::string proxy;
    };
    // Several cases set two variables with different values, so the result tells which one was
    // read. In "empty means none", the empty https_proxy has to stop the search before all_proxy.
    // In "no_proxy before NO_PROXY", the upper-case entry would cover the host, but the lower-case
    // one is set and does not, so the proxy is used.
    const std::vector<Case> cases = {
        {"none", "https://api.modrinth.com/", {}, ""},
        {"https_proxy",
         "https://api.modrinth.com/",
         {{"https_proxy", "http://p:3128"}},
         "http://p:3128"},
        {"HTTPS_PROXY", "https://api.modrinth.com/", {{"HTTPS_PROXY", "p:3128"}}, "p:3128"},
        {"lower case first",
         "https://api.modrinth.com/",
         {{"https_proxy", "lower:1"}, {"HTTPS_PROXY", "upper:1"}},
         "lower:1"},
        {"http_proxy not for https", "https://a.test/", {{"http_proxy", "p:1"}}, ""},
        {"http_proxy", "http://a.test/", {{"http_proxy", "p:1"}}, "p:1"},
        {"HTTP_PROXY", "http://a.test/", {{"HTTP_PROXY", "P:1"}}, "P:1"},
        {"HTTP_PROXY under CGI",
         "http://a.test/",
         {{"HTTP_PROXY", "P:1"}, {"REQUEST_METHOD", "GET"}},
         ""},
        {"all_proxy", "https://a.test/", {{"all_proxy", "all:1"}, {"ALL_PROXY", "ALL:1"}}, "all:1"},
        {"ALL_PROXY", "http://a.test/", {{"ALL_PROXY", "ALL:1"}}, "ALL:1"},
        {"empty means none", "https://a.test/", {{"https_proxy", ""}, {"all_proxy", "all:1"}}, ""},
        {"no_proxy", "https://a.test/", {{"https_proxy", "p:1"}, {"no_proxy", "a.test"}}, ""},
        {"NO_PROXY", "https://a.test/", {{"https_proxy", "p:1"}, {"NO_PROXY", "a.test"}}, ""},
        {"no_proxy before NO_PROXY",
         "https://a.test/",
         {{"https_proxy", "p:1"}, {"no_proxy", "b.test"}, {"NO_PROXY", "a.test"}},
         "p:1"},
        {"no_proxy for addresses",
         "http://127.0.0.1:8080/",
         {{"http_proxy", "p:1"}, {"no_proxy", "127.0.0.0/8"}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto address = uri::parse(c.address);
        ASSERT_TRUE(address);
        // Stands in for std::getenv, so the test neither depends on the real environment nor
        // changes it.
        const auto lookup = [&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            // Gives null for a missing name, as getenv does. The pointer otherwise leads into the
            // case's own map, which outlives the call to proxy_for.
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(proxy_for(*address, lookup), c.proxy);
    }
}

}  // namespace
}  // namespace morvane::platform::http
