#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Shared/Net/Endpoint.hpp"
#include "Support/Queue.hpp"

namespace zd::shared::net {

// A DNS-SD service instance: "orvo-state-0123456789abcdef" of "_orvo-state._tcp" in "local.".
struct ServiceName {
    std::string name;
    std::string type;
    std::string domain = "local.";

    friend bool operator==(const ServiceName&, const ServiceName&) = default;
};

enum class AdvertisingEvent {
    registered,  // the name is published
    collision,   // another host holds the name; it is not renamed, the advertisement stays withdrawn
    failed,      // no daemon, or the daemon refused or went away
};
std::string_view name(AdvertisingEvent event);
using AdvertisingHandler = std::function<void(AdvertisingEvent, const std::string& message)>;

// Published while it lives; destroying it (on its queue) withdraws the name, and no handler runs
// after that.
class Advertisement {
public:
    virtual ~Advertisement() = default;
};

struct BrowseResult {
    ServiceName service;
    // Where the instance was seen and the addresses it resolved to.
    std::string interfaceName;
    std::vector<Endpoint> endpoints;

    friend bool operator==(const BrowseResult&, const BrowseResult&) = default;
};

enum class BrowserState { ready, failed };
// Every change hands over the whole current set.
using BrowseResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;
using BrowserStateHandler = std::function<void(BrowserState, const std::string& message)>;

// Runs while it lives; destroying it (on its queue) stops the browsing.
class Browse {
public:
    virtual ~Browse() = default;
};

// Advertising and browsing of services. Handlers run on the queue given, which must outlive what
// is returned. Failures are reported to the handlers, never thrown.
class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;
    // False for the null implementation, whose every advertisement and browse fails at once.
    virtual bool isAvailable() const = 0;
    virtual std::unique_ptr<Advertisement> advertise(Queue& queue, ServiceName service, Port port,
                                                     AdvertisingHandler handler) = 0;
    virtual std::unique_ptr<Browse> browse(Queue& queue, std::string type, std::string domain,
                                           BrowseResultsHandler results, BrowserStateHandler state) = 0;
};

// For hosts without a discovery daemon: every advertisement reports failed, every browse failed.
std::shared_ptr<ServiceDiscovery> nullServiceDiscovery();
// Avahi when its daemon answers now, otherwise the null implementation.
std::shared_ptr<ServiceDiscovery> systemServiceDiscovery();

}  // namespace zd::shared::net
