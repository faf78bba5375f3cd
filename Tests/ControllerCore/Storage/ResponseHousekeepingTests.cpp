/*
 * Checks two decisions that depend on time: when a status is due for publication, and when a sweep
 * of the response folder runs and what it deletes. The sweep tests build a real folder inside a
 * temporary directory and stamp its entries with ages counted back from a virtual wall clock. They
 * then offer a sweep and look at which entries remain. Wall time decides how old an entry is,
 * while uptime decides whether a sweep is due, so both are passed in separately.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ControllerCore/Engine/StatusPublicationGate.hpp"
#include "ControllerCore/Storage/ResponseHousekeeping.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"
#include "Support/VirtualRuntime.hpp"

namespace zd::core {
namespace {

namespace fs = std::filesystem;

TEST(StatusPublicationGate, PublishesChangesAtOnceAndTheSameStateEveryInterval) {
    StatusPublicationGate<std::string> gate(2.0);
    // Nothing has been published yet, so any state is due at any time.
    EXPECT_TRUE(gate.shouldPublish("S", 0));
    EXPECT_TRUE(gate.shouldPublish("T", 1e9));
    gate.didPublish("S", 10.0);
    EXPECT_FALSE(gate.shouldPublish("S", 11.9));
    // The interval is inclusive: 11.9 - 10.0 is short of 2.0, while 12.0 - 10.0 reaches it.
    EXPECT_TRUE(gate.shouldPublish("S", 12.0));
    EXPECT_TRUE(gate.shouldPublish("T", 10.1));
    EXPECT_TRUE(gate.shouldPublish("S", 9.0));  // the clock went back
    EXPECT_EQ(gate.lastState(), "S");
    EXPECT_EQ(gate.lastPublished(), 10.0);
    // Asking changes nothing: only a publication that happened counts.
    EXPECT_FALSE(gate.shouldPublish("S", 11.0));
}

TEST(StatusPublicationGateDeathTest, NeedsAPositiveInterval) {
    EXPECT_DEATH(StatusPublicationGate<int>(0), "positive interval");
    EXPECT_DEATH(StatusPublicationGate<int>(-1), "positive interval");
}

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        // A whole-second wall clock, so that "exactly a day old" is exact.
        rt_.clock()->setWall(Date::fromUnix(1'800'000'000));
        dir_ = std::make_unique<files::Directory>(files::ensureDirectory(folder()));
    }

    fs::path folder() const { return tmp_.path() / "responses"; }

    // An entry last modified ageSeconds before the virtual wall clock (the entry itself, not a link's target).
    void age(const std::string& name, double ageSeconds) {
        // Files get their age from the virtual clock, not the real one. Whole-second ages and a
        // whole-second clock mean the casts to time_t below drop nothing, so an age of 86400 is
        // exact.
        const double when = rt_.wallNow().unix() - ageSeconds;
        const timespec times[2] = {{static_cast<time_t>(when), 0}, {static_cast<time_t>(when), 0}};
        ASSERT_EQ(::utimensat(dir_->fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
    }
    // Writing stamps the entry with the machine's real time, so the age must be set after the
    // write.
    void file(const std::string& name, double ageSeconds) {
        dir_->writeAtomic(name, "{}");
        age(name, ageSeconds);
    }
    bool present(const std::string& name) const { return dir_->entry(name).has_value(); }
    bool sweep(ResponseHousekeeping& h) { return h.sweepIfDue(folder(), rt_.wallNow(), rt_.now()); }

    zd::test::VirtualRuntime rt_;
    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
    // Declared after tmp_, so it is destroyed first and the open folder is released before the
    // temporary directory goes.
    std::unique_ptr<files::Directory> dir_;
};

TEST_F(Housekeeping, SweepsOnlyDayOldResponseFiles) {
    const std::string upper = Uuid::random().string();
    const std::string lower = zd::text::asciiLowercase(Uuid::random().string());
    const std::string atLimit = Uuid::random().string() + ".json", young = Uuid::random().string() + ".json";
    const std::string capitals = Uuid::random().string() + ".JSON", folderName = Uuid::random().string() + ".json";
    const std::string linkName = Uuid::random().string() + ".json", target = Uuid::random().string() + ".target";

    // One second over a day (86400 s) is enough to be deleted, and the lowercase spelling of the
    // UUID counts as well. At exactly 86400 the file stays, so the comparison is strict.
    file(upper + ".json", 86401);
    file(lower + ".json", 86401);
    file(atLimit, 86400);
    file(young, 10);
    // From here on the entries are old enough to go and must survive for another reason: the case
    // of the extension, a stem that is not a UUID, a temporary name, no extension, or not being a
    // regular file.
    file(capitals, 90000);
    file("notes.json", 90000);
    file("." + upper + ".json.tmp-0011", 90000);
    file(upper, 90000);  // no extension at all
    files::ensureDirectory(dir_->pathOf(folderName));
    age(folderName, 90000);
    file(target, 90000);
    fs::create_symlink(dir_->pathOf(target), dir_->pathOf(linkName));
    // Ages the link itself. Otherwise it could survive merely for being new, and the test would
    // not show that links are skipped.
    age(linkName, 90000);

    ResponseHousekeeping h(ResponseHousekeeping::controllerInterval);
    EXPECT_TRUE(sweep(h));
    EXPECT_FALSE(present(upper + ".json"));
    EXPECT_FALSE(present(lower + ".json"));
    // The wrapped std::string gives all elements one type, which deducing the braced list needs.
    for (const auto& kept : {atLimit, young, capitals, std::string("notes.json"), "." + upper + ".json.tmp-0011", upper,
                             folderName, linkName, target})
        EXPECT_TRUE(present(kept)) << kept;
}

TEST_F(Housekeeping, RunsAtMostOncePerIntervalOfUptime) {
    ResponseHousekeeping h(3600);
    // The first offer always sweeps, even without a folder.
    EXPECT_TRUE(h.sweepIfDue(tmp_.path() / "missing", rt_.wallNow(), rt_.now()));
    EXPECT_EQ(h.lastSweep(), rt_.now());

    const std::string old = Uuid::random().string() + ".json";
    file(old, 100000);
    rt_.advance(10);
    EXPECT_FALSE(sweep(h));
    EXPECT_TRUE(present(old));  // not due: the folder was not touched
    // 10 + 3589.9 leaves the uptime 0.1 s short of the 3600 s interval. The next step reaches it
    // exactly, and that is already due.
    rt_.advance(3589.9);
    EXPECT_FALSE(sweep(h));
    rt_.advance(0.1);
    EXPECT_TRUE(sweep(h));
    EXPECT_FALSE(present(old));

    // The uptime clock went back: due again.
    file(old, 100000);
    EXPECT_TRUE(h.sweepIfDue(folder(), rt_.wallNow(), rt_.now() - 1));
    EXPECT_FALSE(present(old));
}

TEST_F(Housekeeping, TheControllerHeartbeatSweepsOncePerHour) {
    // Offered after every request pass, at the 0.5 s heartbeat, for three hours of virtual time.
    ResponseHousekeeping h(ResponseHousekeeping::controllerInterval);
    const auto queue = rt_.makeQueue("studio.halvek.zendrift.test.heartbeat");
    int sweeps = 0;
    TimerHandle next;
    std::function<void()> tick = [&] {
        if (sweep(h)) ++sweeps;
        // Each tick books the next one, so a single async call keeps the heartbeat going.
        next = queue->after(0.5, tick);
    };
    queue->async(tick);
    // Stops between two ticks, the last having run at 10799.5 s. The next half second crosses the
    // tick at 10800 s, which brings the fourth sweep.
    rt_.advance(3 * 3600 - 0.25);
    EXPECT_EQ(sweeps, 3);  // at 0 s, 1 h and 2 h
    rt_.advance(0.5);
    EXPECT_EQ(sweeps, 4);
    // The pending tick refers to locals of this test, so it must not run after they are gone.
    next.cancel();
}

}  // namespace
}  // namespace zd::core
