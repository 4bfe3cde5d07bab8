// What the Windows program's libcurl is made of: Schannel, which checks certificates against the
// Windows certificate store as long as libcurl names no CA file or folder of its own (a path of
// the machine it was built on); zlib, to unpack answers; HTTP/2; and only HTTP and HTTPS.

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(WindowsLibcurl, TrustsTheWindowsStoreUnpacksAndSpeaksOnlyHttp) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ssl_version, nullptr);
    EXPECT_NE(std::string(info->ssl_version).find("Schannel"), std::string::npos)
        << info->ssl_version;
    EXPECT_EQ(info->cainfo, nullptr) << info->cainfo;
    EXPECT_EQ(info->capath, nullptr) << info->capath;
    EXPECT_NE(info->features & CURL_VERSION_LIBZ, 0);
    EXPECT_NE(info->features & CURL_VERSION_HTTP2, 0);
    std::vector<std::string> protocols;
    for (const char* const* protocol = info->protocols; *protocol != nullptr; ++protocol) {
        protocols.emplace_back(*protocol);
    }
    EXPECT_EQ(protocols, (std::vector<std::string>{"http", "https"}));
}

}  // namespace
