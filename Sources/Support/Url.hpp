#pragma once

// A URL split into the parts of the generic syntax (RFC 3986):
//   [scheme ":"] ["//" [userinfo "@"] host [":" port]] path ["?" query] ["#" fragment]
// Parsing is strict: any character that the syntax does not allow where it stands, a malformed
// percent escape or a malformed IP literal makes the whole text no URL. Nothing is decoded or
// normalised; every part is the text as written.

#include <optional>
#include <string>
#include <string_view>

namespace zd {

struct Url {
    // Empty for a relative reference.
    std::string scheme;
    // Present only with an authority ("//").
    std::optional<std::string> userInfo;
    std::optional<std::string> host;  // may be empty; an IP literal keeps its brackets
    std::optional<std::string> port;  // digits, may be empty
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    static std::optional<Url> parse(std::string_view text);

    friend bool operator==(const Url&, const Url&) = default;
};

}  // namespace zd
