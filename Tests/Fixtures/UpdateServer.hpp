#pragma once

// What the update framework's tests talk to: a loopback HTTPS server whose certificate a test CA
// of its own signs (its PEM file is named through SSL_CERT_FILE for the test's lifetime), answering
// each path with the status and body a test sets, or with a redirect; a tunnelling proxy on
// loopback; a test Ed25519 key; and tar.xz archives made from a list of entries, hostile ones
// included.
//
//   UpdateServer server;                       // https://127.0.0.1:<port>/
//   server.serve("/feed.json", 200, feedText);
//   server.redirect("/old", server.url("/feed.json"));
//   auto url = server.url("/feed.json");

#include <archive_entry.h>
#include <openssl/types.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Tests/Fixtures/PrivateFolder.hpp"
#include "Tests/Fixtures/ScopedEnv.hpp"

namespace zd::testing {

namespace detail {
// A listening socket on 127.0.0.1 whose connections a thread of its own hands over one at a time.
class LoopbackAcceptor;
}  // namespace detail

// An Ed25519 key pair for signing test archives.
class UpdateTestKey {
public:
    UpdateTestKey();
    ~UpdateTestKey();
    UpdateTestKey(const UpdateTestKey&) = delete;
    UpdateTestKey& operator=(const UpdateTestKey&) = delete;

    std::string publicKey() const;
    std::string sign(const std::string& message) const;

private:
    EVP_PKEY* key_ = nullptr;
};

// One entry of a test archive.
struct TestArchiveEntry {
    std::string path;
    std::string content;           // regular files
    unsigned type = AE_IFREG;       // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO...
    std::string link;              // symlink target
    std::string hardlink;          // hard link target (then type is ignored)
    unsigned mode = 0644;
};

// A tar.xz of the entries, in order.
std::string makeTarXz(const std::vector<TestArchiveEntry>& entries);

// A bundle tree's entries: the controller (a shell script that says it ran) and the Info.plist.
std::vector<TestArchiveEntry> bundleEntries(const std::string& marker);

// Whether the folder holds nothing but the bundle: no staging folder was made or left behind.
bool holdsOnlyTheBundle(const std::filesystem::path& prefix, const std::filesystem::path& bundle);

// The built bundle's programs in a bundle of their own in `folder`, whose information names an
// update feed and its key; the bundle's path.
std::filesystem::path bundleWithFeed(const std::filesystem::path& built, const std::filesystem::path& folder,
                                     const std::string& feed, const std::string& publicKey);

class UpdateServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        // Announce the whole body but send only this many bytes, then close.
        std::optional<std::size_t> cutAfter;
        // A redirect's target.
        std::string location;
        // Read the request, then answer nothing until the server goes or the client gives up.
        bool silent = false;
    };

    // trusted false: the server's certificate comes from a CA that SSL_CERT_FILE does not name.
    explicit UpdateServer(bool trusted = true);
    ~UpdateServer();
    UpdateServer(const UpdateServer&) = delete;
    UpdateServer& operator=(const UpdateServer&) = delete;

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port()) + path; }
    int port() const;
    void serve(const std::string& path, int status, std::string body, std::optional<std::size_t> cutAfter = {});
    // Answers the path with a 302 to the location.
    void redirect(const std::string& path, std::string location);
    // The request for the path is read and never answered.
    void withhold(const std::string& path);
    // Requests served so far, by path.
    int requests(const std::string& path) const;
    // Withheld requests whose client closed the connection while it waited.
    int abandoned(const std::string& path) const;

private:
    void makeServerCertificate(EVP_PKEY* signerKey, X509* signer);
    void serve(int fd);
    void answer(SSL* ssl);

    PrivateFolder folder_;
    std::unique_ptr<ScopedEnv> caEnv_, dirEnv_;
    EVP_PKEY *caKey_ = nullptr, *otherKey_ = nullptr, *serverKey_ = nullptr;
    X509 *caCert_ = nullptr, *otherCert_ = nullptr, *serverCert_ = nullptr;
    SSL_CTX* context_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable going_;
    bool stopping_ = false;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> counts_;
    std::map<std::string, int> abandoned_;
    std::unique_ptr<detail::LoopbackAcceptor> acceptor_;
};

// A proxy on loopback that tunnels CONNECT requests to loopback ports, and only those, and names
// itself to the process's clients through https_proxy (no_proxy cleared) for its lifetime.
class TunnelProxy {
public:
    TunnelProxy();
    ~TunnelProxy();
    TunnelProxy(const TunnelProxy&) = delete;
    TunnelProxy& operator=(const TunnelProxy&) = delete;

    int port() const;
    // The targets of the tunnels asked for so far ("127.0.0.1:443").
    std::vector<std::string> tunnels() const;

private:
    void tunnel(int client);

    mutable std::mutex mutex_;
    std::vector<std::string> tunnels_;
    std::unique_ptr<ScopedEnv> proxyEnv_, upperProxyEnv_, noProxyEnv_, upperNoProxyEnv_;
    std::unique_ptr<detail::LoopbackAcceptor> acceptor_;
};

}  // namespace zd::testing
