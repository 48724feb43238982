#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform::systemconfiguration {

// The proxy settings of this system are read from the process environment:
// "http_proxy" and "https_proxy" name the web proxies, "all_proxy" the proxy
// for whatever the others leave open, and "auto_proxy" the address of a proxy
// auto-configuration script (DynamicStore says how they combine).
constexpr const char* kHttpProxyVariable = "http_proxy";
constexpr const char* kHttpsProxyVariable = "https_proxy";
constexpr const char* kAllProxyVariable = "all_proxy";
constexpr const char* kAutoProxyVariable = "auto_proxy";

// The port of a proxy address that names none, as curl takes it.
constexpr std::uint16_t kDefaultProxyPort = 1080;

// Reads one environment variable; nothing when it is not set.
using EnvironmentReader = std::function<std::optional<std::string>(const std::string& name)>;

// The reader of this process's environment.
std::optional<std::string> readProcessEnvironment(const std::string& name);

// One proxy address such as "http://user:secret@proxy.example:3128/".
struct ProxyUrl {
    std::string scheme;  // lower case; "http" when the text names none
    std::string host;    // without the brackets of an IPv6 address
    std::optional<std::uint16_t> port;
    std::string user;      // percent-decoded
    std::string password;  // percent-decoded
};

// Parses a proxy address; nothing when it is empty or malformed.
std::optional<ProxyUrl> parseProxyUrl(const std::string& text);

// True for the schemes that name a SOCKS proxy ("socks", "socks4", "socks4a",
// "socks5", "socks5h").
bool isSocksScheme(const std::string& scheme);

}  // namespace platform::systemconfiguration
