#include <gtest/gtest.h>

#include "ApplicationProxy.h"
#include "support/FakeCredentialStorage.h"
#include "ProxyAuthenticator.h"
#include "QtMessageRecorder.h"
#include "ScopedEnvironment.h"
#include "support/ScriptServer.h"
#include "support/TempDir.h"

#include <algorithm>
#include <fstream>
#include <iterator>

using Entries = std::vector<ProxyAuthenticator::ProxyEntry>;

namespace {

// The proxies found in the environment, with the system's own services.
class SystemProxyDiscoveryTest : public ::testing::Test {
protected:
    // Serves `script` from a local web server as the proxy script named by "auto_proxy".
    void serveScript(const std::string& script) {
        std::ofstream(root_.file("proxy.pac")) << script;
        server_ = std::make_unique<testsupport::ScriptServer>(
            testsupport::testSupportDirectory() + "/http_test_server.py",
            std::vector<std::string>{"--journal", root_.file("journal"), "--root", root_.path()});
        ASSERT_TRUE(server_->ready());
        environment_.set("auto_proxy", "http://127.0.0.1:" +
                                           std::to_string(*server_->readyNumber("http")) +
                                           "/files/proxy.pac");
    }

    ScopedEnvironment environment_;
    FakeCredentialStorage storage_;
    QtMessageRecorder log_;
    ProxyAuthenticator proxies_{&storage_};
    testsupport::TempDir root_;
    std::unique_ptr<testsupport::ScriptServer> server_;
};

TEST_F(SystemProxyDiscoveryTest, FixedProxiesAndTheirPasswordComeFromTheEnvironment) {
    environment_.set("http_proxy", "http://anna:s%C3%A9cret@web.example:3128/");
    environment_.set("https_proxy", "secure.example:8443");
    environment_.set("all_proxy", "socks5h://sox.example:1080");
    ASSERT_TRUE(proxies_.updateFromSystemSettings());
    const Entries expected{
        {L"web.example", 3128, 2}, {L"secure.example", 8443, 2}, {L"sox.example", 1080, 1}};
    EXPECT_EQ(expected, proxies_.proxies());
    EXPECT_EQ(L"anna", proxies_.getUser());
    EXPECT_EQ(L"s\u00e9cret", proxies_.getPassword());
    EXPECT_EQ(ProxyAuthenticator::NoCredentials, proxies_.credentialsState());
    EXPECT_TRUE(proxies_.queryProxiesForUrl(L"http://www.example/"));
    EXPECT_EQ(expected, proxies_.proxies()) << "no script: the list is kept as it is";
}

TEST_F(SystemProxyDiscoveryTest, APortIsAssumedAndAnUnusableProxyIsNamedInTheLog) {
    environment_.set("http_proxy", "web.example");
    environment_.set("https_proxy", "https://secure.example:8443");
    ASSERT_TRUE(proxies_.updateFromSystemSettings());
    EXPECT_EQ((Entries{{L"web.example", 1080, 2}}), proxies_.proxies());
    EXPECT_EQ(1, log_.count("The proxy in \"https_proxy\" has the scheme \"https\", which is not "
                            "supported; it is not used."));
    environment_.set("http_proxy", std::nullopt);
    EXPECT_FALSE(proxies_.updateFromSystemSettings());
    EXPECT_FALSE(proxies_.queryProxiesForUrl(L"http://www.example/"));
}

TEST_F(SystemProxyDiscoveryTest, ScriptFromALocalServerChoosesTheProxies) {
    serveScript(R"(
function FindProxyForURL(url, host) {
    if (dnsDomainIs(host, ".intranet")) return "DIRECT";
    return "PROXY first:3128; HTTPS second:443; DIRECT; SOCKS sox:1080; PROXY noport";
})");
    environment_.set("http_proxy", "http://ignored.example:1");
    ASSERT_TRUE(proxies_.updateFromSystemSettings());
    EXPECT_TRUE(proxies_.proxies().empty());
    ASSERT_TRUE(proxies_.queryProxiesForUrl(L"https://www.example/download"));
    EXPECT_EQ(
        (Entries{
            {L"first", 3128, 2}, {L"second", 443, 2}, {L"sox", 1080, 1}, {L"noport", 8080, 2}}),
        proxies_.proxies());
    // A direct answer leaves nothing to use.
    ASSERT_TRUE(proxies_.updateFromSystemSettings());
    EXPECT_FALSE(proxies_.queryProxiesForUrl(L"http://files.intranet/"));
    // The script is switched off: its address goes and the fixed proxy counts.
    environment_.set("auto_proxy", std::nullopt);
    ASSERT_TRUE(proxies_.updateFromSystemSettings());
    ASSERT_TRUE(proxies_.queryProxiesForUrl(L"https://www.example/download"));
    EXPECT_EQ((Entries{{L"ignored.example", 1, 2}}), proxies_.proxies());
    std::ifstream journal(root_.file("journal"));
    EXPECT_EQ(2, std::count(std::istreambuf_iterator<char>(journal), {}, '\n'));
}

// At the end of the proxies for a URL, the script is asked about the bare host; the result is
// the process's application proxy, shown as "<Qt proxy type> <host>:<port>".
TEST_F(SystemProxyDiscoveryTest, AtTheEndOfTheProxiesTheScriptIsAskedAboutTheHostAlone) {
    const auto applicationProxy = [] {
        const auto proxy = QNetworkProxy::applicationProxy();
        return QString("%1 %2:%3")
            .arg(proxy.type())
            .arg(proxy.hostName())
            .arg(proxy.port())
            .toStdString();
    };
    QNetworkProxy::setApplicationProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, "before.example", 1));
    const QUrl request("wss://target.test:9/x");
    serveScript(R"(function FindProxyForURL(url, host) {
        return url == host && host == "target.test" ? "PROXY walked.example:8080" : "DIRECT"; })");
    selectProxyForUrl(proxies_, request.toString());
    EXPECT_EQ("3 before.example:1", applicationProxy()) << "without a proxy for the URL it stays";
    selectNextProxy(proxies_, request);
    EXPECT_EQ("3 walked.example:8080", applicationProxy());
    selectNextProxy(proxies_, QUrl("wss://other.test:9/x"));
    EXPECT_EQ("2 :0", applicationProxy()) << "without a proxy for the host none is used";
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
}

}  // namespace
