#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Support/Url.hpp"

namespace zd {
namespace {

using std::nullopt;

TEST(Url, SplitsEveryPartAsWritten) {
    struct Case {
        std::string text;
        Url url;
    };
    const std::vector<Case> cases{
        {"https://updates.example.com/feed.xml", {"https", nullopt, "updates.example.com", nullopt, "/feed.xml"}},
        {"HTTP://user:pw@192.168.1.20:8080/a/b?x=1&y=%20#top",
         {"HTTP", "user:pw", "192.168.1.20", "8080", "/a/b", "x=1&y=%20", "top"}},
        {"http://[fe80::1]:80", {"http", nullopt, "[fe80::1]", "80", ""}},
        {"http://[v7.abc]/", {"http", nullopt, "[v7.abc]", nullopt, "/"}},
        {"http://host:/", {"http", nullopt, "host", "", "/"}},
        {"file:///etc/feed", {"file", nullopt, "", nullopt, "/etc/feed"}},
        {"mailto:someone@example.com", {"mailto", nullopt, nullopt, nullopt, "someone@example.com"}},
        {"//192.168.1.20/feed", {"", nullopt, "192.168.1.20", nullopt, "/feed"}},
        {"feed.xml", {"", nullopt, nullopt, nullopt, "feed.xml"}},
        {"a/b:c", {"", nullopt, nullopt, nullopt, "a/b:c"}},
        // What follows "#" or "?" is not authority, however it looks.
        {"http://evil.example#@192.168.1.20", {"http", nullopt, "evil.example", nullopt, "", nullopt, "@192.168.1.20"}},
        {"http://evil.example?@192.168.1.20", {"http", nullopt, "evil.example", nullopt, "", "@192.168.1.20"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Url::parse(c.text), std::optional<Url>(c.url)) << c.text;
}

TEST(Url, RefusesWhatTheSyntaxDoesNotAllow) {
    for (const char* text : {
             "https://exa mple.com/",       // blank
             "https://example.com/a b",     // blank in the path
             "https://a@b@example.com/",    // "@" in the host
             "https://example.com:8o/",     // port not digits
             "https://example.com:80:81/",  // two ports
             "https://[::1/",               // unclosed literal
             "https://[::1]x/",             // junk after the literal
             "https://[192.168.1.20]/",     // not an IPv6 address
             "https://[fe80::1%25en0]/",    // zone identifiers are not accepted
             "https://example.com/%zz",     // bad escape
             "https://example.com/%4",      // short escape
             "1http://example.com/",        // scheme starts with a digit
             "ht_tp://example.com/",        // "_" is not a scheme character
             ":no-scheme",                  // empty scheme
             "https://exämple.com/",        // not ASCII
             "https://example.com/#a#b",    // "#" in the fragment
             "https://example.com/\x01",    // control character
         })
        EXPECT_EQ(Url::parse(text), std::nullopt) << text;
}

}  // namespace
}  // namespace zd
