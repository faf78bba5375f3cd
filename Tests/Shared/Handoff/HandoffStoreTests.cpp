/*
 * Checks the handoff records as JSON and as files kept by HandoffStore. The first tests work in
 * memory: which keys are required, how optional fields are treated, when a status must be
 * rewritten and when a date counts as fresh. The HandoffFiles tests then write and read below a
 * temporary directory, including input the reader must refuse. The last one forks a writer process
 * while the parent polls the same file, to show that readers see only whole records.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "Shared/Handoff/HandoffRecords.hpp"
#include "Shared/Handoff/IPadConnectionLease.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/FileChecks.hpp"

namespace zd::shared {
namespace {

namespace fs = std::filesystem;

const Uuid leaseID = *Uuid::parse("11111111-2222-4333-8444-555555555555");

// The fractions .5 and .25 are exact in binary, so equality after a round trip is fair. retaining
// and startupGeneration stay unset for the tests of optional fields.
HandoffLease sampleLease() {
    HandoffLease l;
    l.id = leaseID;
    l.updatedAt = Date{800'000'000.5};
    l.eligible = true;
    l.paused = true;
    l.quietSeconds = 2.25;
    // The largest 64-bit unsigned value, 2^64 - 1: a detour through a double or a signed integer
    // would change it.
    l.bytesToIPad = 18'446'744'073'709'551'615ull;
    l.phase = HandoffPhase::preparing;
    return l;
}

TEST(HandoffRecords, LeaseJsonKeysOptionalsAndStrictPhase) {
    auto lease = sampleLease();
    // The unset optionals have no key at all, while dataActive is written even though it is false.
    EXPECT_EQ(lease.toJson(), json::parse(R"({"id":"11111111-2222-4333-8444-555555555555","updatedAt":800000000.5,
        "eligible":true,"paused":true,"dataActive":false,"quietSeconds":2.25,
        "bytesToIPad":18446744073709551615,"phase":"preparing"})"));
    EXPECT_EQ(HandoffLease::fromJson(lease.toJson()), lease);
    // False has to survive as false, distinct from unset.
    lease.retaining = false;
    lease.startupGeneration = "initial";
    lease.phase.reset();
    EXPECT_EQ(HandoffLease::fromJson(lease.toJson()), lease);

    Json j = sampleLease().toJson();
    // An unknown phase rejects the whole lease, and so does one with different capitals. A missing
    // phase, further down, is allowed and reads as unset.
    j["phase"] = "paused";
    EXPECT_EQ(HandoffStore::decode<HandoffLease>(j.dump()), std::nullopt);
    j["phase"] = "Waiting";
    EXPECT_EQ(HandoffStore::decode<HandoffLease>(j.dump()), std::nullopt);
    j.erase("phase");
    EXPECT_EQ(HandoffStore::decode<HandoffLease>(j.dump())->phase, std::nullopt);
    EXPECT_EQ(HandoffStore::decode<HandoffLease>(j.dump())->retaining, std::nullopt);
    for (const char* key : {"id", "updatedAt", "eligible", "paused", "dataActive", "quietSeconds", "bytesToIPad"}) {
        Json missing = sampleLease().toJson();
        missing.erase(key);
        EXPECT_EQ(HandoffStore::decode<HandoffLease>(missing.dump()), std::nullopt) << key;
    }
    Json negative = sampleLease().toJson();
    // Converted to unsigned, -1 would wrap to 18446744073709551615, which looks like a real count;
    // it must be refused instead.
    negative["bytesToIPad"] = -1;
    EXPECT_EQ(HandoffStore::decode<HandoffLease>(negative.dump()), std::nullopt);

    // JSON has no number for NaN or infinity, so encoding has to throw rather than write something
    // a reader would misread.
    for (double bad : {std::nan(""), HUGE_VAL}) {
        auto l = sampleLease();
        l.quietSeconds = bad;
        EXPECT_THROW(l.toJson(), EncodeError);
    }
}

TEST(HandoffRecords, ControllerStatusJsonAndContentComparison) {
    HandoffControllerStatus s;
    s.instance = leaseID;
    s.updatedAt = Date{10};
    s.phase = HandoffPhase::confirmed;
    s.sessionReady = true;
    EXPECT_EQ(s.toJson(), json::parse(R"({"instance":"11111111-2222-4333-8444-555555555555","updatedAt":10,
        "phase":"confirmed","sessionReady":true,"displayReady":false})"));

    // Keys absent from the text decode to unset values, so a status without launcher or id is
    // still readable.
    const auto decoded = HandoffStore::decode<HandoffControllerStatus>(
        R"({"instance":"11111111-2222-4333-8444-555555555555","updatedAt":10,"phase":"waiting",
            "sessionReady":true,"displayReady":true,"offlineSwitchVersion":1})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->launcher, std::nullopt);
    EXPECT_EQ(decoded->offlineSwitchVersion, 1);
    EXPECT_EQ(decoded->id, std::nullopt);
    // A broken launcher record breaks the whole status.
    EXPECT_EQ(HandoffStore::decode<HandoffControllerStatus>(
                  R"({"instance":"11111111-2222-4333-8444-555555555555","updatedAt":10,"phase":"waiting",
                      "sessionReady":true,"displayReady":true,"launcher":{"setupComplete":true}})"),
              std::nullopt);

    s.id = Uuid::random();
    s.launcher = LauncherReadiness{true, true, true, false, false};
    s.offlineSwitchVersion = 1;
    EXPECT_EQ(HandoffControllerStatus::fromJson(s.toJson()), s);
    auto later = s;
    // Only the date moves, from 10 to 12, and sameContent is expected to ignore it.
    later.updatedAt = Date{12};
    EXPECT_TRUE(s.sameContent(later));
    // A launcher flag that becomes unset counts as a change of content, whatever value it had.
    later.launcher->videoServiceRunning.reset();
    EXPECT_FALSE(s.sameContent(later));
}

TEST(HandoffRecords, ControllerStatusIsRewrittenOnChangeEveryTwoSecondsAndWhenTheClockGoesBack) {
    HandoffControllerStatus written;
    written.instance = leaseID;
    written.updatedAt = Date{100};
    // Copies the written status and changes only date and phase, so each answer below depends on
    // these two alone.
    const auto at = [&](double t, HandoffPhase phase = HandoffPhase::waiting) {
        auto s = written;
        s.updatedAt = Date{t};
        s.phase = phase;
        return s;
    };
    EXPECT_TRUE(at(100).needsWriting(std::nullopt));
    EXPECT_FALSE(at(100).needsWriting(written));
    // Unchanged content is rewritten once 2 s have passed: 1.999 s is too early, exactly 2 s is
    // due.
    EXPECT_FALSE(at(101.999).needsWriting(written));
    EXPECT_TRUE(at(102).needsWriting(written));
    // Only 0.5 s has passed, but a changed phase doesn't wait for the interval.
    EXPECT_TRUE(at(100.5, HandoffPhase::preparing).needsWriting(written));
    EXPECT_TRUE(at(99.9).needsWriting(written));
    // Every ordered comparison with NaN is false, so a plain "elapsed >= 2" would never write. An
    // unusable date must lead to a write.
    EXPECT_TRUE(at(NAN).needsWriting(written));
}

TEST(HandoffRecords, FreshnessBounds) {
    const Date d{800'000'000};
    struct Case {
        double age;
        bool fresh;
    };
    for (const auto& [age, fresh] : std::vector<Case>{
             {0, true}, {5, true}, {5.001, false}, {-1, true}, {-1.001, false}, {4.999, true}, {1e9, false}}) {
        // The first argument is the record's date, the second the reader's clock, so age -1 means
        // a reader one second behind. Doubles near 800000000 are about 0.0000001 apart, fine
        // enough to tell 5 from 5.001.
        EXPECT_EQ(HandoffStore::fresh(d, d.adding(age)), fresh) << age;
    }
    EXPECT_FALSE(HandoffStore::fresh(Date{std::nan("")}, d));
    EXPECT_FALSE(HandoffStore::fresh(d, Date{std::nan("")}));
    EXPECT_FALSE(HandoffStore::fresh(d, Date{INFINITY}));
}

// GoogleTest builds a new fixture for each test, so each has its own directory. root() is only a
// path inside it and doesn't exist until a write or plant creates it. store() returns a new object
// on every call, so a read can't be answered from what an earlier store object remembered.
class HandoffFiles : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path() / "Zendrift Controller"; }
    HandoffStore store() const { return HandoffStore(root()); }
    // Puts bytes on disk without going through HandoffStore, for contents it would not write
    // itself. The stream is a temporary, so it is flushed and closed when the statement ends.
    void plant(const std::string& name, const std::string& content) {
        files::ensureDirectory(root());
        std::ofstream(root() / name, std::ios::binary) << content;
    }

    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
};

TEST_F(HandoffFiles, WriteCreatesAPrivateRootAndReadsBack) {
    EXPECT_EQ(HandoffStore::rootIn("/a/b"), fs::path("/a/b/Zendrift Controller"));
    EXPECT_EQ(store().read<HandoffLease>(), std::nullopt);  // no folder yet
    store().write(sampleLease());
    // Owner only, for the folder and for the file in it; other accounts can neither list nor read
    // the records.
    EXPECT_EQ(zd::testing::modeOf(root()), 0700u);
    EXPECT_EQ(zd::testing::modeOf(root() / "handoff-lease.json"), 0600u);
    EXPECT_EQ(store().read<HandoffLease>(), sampleLease());
    // The lease file is not a controller status.
    EXPECT_EQ(store().read<HandoffControllerStatus>("handoff-lease.json"), std::nullopt);

    IPadConnectionLease ipad;
    ipad.id = leaseID;
    ipad.generation = "initial";
    ipad.updatedAt = Date{3};
    ipad.uptime = 12.5;
    ipad.active = true;
    store().write(ipad);
    EXPECT_EQ(store().read<IPadConnectionLease>(), ipad);
    EXPECT_TRUE(fs::exists(root() / "ipad-connection-lease.json"));

    // A failed encoding leaves the previous file alone.
    auto bad = sampleLease();
    bad.quietSeconds = std::nan("");
    // The record must be encoded before the existing file is touched, or this failure would lose
    // the last good lease.
    EXPECT_THROW(store().write(bad), EncodeError);
    EXPECT_EQ(store().read<HandoffLease>(), sampleLease());
    // Names are single components of the root.
    EXPECT_THROW(store().write(sampleLease(), "../escape.json"), FileError);
    EXPECT_EQ(store().read<HandoffLease>("../escape.json"), std::nullopt);
}

TEST_F(HandoffFiles, ReaderRefusesEverythingButASmallRegularFileWithoutHanging) {
    const std::string valid = sampleLease().toJson().dump();
    std::string padded = valid;
    // The spaces go before the closing brace, so the text stays valid JSON of exactly 8192 bytes,
    // the largest size accepted.
    padded.insert(padded.size() - 1, std::string(8192 - valid.size(), ' '));
    plant("exact.json", padded);
    EXPECT_EQ(store().read<HandoffLease>("exact.json"), sampleLease());
    // The extra space is harmless to JSON, so only the length of 8193 bytes can be the reason for
    // refusing it.
    plant("large.json", padded + " ");
    plant("empty.json", "");
    plant("text.json", "lease");
    std::ofstream(tmp_.path() / "outside.json") << valid;
    // The target holds a valid lease, so an empty result shows that the link itself isn't
    // followed.
    fs::create_symlink(tmp_.path() / "outside.json", root() / "link.json");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A reader without a non-blocking open would hang the test.
    ASSERT_EQ(::mkfifo((root() / "fifo.json").c_str(), 0600), 0);
    fs::create_directory(root() / "folder.json");
    for (const char* name :
         {"large.json", "empty.json", "text.json", "link.json", "fifo.json", "folder.json", "missing.json"})
        EXPECT_EQ(store().read<HandoffLease>(name), std::nullopt) << name;
}

// One process rewrites the lease every second for five seconds, as the bridge does, while another
// polls at 50 Hz: every read is whole and fresh, and no temporary file is left behind.
TEST_F(HandoffFiles, ConcurrentWriterAndPollerInTwoProcesses) {
    auto first = sampleLease();
    // Zero marks the parent's own record; the child counts from 1 to 1000. Writing it before the
    // fork gives the very first read a file to find.
    first.bytesToIPad = 0;
    store().write(first);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            // One replacement after another, as fast as they go, while the parent reads.
            for (int i = 1; i <= 1000; ++i) {
                auto lease = sampleLease();
                lease.updatedAt = Date::now();
                lease.bytesToIPad = static_cast<std::uint64_t>(i);
                // The length follows from the counter, so the reader can check that both come from
                // the same write: i = 7 gives 7 % 5 + 1 = 3, hence 1500 characters. The longest,
                // 2500, stays well below the reader's limit.
                lease.startupGeneration = std::string(static_cast<std::size_t>(i % 5 + 1) * 500, 'g');  // sizes vary
                HandoffStore(root()).write(lease);
            }
        } catch (...) {
            // Nothing may unwind out of the child into the test runner it inherited. An exception
            // becomes exit status 1, and _exit ends the process without destructors or a second
            // flush of buffered output.
            status = 1;
        }
        ::_exit(status);
    }

    int reads = 0, failures = 0;
    std::uint64_t last = 0;
    bool childDone = false;
    int status = 0;
    while (!childDone) {
        const auto lease = store().read<HandoffLease>();
        ++reads;
        if (!lease) {
            ++failures;
        } else {
            // The count may repeat or skip ahead between polls but never go back, since each
            // replacement is newer than the last.
            EXPECT_GE(lease->bytesToIPad, last);
            last = lease->bytesToIPad;
            // The parent's first record carries the sample's constant date and no
            // startupGeneration, so these checks apply to the child's records only.
            if (last > 0) {
                EXPECT_TRUE(HandoffStore::fresh(lease->updatedAt, Date::now()));
                EXPECT_EQ(lease->startupGeneration.value_or("").size(), (last % 5 + 1) * 500);
            }
        }
        // With WNOHANG the call returns 0 while the child runs and its pid once it has ended;
        // status is meaningful only after that.
        childDone = ::waitpid(child, &status, WNOHANG) == child;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);
    // Guards against a run in which the child finished before the parent had polled often enough
    // to prove anything.
    EXPECT_GT(reads, 100);
    ASSERT_TRUE(store().read<HandoffLease>());
    EXPECT_EQ(store().read<HandoffLease>()->bytesToIPad, 1000u);
    // The exact list also catches temporary files left over from the thousand replacements.
    EXPECT_EQ(files::Directory::open(root()).names(), std::vector<std::string>{"handoff-lease.json"});
}

}  // namespace
}  // namespace zd::shared
