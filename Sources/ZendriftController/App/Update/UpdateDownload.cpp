#include "ZendriftController/App/Update/UpdateDownload.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "Support/Url.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"

namespace zd::controller::update {

namespace {

constexpr std::size_t downloadHeaderLimit = 64 * 1024;

[[noreturn]] void downloadFailure(std::int64_t c, const std::string& why) { throw UpdateFailure::connection(c, why); }

std::string downloadLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// One connection: a socket and, for HTTPS, its TLS session.
class DownloadConnection {
public:
    DownloadConnection(const DownloadOptions& options) : options_(options) {}
    ~DownloadConnection() {
        if (ssl_) SSL_free(ssl_);
        if (context_) SSL_CTX_free(context_);
        if (fd_ >= 0) close(fd_);
    }

    void connectTo(const std::string& host, const std::string& port) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
            downloadFailure(code::cannotFindHost, "找不到更新服务器 " + host);
        const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, &freeaddrinfo);
        bool timedOut = false;
        for (addrinfo* a = found; a; a = a->ai_next) {
            const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) continue;
            int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
            if (rc != 0 && errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                rc = poll(&p, 1, timeoutMs());
                if (rc == 0) timedOut = true;
                int error = 0;
                socklen_t length = sizeof error;
                rc = rc > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0 ? 0 : -1;
            }
            if (rc == 0) {
                fd_ = fd;
                return;
            }
            close(fd);
        }
        if (timedOut) downloadFailure(code::timedOut, "连接更新服务器超时");
        downloadFailure(code::cannotConnect, "无法连接更新服务器 " + host);
    }

    void secure(const std::string& host) {
        context_ = SSL_CTX_new(TLS_client_method());
        if (!context_) downloadFailure(code::secureConnectionFailed, "无法建立安全连接");
        SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
        SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(context_);
        ssl_ = SSL_new(context_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) downloadFailure(code::secureConnectionFailed, "无法建立安全连接");
        // The certificate must name this host: an address by its IP entry, a name by DNS.
        in6_addr address6{};
        in_addr address4{};
        const bool literal = inet_pton(AF_INET, host.c_str(), &address4) == 1 || inet_pton(AF_INET6, host.c_str(), &address6) == 1;
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (literal) {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, host.c_str());
            SSL_set1_host(ssl_, host.c_str());
        }
        for (;;) {
            const int rc = SSL_connect(ssl_);
            if (rc == 1) break;
            const int error = SSL_get_error(ssl_, rc);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                continue;
            }
            ERR_clear_error();
            if (SSL_get_verify_result(ssl_) != X509_V_OK)
                downloadFailure(code::untrustedCertificate, "更新服务器的证书不受信任");
            downloadFailure(code::secureConnectionFailed, "无法与更新服务器建立安全连接");
        }
    }

    void sendAll(const std::string& data) {
        std::size_t sent = 0;
        while (sent < data.size()) {
            if (ssl_) {
                const int rc = SSL_write(ssl_, data.data() + sent, static_cast<int>(data.size() - sent));
                if (rc > 0) {
                    sent += static_cast<std::size_t>(rc);
                    continue;
                }
                const int error = SSL_get_error(ssl_, rc);
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                    continue;
                }
                downloadFailure(code::cannotConnect, "与更新服务器的连接中断");
            }
            const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                wait(POLLOUT);
            } else {
                downloadFailure(code::cannotConnect, "与更新服务器的连接中断");
            }
        }
    }

    // Some bytes, or none at the end of the stream.
    std::size_t receive(char* buffer, std::size_t size) {
        for (;;) {
            if (ssl_) {
                const int rc = SSL_read(ssl_, buffer, static_cast<int>(size));
                if (rc > 0) return static_cast<std::size_t>(rc);
                const int error = SSL_get_error(ssl_, rc);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    wait(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT);
                    continue;
                }
                // A peer that closes without a TLS close is an end of stream the length checks.
                ERR_clear_error();
                return 0;
            }
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EAGAIN || errno == EINTR) {
                wait(POLLIN);
                continue;
            }
            downloadFailure(code::cannotConnect, "与更新服务器的连接中断");
        }
    }

private:
    int timeoutMs() const { return static_cast<int>(std::lround(options_.timeoutSeconds * 1000)); }

    // Waits for the socket in slices, so a cancellation ends the wait soon.
    void wait(short events) {
        int left = timeoutMs();
        while (left > 0) {
            if (options_.cancelled && options_.cancelled->load()) downloadFailure(code::timedOut, "下载已取消");
            pollfd p{fd_, events, 0};
            const int slice = std::min(left, 100);
            const int rc = poll(&p, 1, slice);
            if (rc > 0) return;
            if (rc < 0 && errno != EINTR) downloadFailure(code::cannotConnect, "与更新服务器的连接中断");
            left -= slice;
        }
        downloadFailure(code::timedOut, "更新服务器响应超时");
    }

    const DownloadOptions& options_;
    int fd_ = -1;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace

DownloadResult download(const std::string& location, const DownloadOptions& options) {
    const auto url = Url::parse(location);
    if (!url || !url->host || url->host->empty()) downloadFailure(code::badURL, "更新地址无效");
    const std::string scheme = downloadLower(url->scheme);
    const bool tls = scheme == "https";
    if (!tls && !(scheme == "http" && options.allowPlainHTTP)) downloadFailure(code::badURL, "更新地址必须使用 HTTPS");
    std::string host = *url->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string port = url->port && !url->port->empty() ? *url->port : (tls ? "443" : "80");
    std::string target = url->path.empty() ? "/" : url->path;
    if (url->query) target += "?" + *url->query;

    DownloadConnection connection(options);
    connection.connectTo(host, port);
    if (tls) connection.secure(host);
    connection.sendAll("GET " + target + " HTTP/1.1\r\nHost: " + *url->host + (url->port ? ":" + *url->port : "") +
                       "\r\nUser-Agent: Zendrift-Updater\r\nAccept: */*\r\nConnection: close\r\n\r\n");

    // Head.
    std::string data;
    char buffer[16384];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > downloadHeaderLimit) downloadFailure(code::cannotConnect, "更新服务器的回应无效");
        const std::size_t n = connection.receive(buffer, sizeof buffer);
        if (n == 0) downloadFailure(code::cannotConnect, "更新服务器在回应前断开了连接");
        data.append(buffer, n);
    }
    const std::string head = data.substr(0, headEnd);
    data.erase(0, headEnd + 4);
    DownloadResult result;
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12 || head[8] != ' ')
        downloadFailure(code::cannotConnect, "更新服务器的回应无效");
    const auto status = head.substr(9, 3);
    if (status.find_first_not_of("0123456789") != std::string::npos)
        downloadFailure(code::cannotConnect, "更新服务器的回应无效");
    result.status = std::stoi(status);

    std::optional<std::uint64_t> length;
    bool chunked = false;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
        const std::size_t end = head.find("\r\n", start + 2);
        const std::string line = head.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            const std::string name = downloadLower(line.substr(0, colon));
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t") + 1);
            if (name == "content-length") {
                if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
                    downloadFailure(code::cannotConnect, "更新服务器的回应无效");
                length = std::stoull(value);
            } else if (name == "transfer-encoding") {
                chunked = downloadLower(value).find("chunked") != std::string::npos;
            }
        }
        start = end;
    }
    if (result.status != 200) return result;
    if (length && *length > options.maximumBytes)
        throw UpdateFailure::updater(code::downloadFailed, "下载内容超出允许大小");

    // Body: everything up to the length, the chunks, or the end of the connection.
    std::string raw = std::move(data);
    auto more = [&] {
        const std::size_t n = connection.receive(buffer, sizeof buffer);
        raw.append(buffer, n);
        if (raw.size() > options.maximumBytes + downloadHeaderLimit)
            throw UpdateFailure::updater(code::downloadFailed, "下载内容超出允许大小");
        if (options.progress && !chunked) options.progress(std::min<std::uint64_t>(raw.size(), length.value_or(raw.size())), length);
        return n > 0;
    };
    if (chunked) {
        std::size_t at = 0;
        for (;;) {
            std::size_t lineEnd;
            while ((lineEnd = raw.find("\r\n", at)) == std::string::npos)
                if (!more()) downloadFailure(code::cannotConnect, "下载在完成前中断");
            const std::string sizeText = raw.substr(at, raw.find_first_of(";\r", at) - at);
            if (sizeText.empty() || sizeText.size() > 15 || sizeText.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                downloadFailure(code::cannotConnect, "更新服务器的回应无效");
            const std::size_t chunk = std::stoull(sizeText, nullptr, 16);
            at = lineEnd + 2;
            if (chunk == 0) break;
            while (raw.size() < at + chunk + 2)
                if (!more()) downloadFailure(code::cannotConnect, "下载在完成前中断");
            result.body.append(raw, at, chunk);
            if (result.body.size() > options.maximumBytes)
                throw UpdateFailure::updater(code::downloadFailed, "下载内容超出允许大小");
            if (options.progress) options.progress(result.body.size(), std::nullopt);
            at += chunk + 2;
        }
        return result;
    }
    while (!length || raw.size() < *length) {
        if (!more()) break;
    }
    if (length && raw.size() < *length) downloadFailure(code::cannotConnect, "下载在完成前中断");
    if (length) raw.resize(*length);
    if (raw.size() > options.maximumBytes) throw UpdateFailure::updater(code::downloadFailed, "下载内容超出允许大小");
    result.body = std::move(raw);
    return result;
}

}  // namespace zd::controller::update
