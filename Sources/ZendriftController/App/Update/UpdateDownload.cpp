#include "ZendriftController/App/Update/UpdateDownload.hpp"

#include <curl/curl.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "Support/Url.hpp"
#include "ZendriftController/App/Update/UpdateFailure.hpp"

namespace zd::controller::update {

namespace {

[[noreturn]] void downloadFailure(std::int64_t c, const std::string& why) { throw UpdateFailure::connection(c, why); }

std::string downloadLower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// What the transfer's callbacks share: the body of a 200 answer within its limit, and why the
// transfer was ended early.
struct Transfer {
    const DownloadOptions& options;
    CURL* handle;
    std::string body;
    bool cancelled = false;
    bool overLimit = false;

    long status() const {
        long code = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    std::optional<std::uint64_t> announcedLength() const {
        curl_off_t length = -1;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        if (length < 0) return std::nullopt;
        return static_cast<std::uint64_t>(length);
    }
};

// The body of a 200 answer only (a redirect's or an error's is dropped), within its limit.
std::size_t downloadWrite(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t.status() != 200) return n;
    const auto length = t.announcedLength();
    if ((length && *length > t.options.maximumBytes) || t.body.size() + n > t.options.maximumBytes) {
        t.overLimit = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t.body.append(data, n);
    if (t.options.progress) t.options.progress(t.body.size(), length);
    return n;
}

int downloadCheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.options.stop.stop_requested()) {
        t.cancelled = true;
        return 1;
    }
    return 0;
}

// The failure of an ended transfer, in the URL-loading domain unless it is the updater's own.
[[noreturn]] void transferFailure(CURLcode result, const Transfer& t, const std::string& host) {
    if (t.overLimit) throw UpdateFailure::updater(code::downloadFailed, "下载内容超出允许大小");
    if (t.cancelled) downloadFailure(code::timedOut, "下载已取消");
    switch (result) {
        case CURLE_UNSUPPORTED_PROTOCOL:
            // Only a redirect gets here: the location was checked before.
            downloadFailure(code::badURL, "更新服务器转到了不允许的地址");
        case CURLE_TOO_MANY_REDIRECTS:
            downloadFailure(code::tooManyRedirects, "更新服务器的转向过多");
        case CURLE_COULDNT_RESOLVE_PROXY:
            downloadFailure(code::cannotFindHost, "找不到代理服务器");
        case CURLE_COULDNT_RESOLVE_HOST:
            downloadFailure(code::cannotFindHost, "找不到更新服务器 " + host);
        case CURLE_COULDNT_CONNECT:
            downloadFailure(code::cannotConnect, "无法连接更新服务器 " + host);
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(t.handle, CURLINFO_APPCONNECT_TIME_T, &connected);
            downloadFailure(code::timedOut, connected > 0 ? "更新服务器响应超时" : "连接更新服务器超时");
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            downloadFailure(code::untrustedCertificate, "更新服务器的证书不受信任");
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
            downloadFailure(code::secureConnectionFailed, "无法与更新服务器建立安全连接");
        case CURLE_GOT_NOTHING:
            downloadFailure(code::cannotConnect, "更新服务器在回应前断开了连接");
        case CURLE_PARTIAL_FILE:
            downloadFailure(code::cannotConnect, "下载在完成前中断");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            downloadFailure(code::cannotConnect, "更新服务器的回应无效");
        default:
            downloadFailure(code::cannotConnect, "与更新服务器的连接中断");
    }
}

}  // namespace

DownloadResult download(const std::string& location, const DownloadOptions& options) {
    const auto url = Url::parse(location);
    if (!url || !url->host || url->host->empty()) downloadFailure(code::badURL, "更新地址无效");
    const std::string scheme = downloadLower(url->scheme);
    if (scheme != "https" && !(scheme == "http" && options.allowPlainHTTP))
        downloadFailure(code::badURL, "更新地址必须使用 HTTPS");
    std::string host = *url->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) downloadFailure(code::cannotConnect, "与更新服务器的连接中断");
    CURL* h = handle.get();
    Transfer transfer{options, h, {}};

    curl_easy_setopt(h, CURLOPT_URL, location.c_str());
    // The feed's own scheme, for the first request and every redirect: an HTTPS feed never goes on
    // in the clear.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, scheme.c_str());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // The proxy comes from the environment (https_proxy, all_proxy, no_proxy), as for the system's
    // other clients.
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The system's trust store, or the one SSL_CERT_FILE and SSL_CERT_DIR name, as OpenSSL's own
    // clients read it.
    if (const char* file = std::getenv("SSL_CERT_FILE")) curl_easy_setopt(h, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR")) curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Zendrift-Updater");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The time-out bounds the connection (TLS included) and every stall of the transfer after it.
    const long timeoutMs = std::max(1L, std::lround(options.timeoutSeconds * 1000));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeoutMs + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, downloadWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, downloadCheckCancel);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    const CURLcode result = curl_easy_perform(h);
    if (result != CURLE_OK) transferFailure(result, transfer, host);
    DownloadResult answer;
    answer.status = static_cast<int>(transfer.status());
    if (answer.status == 200) answer.body = std::move(transfer.body);
    return answer;
}

}  // namespace zd::controller::update
