/*
 * Publishes and browses network services through the Avahi client library. A Core owns the client
 * and its event thread; the discovery object, its advertisements and its browses share it, so it
 * lives until the last of them goes. Once the thread runs, calls into the library need the Core's
 * lock. Avahi answers on its own thread, where static callbacks update the object and post a copy
 * of the outcome to the caller's Queue. The handler runs there, provided the object has not been
 * destroyed in the meantime.
 */
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <net/if.h>

#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "Shared/Net/ServiceDiscovery.hpp"

namespace zd::shared::net {

namespace {

// Avahi's own event thread. Its callbacks run there with its lock held; everything else takes
// the lock. Handlers are never called there: events are posted to the owner's queue.
class Core {
public:
    // Called on Avahi's thread while members_ is being iterated. An implementation must not leave
    // the set there, which would invalidate the iterator, nor take the lock, which Avahi forbids
    // on its own thread.
    struct Member {
        virtual ~Member() = default;
        // The daemon went away.
        virtual void clientFailed(const std::string& message) = 0;
    };

    // Returns null when a step fails, and the destructor then frees just what had been made.
    // Without AVAHI_CLIENT_NO_FAIL in the flags, creating the client fails when no daemon is
    // running. The thread starts last, so the setup before it needs no lock.
    static std::shared_ptr<Core> connect() {
        auto core = std::make_shared<Core>();
        core->poll_ = avahi_threaded_poll_new();
        if (!core->poll_) return nullptr;
        int error = 0;
        core->client_ = avahi_client_new(avahi_threaded_poll_get(core->poll_), static_cast<AvahiClientFlags>(0),
                                         &Core::clientChanged, core.get(), &error);
        if (!core->client_) return nullptr;
        if (avahi_threaded_poll_start(core->poll_) < 0) return nullptr;
        core->running_ = true;
        return core;
    }

    Core() = default;
    ~Core() {
        // Stopping waits for the thread to end, so no callback can run while the client is freed.
        // The client goes before the poll object it is attached to.
        if (running_) avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);
        if (poll_) avahi_threaded_poll_free(poll_);
    }

    AvahiClient* client() const { return client_; }
    void lock() { avahi_threaded_poll_lock(poll_); }
    void unlock() { avahi_threaded_poll_unlock(poll_); }
    // Under the lock.
    void join(Member* m) { members_.insert(m); }
    void leave(Member* m) { members_.erase(m); }

private:
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        if (state != AVAHI_CLIENT_FAILURE) return;
        auto* self = static_cast<Core*>(context);
        const std::string message = avahi_strerror(avahi_client_errno(client));
        for (Member* m : self->members_) m->clientFailed(message);
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    bool running_ = false;
    // Not owned: a member joins when it starts and leaves in its destructor.
    std::set<Member*> members_;
};

// Null asks Avahi for its default domain. Otherwise the pointer borrows from the argument, which
// must outlive the library call.
const char* domainOrDefault(const std::string& domain) {
    return domain.empty() || domain == "local." || domain == "local" ? nullptr : domain.c_str();
}

// Set false on the owner's queue when the object goes, so a posted event finds out.
using Alive = std::shared_ptr<bool>;

class AvahiAdvertisement final : public Advertisement, public Core::Member {
public:
    AvahiAdvertisement(std::shared_ptr<Core> core, Queue& queue, AdvertisingHandler handler)
        : core_(std::move(core)), queue_(queue), handler_(std::move(handler)) {}

    // Under the core's lock.
    void publish(const ServiceName& service, Port port) {
        core_->join(this);
        // Avahi can call back before this returns and group_ is set, so groupChanged has to work
        // on the group it is handed.
        group_ = avahi_entry_group_new(core_->client(), &AvahiAdvertisement::groupChanged, this);
        if (!group_) {
            report(AdvertisingEvent::failed, avahi_strerror(avahi_client_errno(core_->client())));
            return;
        }
        // The null host stands for this machine's own name. Success here and in the commit means
        // just that the daemon took the request; registered is reported later, from groupChanged.
        int r = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                                              service.name.c_str(), service.type.c_str(),
                                              domainOrDefault(service.domain), nullptr, port, nullptr);
        if (r >= 0) r = avahi_entry_group_commit(group_);
        if (r == AVAHI_ERR_COLLISION) {
            // Not renamed: the owner decides what a taken name means.
            report(AdvertisingEvent::collision, avahi_strerror(r));
        } else if (r < 0) {
            report(AdvertisingEvent::failed, avahi_strerror(r));
        }
    }

    // Must run on the owner's queue, because alive_ is a plain bool that posted events read there.
    // Taking the lock waits out a callback in progress, and once the group is freed no further one
    // can reach this object. The group has to go before core_ is released, since freeing the
    // client frees its groups too.
    ~AvahiAdvertisement() override {
        *alive_ = false;
        core_->lock();
        core_->leave(this);
        if (group_) avahi_entry_group_free(group_);
        core_->unlock();
    }

    void clientFailed(const std::string& message) override { report(AdvertisingEvent::failed, message); }

private:
    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiAdvertisement*>(context);
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: self->report(AdvertisingEvent::registered, {}); break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Empties the group, so the contested name is not left pending in it.
                avahi_entry_group_reset(group);
                self->report(AdvertisingEvent::collision, "the service name is taken on the network");
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->report(AdvertisingEvent::failed,
                             avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            default: break;
        }
    }

    void report(AdvertisingEvent event, std::string message) {
        // The event carries its own copies of the flag and the handler, so it can run after this
        // object is gone and then does nothing.
        queue_.async([alive = alive_, handler = handler_, event, message = std::move(message)] {
            if (*alive && handler) handler(event, message);
        });
    }

    std::shared_ptr<Core> core_;
    Queue& queue_;
    AdvertisingHandler handler_;
    Alive alive_ = std::make_shared<bool>(true);
    AvahiEntryGroup* group_ = nullptr;
};

// Keeps two maps under the same key: a resolver for each sighting, and the address it last gave. A
// sighting enters found_ once it resolves, and its removal clears both. Both maps are touched
// under the lock.
class AvahiBrowse final : public Browse, public Core::Member {
public:
    AvahiBrowse(std::shared_ptr<Core> core, Queue& queue, BrowseResultsHandler results, BrowserStateHandler state)
        : core_(std::move(core)), queue_(queue), results_(std::move(results)), state_(std::move(state)) {}

    // Under the core's lock.
    void begin(const std::string& type, const std::string& domain) {
        core_->join(this);
        browser_ = avahi_service_browser_new(core_->client(), AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                             domainOrDefault(domain), static_cast<AvahiLookupFlags>(0),
                                             &AvahiBrowse::browsed, this);
        if (!browser_) {
            reportState(BrowserState::failed, avahi_strerror(avahi_client_errno(core_->client())));
            return;
        }
        // Means that browsing has begun, not that something was found. The lock is still held, so
        // this event is queued ahead of the first results.
        reportState(BrowserState::ready, {});
    }

    ~AvahiBrowse() override {
        *alive_ = false;
        core_->lock();
        core_->leave(this);
        // Freed before core_ is released, because freeing the client would free the resolvers and
        // the browser as well.
        for (auto& [key, resolver] : resolvers_) avahi_service_resolver_free(resolver);
        if (browser_) avahi_service_browser_free(browser_);
        core_->unlock();
    }

    void clientFailed(const std::string& message) override { reportState(BrowserState::failed, message); }

private:
    // One sighting: interface, protocol, name, type, domain.
    using Key = std::tuple<AvahiIfIndex, AvahiProtocol, std::string, std::string, std::string>;

    static void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                Key key{interface, protocol, name, type, domain};
                // A repeated sighting keeps its open resolver; overwriting the map entry would
                // leak it.
                if (self->resolvers_.count(key)) break;
                // The resolver stays open after its first answer, so a changed address reaches
                // resolved() again. If none can be made, the sighting yields no result.
                if (auto* r = avahi_service_resolver_new(self->core_->client(), interface, protocol, name, type, domain,
                                                         AVAHI_PROTO_UNSPEC, static_cast<AvahiLookupFlags>(0),
                                                         &AvahiBrowse::resolved, self))
                    self->resolvers_[key] = r;
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                Key key{interface, protocol, name, type, domain};
                if (auto it = self->resolvers_.find(key); it != self->resolvers_.end()) {
                    avahi_service_resolver_free(it->second);
                    self->resolvers_.erase(it);
                }
                // A sighting that had not resolved was in no reported list, so its loss changes
                // nothing for the handler.
                if (self->found_.erase(key) > 0) self->reportResults();
                break;
            }
            case AVAHI_BROWSER_FAILURE:
                self->reportState(BrowserState::failed,
                                  avahi_strerror(avahi_client_errno(self->core_->client())));
                break;
            default: break;
        }
    }

    static void resolved(AvahiServiceResolver*, AvahiIfIndex interface, AvahiProtocol protocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char*, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                         AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<AvahiBrowse*>(context);
        // A failed lookup leaves an earlier address for this sighting in place, while a later
        // successful one replaces it.
        if (event != AVAHI_RESOLVER_FOUND || !address) return;
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        std::string host = text;
        char interfaceName[IF_NAMESIZE] = {};
        // An unspecified interface is negative and must not reach the unsigned cast. With a name,
        // fe80::1 on eth0 becomes fe80::1%eth0; without one, the address stays bare.
        const bool named = interface >= 0 && if_indextoname(static_cast<unsigned>(interface), interfaceName);
        // A link-local IPv6 address is reachable only through its interface.
        if (address->proto == AVAHI_PROTO_INET6 && host.rfind("fe80:", 0) == 0 && named) host += std::string("%") + interfaceName;
        self->found_[Key{interface, protocol, name, type, domain}] =
            Found{named ? interfaceName : "", Endpoint{host, port}};
        self->reportResults();
    }

    // Posts the whole current list each time, not a change to it, so the handler can replace what
    // it had. A service seen on eth0 over both IPv4 and IPv6 has two entries in found_ but gives
    // one result with two endpoints, the IPv4 sighting first because the key sorts on protocol.
    // Interfaces without a name share the empty one and are merged.
    void reportResults() {
        // One result per instance and interface, with the addresses of every protocol.
        std::map<std::tuple<std::string, std::string, std::string, std::string>, BrowseResult> merged;
        for (const auto& [key, found] : found_) {
            const auto& [interface, protocol, name, type, domain] = key;
            auto& r = merged[{name, type, domain, found.interfaceName}];
            r.service = ServiceName{name, type, domain};
            r.interfaceName = found.interfaceName;
            r.endpoints.push_back(found.endpoint);
        }
        std::vector<BrowseResult> results;
        for (auto& [key, r] : merged) results.push_back(std::move(r));
        queue_.async([alive = alive_, handler = results_, results = std::move(results)] {
            if (*alive && handler) handler(results);
        });
    }

    void reportState(BrowserState state, std::string message) {
        queue_.async([alive = alive_, handler = state_, state, message = std::move(message)] {
            if (*alive && handler) handler(state, message);
        });
    }

    struct Found {
        std::string interfaceName;
        Endpoint endpoint;
    };

    std::shared_ptr<Core> core_;
    Queue& queue_;
    BrowseResultsHandler results_;
    BrowserStateHandler state_;
    Alive alive_ = std::make_shared<bool>(true);
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<Key, AvahiServiceResolver*> resolvers_;
    std::map<Key, Found> found_;
};

class AvahiServiceDiscovery final : public ServiceDiscovery {
public:
    explicit AvahiServiceDiscovery(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    bool isAvailable() const override { return true; }

    // Does not return null on failure: the object comes back either way, and the handler learns of
    // the failure through the queue.
    std::unique_ptr<Advertisement> advertise(Queue& queue, ServiceName service, Port port,
                                             AdvertisingHandler handler) override {
        auto a = std::make_unique<AvahiAdvertisement>(core_, queue, std::move(handler));
        core_->lock();
        a->publish(service, port);
        core_->unlock();
        return a;
    }

    std::unique_ptr<Browse> browse(Queue& queue, std::string type, std::string domain, BrowseResultsHandler results,
                                   BrowserStateHandler state) override {
        auto b = std::make_unique<AvahiBrowse>(core_, queue, std::move(results), std::move(state));
        core_->lock();
        b->begin(type, domain);
        core_->unlock();
        return b;
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

// Each successful call makes its own client and event thread. If connecting fails, the caller
// keeps the null implementation, and a daemon started later is noticed only by calling again.
std::shared_ptr<ServiceDiscovery> systemServiceDiscovery() {
    if (auto core = Core::connect()) return std::make_shared<AvahiServiceDiscovery>(std::move(core));
    return nullServiceDiscovery();
}

}  // namespace zd::shared::net
