/*
 * Exercises the bookkeeping of video handoff: a slot that keeps offered sessions in order and
 * makes the latest activated one current, and a token that takes over the cancel action of a
 * registered connection. Fake sessions watch the slot's own list, so their log shows whether the
 * slot let go of them before ending them. A session has to be offered before its activation
 * counts. The token tests use a real listener set on a virtual runtime's queue, or bare callbacks
 * where only the token's own state matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Shared/Links/PerDeviceListenerSet.hpp"
#include "Support/Output.hpp"
#include "Support/VirtualRuntime.hpp"
#include "VideoCore/HandoffRevocationToken.hpp"
#include "VideoCore/HandoffSessionSlot.hpp"

namespace zd::video {
namespace {

// Records every end, with what the slot held at that moment.
struct FakeSession {
    struct Ending {
        std::string name;
        std::string reason;
        // Counts the whole list, sessions of other identities included, so it shows whether a
        // group was removed together or one by one.
        std::size_t heldWhenEnded;
        bool stillHeld;
    };

    using Held = std::vector<std::shared_ptr<FakeSession>>;

    // Both references must outlive the session. The list is watched and not copied, because a
    // session is built before it is offered and a copy would miss everything after that.
    FakeSession(std::string name, std::string identity, std::vector<Ending>& log, const Held& held)
        : name(std::move(name)), identity_(std::move(identity)), log_(log), held_(held) {}

    std::string identity() const { return identity_; }
    bool isConnected() const { return true; }
    void end(const std::string& reason) {
        bool held = false;
        // Looks for this very object by address, since several sessions may share an identity.
        for (const auto& s : held_) held = held || s.get() == this;
        log_.push_back({name, reason, held_.size(), held});
    }

    std::string name;

private:
    std::string identity_;
    std::vector<Ending>& log_;
    const Held& held_;
};

using Slot = HandoffSessionSlot<FakeSession>;

class HandoffSessionSlotTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeSession> session(const std::string& name, const std::string& identity = "ipad-1") {
        // Relies on sessions() returning a reference to the slot's live list; a returned copy
        // would leave held_ dangling.
        return std::make_shared<FakeSession>(name, identity, log, slot.sessions());
    }
    std::vector<std::string> names(const std::vector<Slot::Pointer>& list) const {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(s->name);
        return out;
    }
    // "none" stands for an empty slot, so a failed comparison prints a name and a null pointer is
    // never followed.
    std::string currentName() const { return slot.current() ? slot.current()->name : "none"; }

    Slot slot;
    std::vector<FakeSession::Ending> log;
};

TEST_F(HandoffSessionSlotTest, OffersKeepOrderAndHoldEachSessionOnce) {
    output::LineCapture lines;
    auto a = session("a"), b = session("b"), c = session("c"), d = session("d");
    slot.offer(a);
    slot.offer(b);
    // A repeated offer neither adds a second entry nor moves "a" from its first place.
    slot.offer(a);
    slot.offer(c);
    EXPECT_EQ(names(slot.sessions()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(lines.lines().empty());
    // Three sessions pass silently; the fourth is still accepted but writes the "unusual" line.
    slot.offer(d);
    EXPECT_EQ(names(slot.sessions()), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(lines.lines(), (std::vector<std::string>{"video handoff-sessions=4 unusual"}));
}

TEST_F(HandoffSessionSlotTest, CurrentFollowsTheLatestVerifiedSessionThatIsStillHeld) {
    auto a = session("a"), b = session("b"), stranger = session("x");
    slot.offer(a);
    slot.offer(b);
    // Never offered, so activation must leave both the current session and the verified list
    // empty.
    slot.activated(stranger);
    EXPECT_EQ(currentName(), "none");
    EXPECT_TRUE(slot.verified().empty());

    slot.activated(a);
    slot.activated(b);
    EXPECT_EQ(currentName(), "b");
    // The verified list goes from a, b to a, and current falls back to what is now last.
    slot.ended(b);
    EXPECT_EQ(currentName(), "a");
    EXPECT_EQ(names(slot.sessions()), (std::vector<std::string>{"a"}));

    // An ended session may be offered and activated again. Ending the older "a" afterwards must
    // not disturb the current "b".
    slot.offer(b);
    slot.activated(b);
    slot.ended(a);
    EXPECT_EQ(currentName(), "b");
    EXPECT_EQ(names(slot.verified()), (std::vector<std::string>{"b"}));

    // Verifying again moves a session to the end of the verified list.
    slot.offer(a);
    // The verified list is b here, then b, a, and then a, b once "b" is activated again. Without
    // the move "a" would stay last and be current.
    slot.activated(a);
    slot.activated(b);
    EXPECT_EQ(names(slot.verified()), (std::vector<std::string>{"a", "b"}));
    slot.ended(b);
    EXPECT_EQ(currentName(), "a");
    slot.ended(a);
    EXPECT_EQ(currentName(), "none");
}

TEST_F(HandoffSessionSlotTest, EndingAnIdentityLetsGoOfItsSessionsBeforeEndingThemInOfferOrder) {
    auto a1 = session("a1", "ipad-a"), b = session("b", "ipad-b"), a2 = session("a2", "ipad-a");
    slot.offer(a1);
    slot.offer(b);
    slot.offer(a2);
    slot.activated(b);
    slot.activated(a2);

    // An identity that holds no session changes nothing and ends nothing.
    slot.end("ipad-none", "revoked");
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(slot.sessions().size(), 3u);

    slot.end("ipad-a", "revoked");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "a1");
    EXPECT_EQ(log[1].name, "a2");
    for (const auto& e : log) {
        EXPECT_EQ(e.reason, "revoked");
        // The slot goes from a1, b, a2 to b before the first end is called, so both see one
        // session. Removing them one at a time would show 2 to "a1".
        EXPECT_EQ(e.heldWhenEnded, 1u);
        EXPECT_FALSE(e.stillHeld);
    }
    EXPECT_EQ(names(slot.sessions()), (std::vector<std::string>{"b"}));
    // The ended "a2" was current; "b", activated before it, takes its place.
    EXPECT_EQ(currentName(), "b");
}

TEST_F(HandoffSessionSlotTest, EndingAnotherIdentityKeepsCurrent) {
    auto a = session("a", "ipad-a"), b = session("b", "ipad-b");
    slot.offer(a);
    slot.offer(b);
    slot.activated(b);
    slot.activated(a);
    slot.end("ipad-b", "revoked");
    EXPECT_EQ(currentName(), "a");
}

TEST_F(HandoffSessionSlotTest, EndAllEmptiesTheSlotFirst) {
    slot.endAll("exit");
    EXPECT_TRUE(log.empty());

    auto a = session("a", "ipad-a"), b = session("b", "ipad-b");
    slot.offer(a);
    slot.offer(b);
    slot.activated(a);
    // "b" was offered but never activated, and is ended all the same.
    slot.endAll("takeover");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].name, "a");
    EXPECT_EQ(log[1].name, "b");
    for (const auto& e : log) {
        EXPECT_EQ(e.reason, "takeover");
        // Zero for both: the first session ended must already find the list empty, not just itself
        // gone.
        EXPECT_EQ(e.heldWhenEnded, 0u);
    }
    EXPECT_TRUE(slot.verified().empty());
    EXPECT_EQ(currentName(), "none");
}

// The token against a real registration of the listener set.
class HandoffRevocationTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        set = shared::PerDeviceListenerSet::make({
            .queue = queue,
            .registryDirectory = std::filesystem::temp_directory_path() / "zd-token-test-unused",
            .legacyPairingURL = std::filesystem::temp_directory_path() / "zd-token-test-unused.json",
            .serviceName = "video",
            .expectedMacID = "0123456789abcdef",
        });
        // Work on the set after its creation runs inside sync on the queue it was given, here and
        // in the tests.
        queue->sync([&] {
            registration = set->registerConnection("ipad-1", std::make_shared<int>(0), [this] { ++originalCancels; });
        });
    }
    void TearDown() override {
        // Stops the set on its queue, then runs what that left ready while the fixture's members
        // still exist.
        queue->sync([&] { set->stop(); });
        rt.runReady();
    }

    // Declared first so that it is destroyed last, after the set and the queue made from it.
    test::VirtualRuntime rt;
    std::shared_ptr<Queue> queue = rt.makeQueue("video");
    std::shared_ptr<shared::PerDeviceListenerSet> set;
    shared::PerDeviceConnections::Token registration;
    int originalCancels = 0;
};

TEST_F(HandoffRevocationTokenTest, InstallTakesOverTheRegistrationsCancelAction) {
    queue->sync([&] {
        auto token = HandoffRevocationToken::forRegistration(set, registration);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->identity(), "ipad-1");
        int revoked = 0;
        EXPECT_TRUE(token->install([&] { ++revoked; }));
        // Disconnecting by identity runs the action installed through the token, and the one given
        // in SetUp stays at zero calls.
        set->connections().disconnect({"ipad-1"});
        EXPECT_EQ(revoked, 1);
        EXPECT_EQ(originalCancels, 0);
        // The revocation removed the registration: the token now reports it forgotten.
        EXPECT_FALSE(token->install([] {}));
    });
}

TEST_F(HandoffRevocationTokenTest, ReleaseUnregistersOnceAndEndsTheToken) {
    queue->sync([&] {
        auto token = HandoffRevocationToken::forRegistration(set, registration);
        ASSERT_TRUE(token);
        // Release drops the registration without running its cancel action, as the zero count at
        // the end confirms.
        token->release();
        EXPECT_FALSE(set->identity(registration));
        EXPECT_TRUE(token->released());
        // A second registration must not be touched by a second release.
        const auto other = set->registerConnection("ipad-1", std::make_shared<int>(1), [] {});
        token->release();
        // Both registrations carry "ipad-1", so a release that went by identity instead of by
        // registration would remove this one.
        EXPECT_EQ(set->identity(other), "ipad-1");
        EXPECT_EQ(originalCancels, 0);
    });
}

TEST(HandoffRevocationTokenCallbacks, ReleasedTokenNeverCallsReplaceAgain) {
    int replaces = 0, unregisters = 0;
    // Built from bare callbacks so that calls can be counted: the first replaces the cancel action
    // and reports success, the second unregisters.
    HandoffRevocationToken token(
        "ipad-1",
        [&](HandoffRevocationToken::Cancel) {
            ++replaces;
            return true;
        },
        [&] { ++unregisters; });
    EXPECT_TRUE(token.install([] {}));
    token.release();
    token.release();
    // The token refuses by its own released state: the callback would have returned true, and its
    // count stays at 1.
    EXPECT_FALSE(token.install([] {}));
    EXPECT_EQ(replaces, 1);
    EXPECT_EQ(unregisters, 1);
}

TEST(HandoffRevocationTokenCallbacks, UnknownRegistrationGivesNoToken) {
    test::VirtualRuntime rt;
    auto queue = rt.makeQueue("video");
    auto set = shared::PerDeviceListenerSet::make({.queue = queue, .serviceName = "video", .expectedMacID = "0123"});
    // A fresh random UUID matches no registration in the new set, so the lookup gives a null
    // token.
    queue->sync([&] { EXPECT_FALSE(HandoffRevocationToken::forRegistration(set, {Uuid::random()})); });
}

}  // namespace
}  // namespace zd::video
