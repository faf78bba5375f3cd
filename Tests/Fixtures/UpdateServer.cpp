/*
 * Runs an HTTPS server and a CONNECT proxy on loopback, and makes what an update test feeds them:
 * a signing key, tar.xz archives and a bundle whose Info.plist names a feed. Both servers sit on
 * the same acceptor, which takes one connection at a time on a thread of its own and calls back
 * into its owner. The test's thread sets answers and reads counts meanwhile, so these are shared
 * under a mutex. Clients are led to the servers through environment variables set in the
 * constructors, so a server has to exist before its client reads them.
 */
#include "Tests/Fixtures/UpdateServer.hpp"

#include <archive.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <functional>

#include "Support/Base64.hpp"
#include "Support/SafeFile.hpp"

namespace zd::testing {

namespace detail {

// Accepts connections on a thread of its own and hands them to the handler one after another. A
// handler that does not return holds up the next connection and the destructor. The loop closes
// the descriptor afterwards, so the handler must not.
class LoopbackAcceptor {
public:
    explicit LoopbackAcceptor(std::function<void(int)> handle) : handle_(std::move(handle)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel pick a free port, so tests running side by side do not collide;
        // getsockname reads back which one it was.
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 16);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Started last, since run() uses the listener at once.
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackAcceptor() {
        // The flag comes first, so that the loop sees it once accept4 fails. The shutdown is what
        // wakes a blocked accept4; on Linux a close alone would leave it waiting and the join
        // would hang. The join also waits for a handler still at work, so the owner has to end
        // that one first.
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    int port() const { return port_; }

private:
    void run() {
        while (!stopping_) {
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            handle_(fd);
            close(fd);
        }
    }

    std::function<void(int)> handle_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace detail

namespace {

// A certificate for the key, valid from an hour ago for a day, named by its common name.
X509* newCertificate(EVP_PKEY* key, long serial, const char* name) {
    X509* cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
    return cert;
}

// To be called before X509_sign, because the signature covers the extensions. The certificate
// takes a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signs the certificate with its own key and names it as its own issuer, which makes it a root.
// Without CA:TRUE and keyCertSign a client would not accept it as the issuer of the server's
// certificate. The caller owns the key and the certificate.
void makeAuthority(EVP_PKEY*& key, X509*& cert, const char* name) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert = newCertificate(key, 1, name);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    X509_sign(cert, key, EVP_sha256());
}

std::string toPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
}

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a peer that
        // has gone into an error; a SIGPIPE would end the whole test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

UpdateTestKey::UpdateTestKey() {
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(context);
    EVP_PKEY_keygen(context, &key_);
    EVP_PKEY_CTX_free(context);
}

UpdateTestKey::~UpdateTestKey() { EVP_PKEY_free(key_); }

std::string UpdateTestKey::publicKey() const {
    // An Ed25519 public key is 32 raw bytes, which gives 44 characters of Base64, with no DER or
    // PEM around it.
    unsigned char raw[32];
    size_t size = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &size);
    return base64Encode(std::span<const std::uint8_t>(raw, size));
}

std::string UpdateTestKey::sign(const std::string& message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    size_t size = sizeof signature;
    // Ed25519 does its own hashing, so no digest is named and the message is signed in one call.
    // The signature is 64 bytes, 88 characters of Base64.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(context, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    return base64Encode(std::span<const std::uint8_t>(signature, size));
}

std::string makeTarXz(const std::vector<TestArchiveEntry>& entries) {
    // Room for 4 MiB (1 << 22 bytes) of finished archive; the entries have to fit in that once
    // compressed.
    std::vector<char> buffer(1 << 22);
    size_t used = 0;
    struct archive* writer = archive_write_new();
    archive_write_add_filter_xz(writer);
    // The fastest level: the tests care for the format, not the size.
    archive_write_set_filter_option(writer, "xz", "compression-level", "0");
    archive_write_set_format_pax_restricted(writer);
    archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
    for (const auto& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        // A hard link carries only the name of its target: the entry's own type is overridden and
        // its content is not written, even when the test gave some.
        if (!e.hardlink.empty()) {
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.hardlink.c_str());
        } else {
            archive_entry_set_filetype(entry, e.type);
            if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
            // The size stands in the header, which is written before the data, so it has to be set
            // by now.
            if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        }
        archive_write_header(writer, entry);
        if (e.type == AE_IFREG && e.hardlink.empty() && !e.content.empty())
            archive_write_data(writer, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    // The close flushes what the xz filter still holds. Only after it does `used` cover the whole
    // archive.
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

// Folders come before what they hold. The program prints the marker, so running it tells which
// archive it came from, and the relative link stays inside Contents.
std::vector<TestArchiveEntry> bundleEntries(const std::string& marker) {
    return {
        {"Contents", "", AE_IFDIR, "", "", 0755},
        {"Contents/MacOS", "", AE_IFDIR, "", "", 0755},
        {"Contents/MacOS/zendrift-controller", "#!/bin/sh\necho " + marker + "\n", AE_IFREG, "", "", 0755},
        {"Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n", AE_IFREG, "", "", 0644},
        {"Contents/Resources/current", "", AE_IFLNK, "../MacOS/zendrift-controller", "", 0777},
    };
}

// Also true for an empty prefix. Paths are compared as written, so the bundle has to be spelled as
// the prefix joined with its name.
bool holdsOnlyTheBundle(const std::filesystem::path& prefix, const std::filesystem::path& bundle) {
    for (const auto& e : std::filesystem::directory_iterator(prefix))
        if (e.path() != bundle) return false;
    return true;
}

std::filesystem::path bundleWithFeed(const std::filesystem::path& built, const std::filesystem::path& folder,
                                     const std::string& feed, const std::string& publicKey) {
    const auto bundle = folder / "Orvo 助手.app";
    std::filesystem::create_directories(bundle / "Contents");
    // The program and its resources are linked, not copied; only Info.plist is a file of its own,
    // so the built bundle stays as it was.
    for (const char* part : {"MacOS", "Resources"})
        std::filesystem::create_directory_symlink(built / "Contents" / part, bundle / "Contents" / part);
    auto plist = files::readFile(built / "Contents" / "Info.plist", 65536);
    // The last "</dict>" closes the outermost dictionary, so the keys land at the top level. With
    // none in the text, rfind gives npos and insert throws. The feed and the key go in unescaped
    // and must hold no character that XML reserves.
    plist.insert(plist.rfind("</dict>"), "\t<key>ZendriftUpdateFeedURL</key>\n\t<string>" + feed +
                                              "</string>\n\t<key>ZendriftUpdatePublicKey</key>\n\t<string>" + publicKey +
                                              "</string>\n");
    files::writeFileAtomic(bundle / "Contents" / "Info.plist", plist);
    return bundle;
}

UpdateServer::UpdateServer(bool trusted) {
    makeAuthority(caKey_, caCert_, "Zendrift Test CA");
    EVP_PKEY* signerKey = caKey_;
    X509* signerCert = caCert_;
    // The server's certificate then comes from an authority missing in ca.pem, which still holds
    // only the first one, so a client that verifies refuses the connection.
    if (!trusted) {
        makeAuthority(otherKey_, otherCert_, "Other CA");
        signerKey = otherKey_;
        signerCert = otherCert_;
    }
    makeServerCertificate(signerKey, signerCert);
    // The trust store the client reads: only the test CA.
    files::writeFileAtomic(folder_.path() / "ca.pem", toPem(caCert_));
    caEnv_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", (folder_.path() / "ca.pem").c_str());
    // Also pointed away from the system's certificates. OpenSSL looks in this folder for files
    // named by hash, so ca.pem is found only through SSL_CERT_FILE.
    dirEnv_ = std::make_unique<ScopedEnv>("SSL_CERT_DIR", folder_.path().c_str());

    context_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(context_, serverCert_);
    SSL_CTX_use_PrivateKey(context_, serverKey_);
    // Comes last, since a connection may be served from here on and needs the context and its
    // certificate.
    acceptor_ = std::make_unique<detail::LoopbackAcceptor>([this](int fd) { serve(fd); });
}

UpdateServer::~UpdateServer() {
    {
        // The serving thread may be holding a withheld answer. The flag and the notify end that
        // wait, the reset joins the thread, and only then may the TLS context and the keys go.
        // Without the flag the join would last as long as the client stays connected.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    going_.notify_all();
    acceptor_.reset();
    SSL_CTX_free(context_);
    for (EVP_PKEY* k : {caKey_, otherKey_, serverKey_})
        if (k) EVP_PKEY_free(k);
    for (X509* c : {caCert_, otherCert_, serverCert_})
        if (c) X509_free(c);
}

int UpdateServer::port() const { return acceptor_->port(); }

// Replaces an earlier answer for the path from the next request on; one already being served keeps
// its own copy.
void UpdateServer::serve(const std::string& path, int status, std::string body, std::optional<std::size_t> cutAfter) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{status, std::move(body), cutAfter, {}};
}

void UpdateServer::redirect(const std::string& path, std::string location) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{302, "moved", std::nullopt, std::move(location)};
}

void UpdateServer::withhold(const std::string& path) {
    std::lock_guard lock(mutex_);
    answers_[path] = Answer{200, "", std::nullopt, {}, true};
}

int UpdateServer::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = counts_.find(path);
    return it == counts_.end() ? 0 : it->second;
}

int UpdateServer::abandoned(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto it = abandoned_.find(path);
    return it == abandoned_.end() ? 0 : it->second;
}

// The alternative names matter here: a client that connects to an IP address looks for it there
// and not in the common name. The issuer's name is the signer's subject, which is how the client
// finds the authority in its store.
void UpdateServer::makeServerCertificate(EVP_PKEY* signerKey, X509* signer) {
    serverKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    serverCert_ = newCertificate(serverKey_, 2, "127.0.0.1");
    X509_set_issuer_name(serverCert_, X509_get_subject_name(signer));
    addExtension(serverCert_, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(serverCert_, signer, NID_ext_key_usage, "serverAuth");
    X509_sign(serverCert_, signerKey, EVP_sha256());
}

void UpdateServer::serve(int fd) {
    // Connections are served one at a time, so a client that connects and stays silent would block
    // all others. After five seconds without data its read fails.
    timeval timeout{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, fd);
    // A client that refuses the certificate breaks off the handshake, so its attempt does not show
    // in requests().
    if (SSL_accept(ssl) == 1) answer(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
}

void UpdateServer::answer(SSL* ssl) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // For "GET /feed.json HTTP/1.1" the first space is at 3, so the path starts at 4. The next
    // space is at 14, which leaves 10 characters: "/feed.json".
    const auto start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    Answer a{404, "not found", std::nullopt, {}};
    {
        std::lock_guard lock(mutex_);
        // Unknown paths are counted too, though they get the 404. The answer is copied, so the
        // lock is not held while it is sent.
        ++counts_[path];
        if (const auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    if (a.silent) {
        // Held until the server goes, or until the client lets go of the connection.
        const pollfd watched{SSL_get_fd(ssl), POLLIN, 0};
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                // This wait is also the pause between two looks at the connection, and it ends at
                // once when the server goes.
                if (going_.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping_; })) return;
            }
            pollfd p = watched;
            if (poll(&p, 1, 0) <= 0) continue;
            char byte;
            // Readable can mean more data or the end. A byte that arrives is dropped and the
            // answer stays withheld; a failed read counts as the client having left.
            if (SSL_read(ssl, &byte, 1) <= 0) {
                std::lock_guard lock(mutex_);
                ++abandoned_[path];
                return;
            }
        }
    }
    const std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                             std::to_string(a.body.size()) + "\r\n" +
                             (a.location.empty() ? "" : "Location: " + a.location + "\r\n") + "Connection: close\r\n\r\n";
    // Content-Length gives the full size even when the body is cut. With 1000 bytes and cutAfter
    // 400 the head promises 1000, 400 follow and the connection closes, which the client sees as a
    // broken download. A cut beyond the end sends everything.
    const std::string reply = head + a.body.substr(0, a.cutAfter.value_or(a.body.size()));
    std::size_t sent = 0;
    while (sent < reply.size()) {
        const int n = SSL_write(ssl, reply.data() + sent, static_cast<int>(std::min<std::size_t>(reply.size() - sent, 1 << 16)));
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

TunnelProxy::TunnelProxy() {
    // One tunnel at a time: the updater makes one request after another.
    acceptor_ = std::make_unique<detail::LoopbackAcceptor>([this](int fd) { tunnel(fd); });
    const std::string self = "http://127.0.0.1:" + std::to_string(port());
    // Set in both spellings, since clients differ in which one they read. The acceptor has to be
    // up by now, as its port is part of the address.
    proxyEnv_ = std::make_unique<ScopedEnv>("https_proxy", self.c_str());
    upperProxyEnv_ = std::make_unique<ScopedEnv>("HTTPS_PROXY", self.c_str());
    noProxyEnv_ = std::make_unique<ScopedEnv>("no_proxy", nullptr);
    upperNoProxyEnv_ = std::make_unique<ScopedEnv>("NO_PROXY", nullptr);
}

// Joins the thread while the mutex and the list it uses still exist.
TunnelProxy::~TunnelProxy() { acceptor_.reset(); }

int TunnelProxy::port() const { return acceptor_->port(); }

std::vector<std::string> TunnelProxy::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

// The acceptor closes `client` on every return; the upstream socket is opened here and closed
// here.
void TunnelProxy::tunnel(int client) {
    std::string request;
    char buffer[16384];
    while (request.find("\r\n\r\n") == std::string::npos) {
        pollfd p{client, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        // The limit is tested before the new piece is added, so a request can reach 8192 + 16384
        // bytes at most.
        if (n <= 0 || request.size() > 8192) return;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    // "CONNECT 127.0.0.1:port HTTP/1.1": loopback targets only.
    const std::string prefix = "CONNECT 127.0.0.1:";
    const auto end = request.find(' ', prefix.size());
    if (request.rfind(prefix, 0) != 0 || end == std::string::npos) {
        const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        sendAll(client, refused.data(), refused.size());
        return;
    }
    const std::string target = request.substr(8, end - 8);
    {
        std::lock_guard lock(mutex_);
        // Noted before the connect, so a tunnel whose target does not answer is listed as well.
        tunnels_.push_back(target);
    }
    const int upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(target.substr(prefix.size() - 8))));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        const std::string failed = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
        sendAll(client, failed.data(), failed.size());
        close(upstream);
        return;
    }
    // The client starts TLS only after this reply, so it goes out before anything is passed on.
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    sendAll(client, established.data(), established.size());
    // Both ways until either side ends (or a quiet of five seconds).
    pollfd both[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    while (poll(both, 2, 5000) > 0) {
        // When both sides are ready the client goes first and the other is found by the next poll.
        // A hangup or an error also sets revents; the recv then returns 0 or less, once any data
        // left has been read, and the loop ends.
        const bool fromClient = both[0].revents != 0;
        const int from = fromClient ? client : upstream;
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0 || !sendAll(fromClient ? upstream : client, buffer, static_cast<std::size_t>(n))) break;
    }
    close(upstream);
}

}  // namespace zd::testing
