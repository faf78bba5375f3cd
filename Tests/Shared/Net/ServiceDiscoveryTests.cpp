/*
 * Checks the null service discovery, which answers requests with a failure event, and the system
 * one against a private Avahi daemon. Handlers run on the queue and put events into mailboxes; the
 * test thread takes them from there before it starts a step that depends on them. The mailboxes
 * are declared before the advertisement or browse whose handler refers to them, so they outlive
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Loopback.hpp"
#include "PrivateAvahi.hpp"
#include "Shared/Net/ServiceDiscovery.hpp"

namespace zd::shared::testing {
namespace {

using net::AdvertisingEvent;
using net::BrowserState;

TEST(ServiceDiscovery, TheNullImplementationFailsEveryRequestThroughItsHandlers) {
    Queue queue("studio.halvek.zendrift.test-discovery");
    auto d = net::nullServiceDiscovery();
    EXPECT_FALSE(d->isAvailable());
    Mailbox<AdvertisingEvent> events;
    Mailbox<BrowserState> states;
    auto ad = d->advertise(queue, {"orvo-state-0123456789abcdef", "_orvo-state._tcp"}, 51994,
                           [&](AdvertisingEvent e, const std::string& message) {
                               EXPECT_FALSE(message.empty());
                               events.put(e);
                           });
    auto browse = d->browse(queue, "_orvo-state._tcp", "local.", [](const auto&) { ADD_FAILURE(); },
                            [&](BrowserState s, const std::string&) { states.put(s); });
    EXPECT_EQ(events.take(), AdvertisingEvent::failed);
    EXPECT_EQ(states.take(), BrowserState::failed);

    // Dropped before its report runs: nothing is called.
    queue.sync([&] {
        // The handle dies at the end of this block, while the block still occupies the queue.
        // Dropped on the test thread instead, it would race with its own report.
        auto late = d->advertise(queue, {"x", "_orvo-state._tcp"}, 1, [](AdvertisingEvent, const std::string&) {
            ADD_FAILURE() << "reported after it was withdrawn";
        });
    });
    // An empty block behind the first one gives a report that was still pending its turn before
    // the test ends.
    queue.sync([] {});
}

// Without root or the daemon, the fallback to the null implementation is what is checked.
class Avahi : public ::testing::Test {
protected:
    bool haveDaemon() const { return daemon_.running(); }

    // Constructed before the test body runs, so the bus address is set before the first call to
    // systemServiceDiscovery.
    PrivateAvahi daemon_;
    Queue queue{"studio.halvek.zendrift.test-discovery"};
};

TEST_F(Avahi, AdvertisedNamesAreBrowsedAndATakenNameIsReportedNotRenamed) {
    if (!haveDaemon()) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zendrift-bus", 1);
        // With a bus path that does not exist, the system lookup has to hand back the null
        // implementation itself, not merely one that fails.
        EXPECT_EQ(net::systemServiceDiscovery(), net::nullServiceDiscovery());
        return;
    }
    auto d = net::systemServiceDiscovery();
    ASSERT_TRUE(d->isAvailable());
    const net::ServiceName name{"orvo-state-0123456789abcdef", "_orvo-state._tcp"};
    Mailbox<AdvertisingEvent> events;
    auto ad = d->advertise(queue, name, 45678, [&](AdvertisingEvent e, const std::string&) { events.put(e); });
    EXPECT_EQ(events.take(), AdvertisingEvent::registered);

    Mailbox<AdvertisingEvent> taken;
    // Same name and type on another port. The first registration has been waited for, so it is
    // this one that must lose.
    auto again = d->advertise(queue, name, 45679, [&](AdvertisingEvent e, const std::string&) { taken.put(e); });
    EXPECT_EQ(taken.take(), AdvertisingEvent::collision);

    Mailbox<std::vector<net::BrowseResult>> seen;
    auto browse = d->browse(queue, name.type, "local.", [&](const auto& r) { seen.put(r); },
                            [](BrowserState s, const std::string& m) { EXPECT_EQ(s, BrowserState::ready) << m; });
    net::BrowseResult found;
    // Early lists may lack the name or carry it without endpoints, so lists are taken until one
    // has both. If none comes within the guard, take() throws and ends the test.
    while (found.endpoints.empty()) {
        for (const auto& r : seen.take())
            if (r.service.name == name.name) found = r;
    }
    EXPECT_EQ(found.service.type, name.type);
    EXPECT_EQ(found.interfaceName, "lo");
    // Port 45678 belongs to the first advertisement; the refused one asked for 45679.
    EXPECT_EQ(found.endpoints.at(0), (net::Endpoint{"127.0.0.1", 45678}));

    // Withdrawn, it leaves the browse results.
    queue.sync([&] { ad.reset(); });
    // Lists queued before the withdrawal may still hold the name and are skipped.
    for (;;) {
        const auto results = seen.take();
        if (std::none_of(results.begin(), results.end(), [&](const auto& r) { return r.service.name == name.name; }))
            break;
    }
    queue.sync([&] {
        again.reset();
        browse.reset();
    });
}

}  // namespace
}  // namespace zd::shared::testing
