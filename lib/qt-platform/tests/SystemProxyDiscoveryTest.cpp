#include <gtest/gtest.h>

#include "FakeCredentialStorage.h"
#include "ProxyAuthenticator.h"
#include "QtMessageRecorder.h"
#include "ScopedEnvironment.h"
#include "support/LocalHttpServer.h"

using Entry = ProxyAuthenticator::ProxyEntry;
using testsupport::LocalHttpServer;

namespace {

constexpr const char* kScript = R"(
function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, ".intranet")) return "DIRECT";
    return "PROXY first:3128; HTTPS second:443; DIRECT; SOCKS sox:1080; PROXY noport";
}
)";

class SystemProxyDiscoveryTest : public ::testing::Test {
protected:
    ScopedEnvironment environment_;
    FakeCredentialStorage storage_;
    QtMessageRecorder log_;
};

TEST_F(SystemProxyDiscoveryTest, FixedProxiesAndTheirPasswordComeFromTheEnvironment) {
    environment_.set("http_proxy", "http://anna:s%C3%A9cret@web.example:3128/");
    environment_.set("https_proxy", "secure.example:8443");
    environment_.set("all_proxy", "socks5h://sox.example:1080");
    ProxyAuthenticator proxies(&storage_);
    ASSERT_TRUE(proxies.updateFromSystemSettings());
    EXPECT_EQ(
        (std::vector<Entry>{
            {L"web.example", 3128, 2}, {L"secure.example", 8443, 2}, {L"sox.example", 1080, 1}}),
        proxies.proxies());
    EXPECT_EQ(L"anna", proxies.getUser());
    EXPECT_EQ(L"s\u00e9cret", proxies.getPassword());
    EXPECT_EQ(ProxyAuthenticator::NoCredentials, proxies.credentialsState());
    EXPECT_TRUE(proxies.queryProxiesForUrl(L"http://www.example/"));
    EXPECT_EQ(3u, proxies.proxies().size()) << "no script: the list is kept as it is";
}

TEST_F(SystemProxyDiscoveryTest, APortIsAssumedAndAnUnusableProxyIsNamedInTheLog) {
    environment_.set("http_proxy", "web.example");
    environment_.set("https_proxy", "https://secure.example:8443");
    ProxyAuthenticator proxies(&storage_);
    ASSERT_TRUE(proxies.updateFromSystemSettings());
    EXPECT_EQ((std::vector<Entry>{{L"web.example", 1080, 2}}), proxies.proxies());
    EXPECT_TRUE(
        log_.count("The proxy in \"https_proxy\" has the scheme "
                  "\"https\", which is not supported; it is not used."));

    environment_.set("http_proxy", std::nullopt);
    EXPECT_FALSE(proxies.updateFromSystemSettings());
    EXPECT_FALSE(proxies.queryProxiesForUrl(L"http://www.example/"));
}

TEST_F(SystemProxyDiscoveryTest, ScriptFromALocalServerChoosesTheProxies) {
    LocalHttpServer server;
    server.setResponse("/proxy.pac", {200, kScript, "application/x-ns-proxy-autoconfig"});
    environment_.set("auto_proxy", server.url("/proxy.pac"));
    environment_.set("http_proxy", "http://ignored.example:1");
    ProxyAuthenticator proxies(&storage_);

    ASSERT_TRUE(proxies.updateFromSystemSettings());
    EXPECT_TRUE(proxies.proxies().empty());
    ASSERT_TRUE(proxies.queryProxiesForUrl(L"https://www.example/download"));
    EXPECT_EQ(
        (std::vector<Entry>{
            {L"first", 3128, 2}, {L"second", 443, 2}, {L"sox", 1080, 1}, {L"noport", 8080, 2}}),
        proxies.proxies());
    EXPECT_EQ("first:3128", proxies.getHostPortKey());
    EXPECT_TRUE(proxies.nextProxy());
    EXPECT_EQ("second", proxies.getHost());

    // A direct answer leaves nothing to use.
    ASSERT_TRUE(proxies.updateFromSystemSettings());
    EXPECT_FALSE(proxies.queryProxiesForUrl(L"http://files.intranet/"));

    // The script is switched off: its address goes and the fixed proxy counts.
    environment_.set("auto_proxy", std::nullopt);
    ASSERT_TRUE(proxies.updateFromSystemSettings());
    ASSERT_TRUE(proxies.queryProxiesForUrl(L"https://www.example/download"));
    EXPECT_EQ((std::vector<Entry>{{L"ignored.example", 1, 2}}), proxies.proxies());
    EXPECT_EQ(2u, server.requestedPaths().size());
}

}  // namespace
