#pragma once

// One GET over HTTPS (or plain HTTP where the updater's policy allowed it) with libcurl: the
// server's certificate is checked against the system's trust store (or the one SSL_CERT_FILE and
// SSL_CERT_DIR name) and against the host name or address; redirects are followed within the
// location's scheme, through the proxy the environment names (https_proxy, all_proxy, no_proxy).
// Blocking: the updater runs it on the program's pool for blocking work.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace zd::controller::update {

struct DownloadOptions {
    bool allowPlainHTTP = false;
    double timeoutSeconds = 30;
    std::size_t maximumBytes = 1 << 20;
    // Bytes received so far and the length the server announced.
    std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
    // A stop asked for from any thread ends the download early: it then fails as cancelled, within
    // about a second.
    std::stop_token stop;
};

struct DownloadResult {
    int status = 0;
    std::string body;
};

// Throws UpdateFailure in the URL-loading domain for a bad location (or a redirect to another
// scheme), too many redirects, a name that does not resolve, a refused or timed-out connection, a
// failed or untrusted TLS handshake, and a connection that ends early; a body over the limit is
// the updater's 2001. Any other HTTP status than a redirect comes back as is, without its body.
DownloadResult download(const std::string& url, const DownloadOptions& options);

}  // namespace zd::controller::update
