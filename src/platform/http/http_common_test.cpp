// The HTTP client's own rules: where a redirect goes, and the one proxy of the environment that
// libcurl does not find itself.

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
    const std::string base = "https://user:pw@files.test:8443/a/b/c?q=1#top";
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
        SCOPED_TRACE(c.location);
        EXPECT_EQ(redirect_target(base, c.location), c.target);
    }
    EXPECT_EQ(redirect_target("https://files.test", "x"), "https://files.test/x");
}

// libcurl finds the environment's proxies itself, but for HTTP_PROXY.
TEST(ProxyLibcurlLeavesOut, IsHttpProxyForHttpAddressesOutsideCgi) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const char* address;
        Environment environment;
        std::string proxy;
    };
    const std::vector<Case> cases = {
        {"none", "http://a.test/", {}, ""},
        {"HTTP_PROXY", "http://a.test/", {{"HTTP_PROXY", " P:1 "}}, "P:1"},
        {"HTTP_PROXY under CGI",
         "http://a.test/",
         {{"HTTP_PROXY", "P:1"}, {"REQUEST_METHOD", "GET"}},
         ""},
        {"http_proxy first (libcurl's)",
         "http://a.test/",
         {{"http_proxy", "p:1"}, {"HTTP_PROXY", "P:1"}},
         ""},
        {"HTTP_PROXY not for https", "https://a.test/", {{"HTTP_PROXY", "P:1"}}, ""},
        {"others are libcurl's", "https://a.test/", {{"https_proxy", "p:1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto address = uri::parse(c.address);
        ASSERT_TRUE(address);
        const auto lookup = [&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(proxy_libcurl_leaves_out(*address, lookup), c.proxy);
    }
}

}  // namespace
}  // namespace morvane::platform::http
