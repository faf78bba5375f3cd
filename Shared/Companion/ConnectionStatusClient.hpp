#pragma once

// The iPad side of one status query: finds the Mac's status service by Bonjour or takes the
// endpoint it is given, opens a TLS pre-shared-key connection with the Mac's credential, sends the
// device proof where the credential calls for one, asks once, checks the reply and corrects its
// ages for the time the query took. Apart from one switch to a fallback endpoint it never retries;
// a second query needs a new client.

#include <functional>
#include <memory>
#include <optional>

#include "Shared/Companion/MacConnectionCredential.hpp"
#include "Shared/Net/Connection.hpp"
#include "Shared/Net/Endpoint.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"
#include "Shared/Pairing/WirelessPairing.hpp"
#include "Shared/Status/ConnectionObservation.hpp"
#include "Shared/Status/ConnectionStatusWire.hpp"
#include "Support/Clock.hpp"
#include "Support/Queue.hpp"
#include "Support/Uuid.hpp"

namespace zd::shared {

class ConnectionStatusClient : public std::enable_shared_from_this<ConnectionStatusClient> {
public:
    using Completion = std::function<void(std::optional<ConnectionObservation>)>;

    static constexpr double timeout = 8;
    static constexpr double fallbackDelay = 2;
    // Replies must be younger than this, before and after adding the round trip.
    static constexpr double maximumAge = ConnectionObservation::freshnessLimit;

    struct Environment {
        // For browsing; without one the system's is looked up when browsing starts.
        std::shared_ptr<net::ServiceDiscovery> discovery;
        // The parameters of each connection; without it the credential's best-effort client
        // parameters.
        std::function<net::Parameters(const MacConnectionCredential&)> parameters;
    };

    // Everything runs on `queue` (the main queue), which must outlive the client: start and cancel
    // are called there, and the browser, the connection, the timers and the completion run there.
    static std::shared_ptr<ConnectionStatusClient> make(Queue& queue, MacConnectionCredential credential,
                                                        Environment environment = {});
    // For the shared pairing record: its id is both the Mac's identifier and the TLS identity.
    static std::shared_ptr<ConnectionStatusClient> make(Queue& queue, const WirelessPairing& pairing,
                                                        Environment environment = {});
    // A client its owner drops goes silent: its connection and timers end, no completion runs.
    ~ConnectionStatusClient();
    ConnectionStatusClient(const ConnectionStatusClient&) = delete;
    ConnectionStatusClient& operator=(const ConnectionStatusClient&) = delete;

    // Without an endpoint the Mac's status service is browsed for. When the fallback differs from
    // the endpoint, it is switched to once: after 2 s without a secure connection, or when the first
    // way fails. The completion is called at most once, within 8 s, after the client has stopped
    // (its connection closes once the completion returns); nothing on any failure. Ignored once
    // started or stopped. A credential from which no TLS parameters can be built ends the query
    // with nothing.
    void start(std::optional<net::Endpoint> endpoint, std::optional<net::Endpoint> fallbackEndpoint,
               Completion completion);
    // Ends the query at once without calling the completion. Any number of times.
    void cancel();

    // The observation a reply carries, its ages raised by the time the query took; nothing unless
    // the reply is version 1, repeats the request's identifier and is younger than 15 s both
    // before and after the correction. A negative elapsed time counts as none.
    static std::optional<ConnectionObservation> checkedReply(std::optional<ConnectionStatusWire::Reply> reply,
                                                             const Uuid& id, double elapsed);

    const MacConnectionCredential& credential() const { return credential_; }
    // The identifier the request carries and the reply must repeat.
    const Uuid& id() const { return id_; }

private:
    ConnectionStatusClient(Queue& queue, MacConnectionCredential credential, Environment environment);

    void browse();
    void browseResultsChanged(const std::vector<net::BrowseResult>& results);
    void connect(const net::Endpoint& endpoint);
    void stateChanged(const net::Connection* connection, net::ConnectionState state);
    void proofSent(const net::Connection* connection, bool sent);
    void ask(const net::Connection* connection);
    void replyReceived(const net::Connection* connection, std::optional<ConnectionStatusWire::Reply> reply);
    void useFallback();
    void finish(std::optional<ConnectionObservation> result);
    bool isCurrent(const net::Connection* connection) const { return !stopped_ && stream_.get() == connection; }
    void dropStream();

    Queue& queue_;
    MacConnectionCredential credential_;
    Environment environment_;
    std::unique_ptr<net::Browse> browser_;
    std::shared_ptr<net::Connection> stream_;
    TimerHandle timeout_;
    TimerHandle fallbackTimer_;
    std::optional<net::Endpoint> fallbackEndpoint_;
    Completion completion_;
    Uuid id_ = Uuid::random();
    bool started_ = false;
    bool stopped_ = false;
    double sentAt_ = 0;
    bool failureHandled_ = false;
};

}  // namespace zd::shared
