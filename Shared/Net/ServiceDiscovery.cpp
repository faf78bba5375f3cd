/*
 * Names the advertising events and supplies a stand-by discovery service for hosts that have none.
 * Each advertise or browse returns an object at once and posts a single failed report to the
 * queue; destroying the object first clears a shared flag, and the report is skipped.
 */
#include "Shared/Net/ServiceDiscovery.hpp"

namespace zd::shared::net {

std::string_view name(AdvertisingEvent event) {
    switch (event) {
        case AdvertisingEvent::registered: return "registered";
        case AdvertisingEvent::collision: return "collision";
        case AdvertisingEvent::failed: return "failed";
    }
    return "unknown";
}

namespace {

// Reports through the queue, so a handler never runs inside the call that set it up, and never
// after the object was destroyed on its queue.
struct Guard {
    // The posted task holds its own share, so it can read the flag after the object is gone. A
    // plain bool is enough because both sides run on the queue.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~Guard() { *alive = false; }
};

class NullAdvertisement final : public Advertisement {
public:
    Guard guard;
};

class NullBrowse final : public Browse {
public:
    Guard guard;
};

constexpr const char* unavailable = "no service discovery daemon is running";

class NullServiceDiscovery final : public ServiceDiscovery {
public:
    bool isAvailable() const override { return false; }

    std::unique_ptr<Advertisement> advertise(Queue& queue, ServiceName, Port, AdvertisingHandler handler) override {
        auto a = std::make_unique<NullAdvertisement>();
        queue.async([alive = a->guard.alive, handler = std::move(handler)] {
            if (*alive && handler) handler(AdvertisingEvent::failed, unavailable);
        });
        return a;
    }

    std::unique_ptr<Browse> browse(Queue& queue, std::string, std::string, BrowseResultsHandler,
                                   BrowserStateHandler state) override {
        auto b = std::make_unique<NullBrowse>();
        // The results handler is never used: nothing is found, and the failure goes to the state
        // handler.
        queue.async([alive = b->guard.alive, state = std::move(state)] {
            if (*alive && state) state(BrowserState::failed, unavailable);
        });
        return b;
    }
};

}  // namespace

std::shared_ptr<ServiceDiscovery> nullServiceDiscovery() {
    // Holds no state, so one instance serves every caller.
    static const std::shared_ptr<ServiceDiscovery> instance = std::make_shared<NullServiceDiscovery>();
    return instance;
}

}  // namespace zd::shared::net
