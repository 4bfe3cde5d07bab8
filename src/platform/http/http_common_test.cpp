// The one proxy of the environment that libcurl does not find itself.

#include <gtest/gtest.h>

#include <map>

#include "platform/http/http_proxy.hpp"
#include "platform/http/uri.hpp"

namespace morvane::platform::http {
namespace {

// libcurl finds the environment's proxies itself, but for HTTP_PROXY.
TEST(ProxyLibcurlLeavesOut, IsHttpProxyForHttpAddressesOutsideCgi) {
    using Environment = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        const char* address;
        Environment environment;
        // Empty means that there is nothing to hand to libcurl.
        std::string proxy;
    };
    // Only the second row expects a proxy: " P:1 " loses its spaces and comes back as "P:1". The
    // third and fourth rows each add one variable beside HTTP_PROXY, and the fifth changes the
    // scheme to https; each of these alone turns the answer empty.
    const std::vector<Case> cases = {
        {.what = "none", .address = "http://a.test/", .environment = {}, .proxy = ""},
        {.what = "HTTP_PROXY",
         .address = "http://a.test/",
         .environment = {{"HTTP_PROXY", " P:1 "}},
         .proxy = "P:1"},
        {.what = "HTTP_PROXY under CGI",
         .address = "http://a.test/",
         .environment = {{"HTTP_PROXY", "P:1"}, {"REQUEST_METHOD", "GET"}},
         .proxy = ""},
        {.what = "http_proxy first (libcurl's)",
         .address = "http://a.test/",
         .environment = {{"http_proxy", "p:1"}, {"HTTP_PROXY", "P:1"}},
         .proxy = ""},
        {.what = "HTTP_PROXY not for https",
         .address = "https://a.test/",
         .environment = {{"HTTP_PROXY", "P:1"}},
         .proxy = ""},
        {.what = "others are libcurl's",
         .address = "https://a.test/",
         .environment = {{"https_proxy", "p:1"}},
         .proxy = ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto address = uri::parse(c.address);
        // A failed parse ends the test here, since the address is dereferenced below.
        ASSERT_TRUE(address);
        // Takes the place of std::getenv, so the machine's own environment cannot change the
        // outcome. Map keys differ by case, which keeps http_proxy and HTTP_PROXY apart, and the
        // returned pointer stays valid because the case outlives the call.
        const auto lookup = [&c](const char* name) -> const char* {
            auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        };
        EXPECT_EQ(proxy_libcurl_leaves_out(*address, lookup), c.proxy);
    }
}

}  // namespace
}  // namespace morvane::platform::http
