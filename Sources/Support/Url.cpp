/*
 * Splits a URL into its parts and checks the characters of each against the set allowed there.
 * Url::parse cuts the fragment and the query off the end, then takes the scheme and the authority
 * from the front, and what is left is the path. The order matters, because each cut relies on the
 * delimiters of the earlier parts being gone. The first part that fails its check ends the parse
 * with no value, so a partly filled Url never reaches the caller.
 */
#include "Support/Url.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace zd {

namespace {

bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
    // strchr also finds the terminating null of its list, so a null character has to be ruled out
    // first.
    return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a "%" HEX HEX escape.
bool allowed(std::string_view s, std::string_view extra) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            // Both digits must lie inside the text: "%4" has size 2, and 0 + 2 >= 2 refuses it.
            if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool validScheme(std::string_view s) {
    if (s.empty() || !isAlpha(s.front())) return false;
    for (char c : s)
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool validIpLiteral(std::string_view inner) {
    if (!inner.empty() && (inner.front() == 'v' || inner.front() == 'V')) {
        // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
        const auto dot = inner.find('.');
        // A dot below index 2 would leave no hex digit after the "v", and a dot at the end nothing
        // behind it; "v1.a" has its dot at 2 and passes.
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inner.size()) return false;
        for (char c : inner.substr(1, dot - 1))
            if (!isHex(c)) return false;
        for (char c : inner.substr(dot + 1))
            if (!isUnreserved(c) && !isSubDelim(c) && c != ':') return false;
        return true;
    }
    if (inner.size() >= INET6_ADDRSTRLEN) return false;
    const std::string address(inner);
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

bool parseAuthority(std::string_view authority, Url& url) {
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        // The split is at the first "@". A second one stays in the host or port, where it is not
        // allowed, so "a@b@c" is refused.
        const auto info = authority.substr(0, at);
        if (!allowed(info, ":")) return false;
        url.userInfo = std::string(info);
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    bool hasPort = false;
    if (authority.starts_with('[')) {
        // The brackets are handled before looking for a port, since the colons within an IPv6
        // address would otherwise be taken for the port's.
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !validIpLiteral(authority.substr(1, close - 1))) return false;
        host = authority.substr(0, close + 1);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            hasPort = true;
            port = rest.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        hasPort = true;
        port = authority.substr(colon + 1);
    }
    // A bracketed host was checked above, and "[" would fail this test.
    if (!host.starts_with('[') && !allowed(host, "")) return false;
    for (char c : port)
        if (!isDigit(c)) return false;
    url.host = std::string(host);
    // "h:" gives a port that is present but empty, "h" gives none.
    if (hasPort) url.port = std::string(port);
    return true;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;

    // The fragment goes first because it may itself contain "?": "a#b?c" has the fragment "b?c"
    // and no query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (!allowed(fragment, ":@/?")) return std::nullopt;
        url.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        const auto query = rest.substr(question + 1);
        if (!allowed(query, ":@/?")) return std::nullopt;
        url.query = std::string(query);
        rest = rest.substr(0, question);
    }

    // A scheme is whatever stands before the first ":" that comes before any "/".
    const auto colon = rest.find(':');
    // Without a "/" find returns npos, the largest value, so the comparison still holds. In
    // "a/b:c" the colon at 3 comes after the slash at 1 and belongs to the path.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
        const auto scheme = rest.substr(0, colon);
        if (!validScheme(scheme)) return std::nullopt;  // a relative path's first segment has no ":"
        url.scheme = std::string(scheme);
        rest.remove_prefix(colon + 1);
    }

    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const auto slash = rest.find('/');
        if (!parseAuthority(rest.substr(0, slash), url)) return std::nullopt;
        // The slash stays with the path, so after an authority the path is either empty or starts
        // with "/".
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    if (!allowed(rest, ":@/")) return std::nullopt;
    url.path = std::string(rest);
    return url;
}

}  // namespace zd
