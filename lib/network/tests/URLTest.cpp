#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/URL.h"

namespace {

using network::URL;
using Query = std::vector<std::pair<std::string, std::string>>;

TEST(URLTest, ParsesTheAcceptedGrammarOnly) {
    struct Case {
        std::string text;
        std::string scheme, host;
        std::uint32_t port;
        std::string path;
        Query query;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {"http://h", "http", "h", 0, "", {}, ""},
        {"wss://a.b-c:443/", "wss", "a.b-c", 443, "/", {}, ""},
        {"ftps://h/x", "ftps", "h", 0, "/x", {}, ""},
        {"https://a_b/", "https", "a_b", 0, "/", {}, ""},
        {"http://h:8080/a/b?x=1&y#top", "http", "h", 8080, "/a/b", {{"x", "1"}, {"y", ""}}, "top"},
        {"http://h:/x", "http", "h", 0, "/x", {}, ""},
        {"http://h:99999/x", "http", "h", 99999, "/x", {}, ""},
        {"http://h/p?k=%41%2f", "http", "h", 0, "/p", {{"k", "A/"}}, ""},
        {"http://h/%7a?a=", "http", "h", 0, "/%7a", {{"a", ""}}, ""},
        {"http://h/?", "http", "h", 0, "/", {}, ""},
        {"http://h/?a=1&", "http", "h", 0, "/", {{"a", "1"}}, ""},
        {"http://h/?a=b=c&+", "http", "h", 0, "/", {{"a", "b=c"}, {"+", ""}}, ""},
        {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "", {}, ""},
        {"http://h/#", "http", "h", 0, "/", {}, ""},
        {"http://h/p#a/b?c", "http", "h", 0, "/p", {}, "a/b?c"},
    };
    for (const auto& c : cases) {
        URL url;
        ASSERT_TRUE(network::ParseURL(c.text, url)) << c.text;
        EXPECT_EQ(c.scheme, url.scheme) << c.text;
        EXPECT_EQ(c.host, url.host) << c.text;
        EXPECT_EQ(c.port, url.port) << c.text;
        EXPECT_EQ(c.path, url.path) << c.text;
        EXPECT_EQ(c.query, url.query) << c.text;
        EXPECT_EQ(c.fragment, url.fragment) << c.text;
    }
}

TEST(URLTest, RejectsWhatTheGrammarDoesNotAccept) {
    for (const std::string& text : std::vector<std::string>{"HTTP://h/", "mailto://x", "http://a b/", "http:/h", "http://", "http://[::1]/",
          "http://h/p?k=%4", "http://h/p q", "http://h/#a b", "http://h/p?a=1 ",
          "http://h:4294967296/x", "http://h/%zz", "http://u@h/", "http://@h/",
          // Where common clients read another host or port than a naive
          // reader would.
          "http://localhost:18080@evil.example/x", "http://localhost:18080x/echo",
          "http://h:0http.", "http://h:0/", "http://h:00/", "http:///x", "http://:80/", "http://a%41/", "http://a!b/",
          std::string("http://h/\0", 10), "http://h/\r\nX: 1", "http://h/\xff"}) {
        network::URL url;
        EXPECT_FALSE(network::ParseURL(text, url)) << text;
        // Every refusal is told in words.
        EXPECT_NE("", network::URLRefusal(text)) << text;
    }
    // The words exactly: a character is counted from 1 in the text given,
    // and never past its end; a port out of range is said as such.
    const std::pair<std::string, std::string> told[] = {
        {"http://a!b/", "'!' at position 9 cannot stand in a host name"},
        {"https://host.example.with.a.long.name.for.the.heap%21/", "'%' at position 51 cannot stand in a host name"},
        {"http://a b/", "' ' at position 9 cannot stand there"},
        {"no url", "' ' at position 3 cannot stand there"},
        {"http://h/\xff", "the byte 0xff at position 10 cannot stand there"},
        {"http://[::1", "it ends too early"},
        {"http://[", "it ends too early"},
        {"http://h:70000/", "the port is not 1 to 65535"},
        {"http://h:4294967296/x", "the port is not 1 to 65535"},
        {"http://h:0/", "the port is not 1 to 65535"},
        {"http://h:99999", "the port is not 1 to 65535"},
        {"mailto://x", "the scheme 'mailto' is not known"},
        {"//h/x", "it has no scheme"},
        {"http://", "it has no host"},
        {"http://[::1]/", "IPv6 literals (a host in brackets) are not supported"},
        {"http://u@h/", "user information (USER@ before the host) is not supported"},
        {"http://h:8080/ok", ""},
    };
    for (const auto& [text, words] : told) {
        EXPECT_EQ(words, network::URLRefusal(text)) << text;
    }
}

TEST(URLTest, PrintsTargetsAndPorts) {
    URL url{"http", "h", 80, "/p", {{"a b", "c&d"}}, "", ""};
    EXPECT_EQ("http://h:80/p?a%20b=c%26d", url.ToString());
    EXPECT_TRUE(url.IsDefaultPort());
    struct Case {
        std::string text;
        std::string target;    // request target
        std::string printed;   // ToString
        std::string authority;
        bool validPort;
    };
    for (const auto& c : std::vector<Case>{
             {"http://h", "/", "http://h", "h", true},
             {"http://h?a=1#f", "/?a=1", "http://h?a=1#f", "h", true},
             {"https://h:8443/x/y?k=v#frag", "/x/y?k=v", "https://h:8443/x/y?k=v#frag", "h:8443", true},
             {"ws://h:65535/", "/", "ws://h:65535/", "h:65535", true},
             {"ws://h:65536/", "/", "ws://h:65536/", "h:65536", false},
             {"http://h:99999/x", "/x", "http://h:99999/x", "h:99999", false}}) {
        URL parsed;
        ASSERT_TRUE(network::ParseURL(c.text, parsed)) << c.text;
        EXPECT_EQ(c.target, parsed.PathAndQuery()) << c.text;
        EXPECT_EQ(c.printed, parsed.ToString()) << c.text;
        EXPECT_EQ(c.authority, parsed.Authority()) << c.text;
        EXPECT_EQ(c.validPort, parsed.HasValidPort()) << c.text;
    }
    URL bare{"https", "h", 0, "", {}, "", ""};
    bare.SetDefaultPort();
    EXPECT_EQ(443u, bare.port);
    URL other{"ftp", "h", 0, "", {}, "", ""};
    other.SetDefaultPort();
    EXPECT_EQ(0u, other.port);
}

TEST(URLTest, RelativeReferencesResolveAsRfc3986Says) {
    struct Case {
        std::string reference;
        std::string resolved;
    };
    // RFC 3986 section 5.4's base, with a port and a decoded query.
    const std::string base = "http://a:81/b/c/d;p?q=1";
    for (const auto& c : std::vector<Case>{
             {"g", "http://a:81/b/c/g"}, {"./g", "http://a:81/b/c/g"}, {"g/", "http://a:81/b/c/g/"},
             {"/g", "http://a:81/g"}, {"//g", "http://g"},
             {"//g:8080/x?y=1", "http://g:8080/x?y=1"},
             {"?y=2", "http://a:81/b/c/d;p?y=2"}, {"g?y=2&z", "http://a:81/b/c/g?y=2&z"},
             {"#s", "http://a:81/b/c/d;p?q=1#s"}, {"g#s", "http://a:81/b/c/g#s"},
             {"", "http://a:81/b/c/d;p?q=1"}, {"..", "http://a:81/b/"}, {"../g", "http://a:81/b/g"},
             {"../../../g", "http://a:81/g"}, {"/./g/../h", "http://a:81/h"},
             {"/n?x=1#f", "http://a:81/n?x=1#f"},
             // The query goes on as written.
             {"/p?a=%41+b", "http://a:81/p?a=%41+b"}, {"?y/./x", "http://a:81/b/c/d;p?y/./x"},
             {"//G:8080", "http://G:8080"}, {"//h/a/./b/../c", "http://h/a/c"},
             {"https://other/z", "https://other/z"}}) {
        URL url;
        ASSERT_TRUE(network::ParseURL(base, url));
        EXPECT_TRUE(network::ParseRelativeURL(url, c.reference)) << c.reference;
        EXPECT_EQ(c.resolved, url.ToString()) << "reference '" << c.reference << "'";
    }
    // A reference that does not resolve to a URL with a host is reported,
    // and the URL is left as it was.
    for (const std::string& reference : std::vector<std::string>{"g:h", "http:g", "//:80/", "//", "//h:4294967296/", "//u@h/", "/a b", "/%zz",
          "mailto:x@y", "/\r\nX: 1"}) {
        URL url;
        ASSERT_TRUE(network::ParseURL(base, url));
        EXPECT_FALSE(network::ParseRelativeURL(url, reference)) << reference;
        EXPECT_EQ(base, url.ToString()) << reference;
    }
}

TEST(URLTest, PrintedURLsReadBackTheSame) {
    for (const std::string text :
         {"http://h", "https://h:1/", "http://h:99/http.", "ws://h/a%20b;c?k=%41+b&&x=y=z#f/?",
          "http://h?a", "ftp://a_b.c:21/~x/"}) {
        URL url, again;
        ASSERT_TRUE(network::ParseURL(text, url)) << text;
        EXPECT_EQ(text, url.ToString());
        ASSERT_TRUE(network::ParseURL(url.ToString(), again)) << text;
        EXPECT_EQ(url.host, again.host) << text;
        EXPECT_EQ(url.port, again.port) << text;
        EXPECT_EQ(url.path, again.path) << text;
    }
}

TEST(URLTest, PeerReferencesAreEncodedOrRefused) {
    struct Case {
        std::string text;
        bool ok;
        std::string encoded;
    };
    for (const auto& c : std::vector<Case>{
             {"/echo a HTTP/1.1", true, "/echo%20a%20HTTP/1.1"},
             {"/p?q=\"<x>\"&r=|^`{}\\", true, "/p?q=%22%3Cx%3E%22&r=%7C%5E%60%7B%7D%5C"},
             {"/caf\xc3\xa9", true, "/caf%C3%A9"},
             {"http://h:1/a?b=%41#c", true, "http://h:1/a?b=%41#c"},
             {"/echo\rX-Injected: yes", false, ""},
             {"/echo\nX: 1", false, ""},
             {std::string("/a\0b", 4), false, ""},
             {"/a\tb", false, ""},
             {"/a\x7f", false, ""}}) {
        std::string out;
        EXPECT_EQ(c.ok, network::EncodeReference(c.text, out)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.encoded, out) << c.text;
        }
    }
}

// Only a scheme is lower-cased: what does not start with one (a path, a
// digit, a blank) is left as it is.
TEST(URLTest, OnlyTheSchemeIsLowerCased) {
    for (const auto& [text, lowered] : std::vector<std::pair<std::string, std::string>>{
             {"HTTP://H/P", "http://H/P"},
             {"Svn+SSH.1-x:/A", "svn+ssh.1-x:/A"},
             {"/A:B", "/A:B"},
             {"A/B:C", "A/B:C"},
             {"1A:B", "1A:B"},
             {" HTTP://H", " HTTP://H"},
             {":A", ":A"},
             {"NOCOLON", "NOCOLON"}}) {
        EXPECT_EQ(lowered, network::WithLowerCaseScheme(text)) << text;
    }
}

TEST(URLTest, PercentEncodingAndDecoding) {
    EXPECT_EQ("aZ09-._~%20%2B%2F%00%FF", network::URLEncode(std::string("aZ09-._~ +/\0\xff", 13)));
    struct Case {
        std::string text;
        bool ok;
        std::string decoded;
    };
    for (const auto& c : std::vector<Case>{{"a+b%20c", true, "a b c"}, {"%41%2f%2F", true, "A//"},
                                           {"", true, ""}, {"%", false, ""}, {"%4", false, ""},
                                           {"ab%4", false, ""}, {"%zz", false, ""},
                                           {"%4g", false, ""}, {"%-1", false, ""}}) {
        std::string out = "stale";
        EXPECT_EQ(c.ok, network::URLDecode(c.text, out)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.decoded, out) << c.text;
        }
    }
}

}  // namespace
