/*
 * Turns TLS options into OpenSSL sessions that authenticate with pre-shared keys. The TlsContext
 * constructor checks the options, maps cipher numbers to OpenSSL names and takes an SSL_CTX from a
 * process-wide cache keyed by versions and suites. Since that SSL_CTX is shared between different
 * keys, newSession() stores a pointer to its TlsContext in each session, and the PSK callbacks
 * follow it back to the right credentials during the handshake.
 */
#include "Shared/Net/Parameters.hpp"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace zd::shared::net {

namespace {

struct KnownCipher {
    std::uint16_t id;
    std::string name;
    bool tls13;
};

// Every cipher suite this OpenSSL build knows, with its IANA number.
const std::vector<KnownCipher>& knownCiphers() {
    static const std::vector<KnownCipher> all = [] {
        std::vector<KnownCipher> out;
        SSL_CTX* ctx = SSL_CTX_new(TLS_method());
        if (!ctx) return out;
        // At a higher level OpenSSL would leave weaker suites out of the list, and their numbers
        // would be reported as unknown.
        SSL_CTX_set_security_level(ctx, 0);
        SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
        if (SSL* ssl = SSL_new(ctx)) {
            STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl);
            for (int i = 0; list && i < sk_SSL_CIPHER_num(list); ++i) {
                const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
                out.push_back({static_cast<std::uint16_t>(SSL_CIPHER_get_protocol_id(c)), SSL_CIPHER_get_name(c),
                               std::strcmp(SSL_CIPHER_get_version(c), "TLSv1.3") == 0});
            }
            SSL_free(ssl);
        }
        SSL_CTX_free(ctx);
        return out;
    }();
    return all;
}

// Where a session keeps the TlsContext it answers for.
int credentialsIndex() {
    // Allocated once for the process; newSession() and contextOf() must use the same slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

TlsContext* contextOf(SSL* ssl) {
    return static_cast<TlsContext*>(SSL_get_ex_data(ssl, credentialsIndex()));
}

// Offers the first credential. The return value is the key length, and zero tells OpenSSL that
// there is no key to use.
unsigned int clientPsk(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentityLength,
                       unsigned char* psk, unsigned int maxPskLength) {
    TlsContext* self = contextOf(ssl);
    if (!self || self->options().psks.empty()) return 0;
    const PskCredential& c = self->options().psks.front();
    // The identity buffer holds a terminator too.
    if (c.identity.size() + 1 > maxIdentityLength || c.key.size() > maxPskLength) return 0;
    std::memcpy(identity, c.identity.c_str(), c.identity.size() + 1);
    std::memcpy(psk, c.key.data(), c.key.size());
    return static_cast<unsigned int>(c.key.size());
}

unsigned int serverPsk(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPskLength) {
    TlsContext* self = contextOf(ssl);
    if (!self || !identity) return 0;
    const PskCredential* c = self->find(identity);
    // Zero makes OpenSSL answer with the unknown_psk_identity alert.
    if (!c || c->key.size() > maxPskLength) return 0;
    std::memcpy(psk, c->key.data(), c->key.size());
    return static_cast<unsigned int>(c->key.size());
}


// The OpenSSL context of one set of versions and suites, made once and kept for the process.
SSL_CTX* sharedContext(std::uint16_t minVersion, std::uint16_t maxVersion, const std::string& tls12,
                       const std::string& tls13) {
    static std::mutex lock;
    // Never freed, so the contexts outlast static destruction. The suite strings keep their order,
    // so the same suites in another order get a context of their own.
    static auto* made = new std::map<std::tuple<std::uint16_t, std::uint16_t, std::string, std::string>, SSL_CTX*>;
    std::lock_guard guard(lock);
    const auto key = std::make_tuple(minVersion, maxVersion, tls12, tls13);
    if (const auto it = made->find(key); it != made->end()) return it->second;
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    if (!ctx) throw ParametersError("OpenSSL could not create a TLS context");
    // The TLS 1.3 list is set even when empty, which turns off OpenSSL's default suites; an empty
    // TLS 1.2 list would be refused, so that call is skipped.
    const bool ok = SSL_CTX_set_min_proto_version(ctx, minVersion) == 1 &&
                    SSL_CTX_set_max_proto_version(ctx, maxVersion) == 1 &&
                    SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) == 1 &&
                    (tls12.empty() || SSL_CTX_set_cipher_list(ctx, tls12.c_str()) == 1);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw ParametersError("OpenSSL refused the TLS options");
    }
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION |
                                 SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION |
                                 // Every protocol on these links frames its own data, so a peer
                                 // that closes without close_notify is treated as an end of stream.
                                 SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    // SSL_write may return after part of the data, and a retry may pass the same bytes from
    // another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_psk_client_callback(ctx, clientPsk);
    SSL_CTX_set_psk_server_callback(ctx, serverPsk);
    made->emplace(key, ctx);
    return ctx;
}

}  // namespace

TlsContext::TlsContext(TlsOptions options) : options_(std::move(options)) {
    // 0x0303 to 0x0304 passes, as does a single version; 0x0304 to 0x0303 is refused.
    if (options_.minVersion < 0x0303 || options_.maxVersion > 0x0304 || options_.minVersion > options_.maxVersion)
        throw ParametersError("TLS version range not supported");
    if (options_.cipherSuites.empty()) throw ParametersError("no TLS cipher suite given");
    for (const auto& c : options_.psks) {
        if (c.key.empty() || c.key.size() > PSK_MAX_PSK_LEN) throw ParametersError("pre-shared key of unusable length");
        // The callbacks handle identities as C strings, so one with a zero byte inside, such as
        // "a\0b", would be offered as "a".
        if (c.identity.empty() || c.identity.size() > PSK_MAX_IDENTITY_LEN ||
            c.identity.find('\0') != std::string::npos)
            throw ParametersError("pre-shared-key identity of unusable form");
    }
    std::string tls12;
    std::string tls13;
    for (std::uint16_t id : options_.cipherSuites) {
        const KnownCipher* found = nullptr;
        for (const auto& k : knownCiphers())
            if (k.id == id) found = &k;
        if (!found) throw ParametersError("unknown TLS cipher suite " + std::to_string(id));
        // Preference order is kept within each list: 0x00A8, 0x1301, 0x00A9 give tls12
        // "PSK-AES128-GCM-SHA256:PSK-AES256-GCM-SHA384" and tls13 "TLS_AES_128_GCM_SHA256".
        std::string& list = found->tls13 ? tls13 : tls12;
        if (!list.empty()) list += ':';
        list += found->name;
    }

    ctx_ = sharedContext(options_.minVersion, options_.maxVersion, tls12, tls13);
}

TlsContext::~TlsContext() {
    // A plain memset just before the memory is freed could be optimized away; this wipe is not.
    for (auto& c : options_.psks) OPENSSL_cleanse(c.key.data(), c.key.size());
}

void* TlsContext::newSession() const {
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    // Without this pointer the callbacks find no credentials and return zero, so a session that
    // cannot store it is discarded. The callbacks only read through it, despite the cast.
    if (ssl && SSL_set_ex_data(ssl, credentialsIndex(), const_cast<TlsContext*>(this)) != 1) {
        SSL_free(ssl);
        return nullptr;
    }
    return ssl;
}

const PskCredential* TlsContext::find(std::string_view identity) const {
    // With duplicate identities the first one listed wins. The result points into options_ and
    // lives as long as this context.
    for (const auto& c : options_.psks)
        if (c.identity == identity) return &c;
    return nullptr;
}

Parameters Parameters::plainTcp(TcpOptions tcp) {
    Parameters p;
    p.tcp = tcp;
    return p;
}

Parameters Parameters::withTls(TlsOptions tls, TcpOptions tcp) {
    Parameters p;
    p.tcp = tcp;
    // A failed check throws here, before any Parameters is returned. Each call builds its own
    // TlsContext, even when the SSL_CTX beneath is shared.
    p.tls = std::make_shared<const TlsContext>(std::move(tls));
    return p;
}

}  // namespace zd::shared::net
