#include <gtest/gtest.h>

#include <map>

#include "platform/security/InternetPasswordStore.h"
#include "platform/systemconfiguration/DynamicStore.h"
#include "platform/systemconfiguration/ProxyDictionaryKeys.h"
#include "platform/systemconfiguration/ProxyEnvironment.h"

using namespace platform::systemconfiguration;
using platform::corefoundation::Dictionary;
using platform::corefoundation::integerValue;
using platform::corefoundation::stringValue;
using platform::security::InternetPasswordStore;

namespace {

EnvironmentReader environmentOf(std::map<std::string, std::string> values) {
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto found = values.find(name);
        if (found == values.end()) {
            return std::nullopt;
        }
        return found->second;
    };
}

TEST(ProxyEnvironmentTest, ParsesProxyAddresses) {
    const auto full = parseProxyUrl("HTTP://us%40er:p%3Ass@Proxy.Example:3128/");
    ASSERT_TRUE(full);
    EXPECT_EQ("http", full->scheme);
    EXPECT_EQ("Proxy.Example", full->host);
    ASSERT_TRUE(full->port);
    EXPECT_EQ(3128, *full->port);
    EXPECT_EQ("us@er", full->user);
    EXPECT_EQ("p:ss", full->password);

    const auto bare = parseProxyUrl("10.0.0.1:8080");
    ASSERT_TRUE(bare);
    EXPECT_EQ("http", bare->scheme);
    EXPECT_EQ("10.0.0.1", bare->host);
    EXPECT_EQ(8080, bare->port.value_or(0));
    EXPECT_TRUE(bare->user.empty());

    const auto noPort = parseProxyUrl("socks5h://gate");
    ASSERT_TRUE(noPort);
    EXPECT_EQ("socks5h", noPort->scheme);
    EXPECT_FALSE(noPort->port);
    EXPECT_TRUE(isSocksScheme(noPort->scheme));
    EXPECT_FALSE(isSocksScheme("http"));

    const auto v6 = parseProxyUrl("http://[::1]:3128");
    ASSERT_TRUE(v6);
    EXPECT_EQ("::1", v6->host);

    for (const char* bad : {"", "http://", "http://host:99999", "http://host:port", "://x"}) {
        EXPECT_FALSE(parseProxyUrl(bad)) << bad;
    }
}

// Each variable read as curl reads it; "host:port" per enabled slot, "-" for
// one left empty; the warnings name the variables they are about.
TEST(ProxyEnvironmentTest, VariablesFillTheSlotsOfTheirSchemes) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string http, https, socks;
        std::vector<std::string> warnedAbout;
    };
    const Case cases[] = {
        {{{"http_proxy", "http://web:3128"},
          {"https_proxy", "secure.example"},
          {"all_proxy", "socks5://sox:1080"},
          {"HTTP_PROXY", "http://upper:1"}},
         "web:3128",
         "secure.example:1080",
         "sox:1080",
         {}},
        {{{"http_proxy", "socks5://sox"}}, "-", "-", "sox:1080", {}},
        {{{"https_proxy", "socks4://old:9050"}}, "-", "-", "old:9050", {}},
        {{{"all_proxy", "http://every:8080"}, {"HTTPS_PROXY", "http://big:1"}},
         "every:8080",
         "big:1",
         "-",
         {}},
        {{{"http_proxy", "http://bad:port"}, {"https_proxy", "ftp://f:21"}, {"ALL_PROXY", "x:1"}},
         "x:1",
         "x:1",
         "-",
         {"http_proxy", "https_proxy"}},
    };
    for (const auto& item : cases) {
        std::string environment;
        for (const auto& [name, value] : item.environment) {
            environment += name + "=" + value + " ";
        }
        SCOPED_TRACE(environment);
        std::vector<std::string> warnings;
        DynamicStore store(environmentOf(item.environment),
                           [&](const std::string& message) { warnings.push_back(message); });
        const auto proxies = store.copyProxies();
        ASSERT_TRUE(proxies);
        const auto slot = [&](const char* enable, const char* host, const char* port) {
            if (integerValue(*proxies, enable).value_or(0) != 1) {
                return std::string("-");
            }
            return stringValue(*proxies, host).value_or("?") + ":" +
                   std::to_string(integerValue(*proxies, port).value_or(-1));
        };
        EXPECT_EQ(item.http, slot(kSCPropNetProxiesHTTPEnable, kSCPropNetProxiesHTTPProxy,
                                  kSCPropNetProxiesHTTPPort));
        EXPECT_EQ(item.https, slot(kSCPropNetProxiesHTTPSEnable, kSCPropNetProxiesHTTPSProxy,
                                   kSCPropNetProxiesHTTPSPort));
        EXPECT_EQ(item.socks, slot(kSCPropNetProxiesSOCKSEnable, kSCPropNetProxiesSOCKSProxy,
                                   kSCPropNetProxiesSOCKSPort));
        ASSERT_EQ(item.warnedAbout.size(), warnings.size());
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(std::string::npos, warnings[i].find('"' + item.warnedAbout[i] + '"'))
                << warnings[i];
            EXPECT_EQ(std::string::npos, warnings[i].find("bad:port")) << "no value is shown";
        }
    }
}

TEST(ProxyEnvironmentTest, AutoProxyEnablesTheScript) {
    DynamicStore store(environmentOf({{"auto_proxy", "http://127.0.0.1:1/proxy.pac"}}));
    const auto proxies = store.copyProxies();
    ASSERT_TRUE(proxies);
    EXPECT_EQ(1, integerValue(*proxies, kSCPropNetProxiesProxyAutoConfigEnable).value_or(0));
    EXPECT_EQ("http://127.0.0.1:1/proxy.pac",
              stringValue(*proxies, kSCPropNetProxiesProxyAutoConfigURLString).value_or(""));

    DynamicStore empty(environmentOf({{"auto_proxy", ""}}));
    EXPECT_TRUE(empty.copyProxies()->empty());
}

TEST(ProxyEnvironmentTest, PasswordsComeFromTheUserPartOfTheAddresses) {
    InternetPasswordStore store(environmentOf({{"http_proxy", "http://anna:s%20cret@web:3128"},
                                               {"https_proxy", "http://secure:443"},
                                               {"all_proxy", "socks5://bob:pw@sox:1080"}}));
    const auto items = store.copyProxyItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(2u, items->size());
    EXPECT_EQ("web", (*items)[0].server);
    EXPECT_EQ("anna", (*items)[0].account);
    EXPECT_EQ("sox", (*items)[1].server);
    EXPECT_EQ("s cret", store.findProxyPassword("web", "anna").value_or("?"));
    EXPECT_EQ("pw", store.findProxyPassword("sox", "bob").value_or("?"));
    EXPECT_FALSE(store.findProxyPassword("web", "bob"));
    EXPECT_FALSE(store.findProxyPassword("secure", ""));
}

}  // namespace
