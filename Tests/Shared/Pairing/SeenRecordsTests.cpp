/*
 * Drives the store's seen files, one JSON object of device identifiers and dates per service,
 * through real files in a temporary registry directory. Tests either write through the store and
 * decode the file behind its back, or plant a file by hand and see what the store makes of it.
 * Reads are lenient, dropping bad entries and skipping bad files, whereas a write with bad
 * arguments throws before the disk is touched. The closing test feeds text straight to the decoder
 * and encoder, without a folder.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "Support/Json.hpp"
#include "Tests/Shared/Pairing/RegistryStoreFixture.hpp"

namespace zd::shared {
namespace {

using namespace testing;
using zd::testing::contentOf;
using zd::testing::modeOf;
using Case = RegistryStoreFailure::Case;
using Seen = PairingRegistryStore::Seen;

class SeenRecords : public ::testing::Test {
protected:
    // The store must derive this same name from the service, or planted files would go unnoticed
    // and the checks would look at the wrong path.
    fs::path seenPath(const std::string& service) const { return folder_.devices() / ("seen-" + service + ".json"); }
    // Decodes the raw object without the store's own judgement of entries, so an invalid entry
    // left on disk would show up here instead of being filtered out.
    Seen fileContent(const std::string& service) const {
        return json::decodeText<Seen>(contentOf(seenPath(service)));
    }
    // A seen file of `count` devices, device n seen n minutes before `base`.
    void plantSeen(const std::string& service, int count, Date base) const {
        Seen seen;
        // The higher the number, the older the date: with 32 devices, device 32 is the oldest at
        // 1920 seconds before base, which makes it the one to be dropped.
        for (int n = 1; n <= count; ++n) seen[deviceIDFor(n)] = base.adding(-60.0 * n);
        plant(seenPath(service), PairingRegistryStore::encodeSeen(seen));
    }

    // Declared before store_, whose initializer asks this folder for its path; members are built
    // in declaration order, so swapping the two would use an unbuilt folder.
    RegistryFolder folder_;
    PairingRegistryStore store_ = folder_.store();
    const Date now_ = Date::now();
};

TEST_F(SeenRecords, ChecksServiceIdentifierAndDateBeforeTouchingAnything) {
    const auto id = deviceIDFor(1);
    // One second before 1577836800, the first moment the window accepts, so the refusal pins the
    // lower end exactly.
    const Date lastYear2019 = Date::fromUnix(1577836799);
    struct Row {
        std::string service, deviceID;
        Date at;
        Case expected;
    };
    // One argument is wrong per row, so the expected case names its cause. The services are empty,
    // 17 letters long, capitalised and with a digit; the identifiers have a capital letter and 15
    // characters instead of 16; the dates lie just before the window and two days ahead.
    const std::vector<Row> rows{
        {"", id, now_, Case::invalidService},
        {"abcdefghijklmnopq", id, now_, Case::invalidService},
        {"Video", id, now_, Case::invalidService},
        {"video2", id, now_, Case::invalidService},
        {"video", "A000000000000001", now_, Case::invalidDeviceID},
        {"video", "a00000000000001", now_, Case::invalidDeviceID},
        {"video", id, lastYear2019, Case::invalidSeenDate},
        {"video", id, now_.adding(2 * 86400), Case::invalidSeenDate},
    };
    // Even a missing directory is not looked at.
    const PairingRegistryStore missing(folder_.root() / "none");
    // The second store has no directory behind it. If the directory were opened before the
    // arguments were checked, it would report a directory failure instead of the expected case.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.service + " " + row.deviceID);
        EXPECT_EQ(storeFailure([&] { store_.writeSeen(row.service, row.deviceID, row.at); }), storeCase(row.expected));
        EXPECT_EQ(storeFailure([&] { missing.writeSeen(row.service, row.deviceID, row.at); }), storeCase(row.expected));
    }
    // No seen file, not even a temporary one, may remain after the sixteen refused calls.
    EXPECT_TRUE(folderState(folder_.devices()).empty());
    EXPECT_EQ(storeCase(Case::invalidService).what(), std::string("服务名只能由 1—16 个小写字母组成。"));

    // The window's ends are inside it.
    EXPECT_TRUE(PairingRegistryStore::isValidSeenDate(Date::fromUnix(1577836800), now_));
    // One day ahead is still accepted, to the second, which leaves room for a clock that runs
    // ahead.
    EXPECT_TRUE(PairingRegistryStore::isValidSeenDate(now_.adding(86400), now_));
    EXPECT_TRUE(PairingRegistryStore::isValidService("abcdefghijklmnop"));
}

TEST_F(SeenRecords, WriteSetsTheDateAndKeepsTheNewest32) {
    store_.writeSeen("video", deviceIDFor(1), now_);
    EXPECT_EQ(modeOf(seenPath("video")), 0600u);
    // Compared as bytes, so the write has to use the same encoding as encodeSeen, with nothing
    // added around it.
    EXPECT_EQ(contentOf(seenPath("video")), PairingRegistryStore::encodeSeen({{deviceIDFor(1), now_}}));
    // An older date replaces a newer one.
    store_.writeSeen("video", deviceIDFor(1), now_.adding(-3600));
    EXPECT_EQ(fileContent("video"), (Seen{{deviceIDFor(1), now_.adding(-3600)}}));

    // 32 present: a 33rd drops the oldest, or itself when it is the oldest.
    plantSeen("video", 32, now_);
    // Device 33 is the newest at now_, so the cut back to 32 falls on device 32, seen 32 minutes
    // earlier.
    store_.writeSeen("video", deviceIDFor(33), now_);
    auto seen = fileContent("video");
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_FALSE(seen.contains(deviceIDFor(32)));
    EXPECT_EQ(seen.at(deviceIDFor(33)), now_);

    plantSeen("video", 32, now_);
    const auto before = fileContent("video");
    // A day ago is older than device 32's 32 minutes, so the new entry is itself the one cut and
    // the content stays as it was.
    store_.writeSeen("video", deviceIDFor(40), now_.adding(-86400));
    EXPECT_EQ(fileContent("video"), before);
}

// A file that cannot be read counts as empty when writing: the call succeeds, and the entries of
// the bad file are given up rather than carried over.
TEST_F(SeenRecords, ADamagedOrUntrustedFileIsReplacedByOneEntry) {
    const auto id = deviceIDFor(7);
    const auto path = seenPath("relay");
    struct Row {
        std::string name;
        std::function<void()> make;
    };
    // Several rows spoil just one property of an otherwise good file. The oversized one is valid
    // JSON followed by 16384 spaces, the one with mode 0644 has three good entries, and the one
    // with 33 entries is a single entry over the limit.
    const std::vector<Row> rows{
        {"not JSON", [&] { plant(path, "seen"); }},
        {"33 entries", [&] { plantSeen("relay", 33, now_); }},
        {"larger than 16384 bytes",
         [&] { plant(path, PairingRegistryStore::encodeSeen({{deviceIDFor(1), now_}}) + std::string(16384, ' ')); }},
        {"mode 0644", [&] { plantSeen("relay", 3, now_), ::chmod(path.c_str(), 0644); }},
        {"a string value", [&] { plant(path, R"({"a000000000000001":"yesterday"})"); }},
        {"an array", [&] { plant(path, "[]"); }},
        {"symbolic link",
         [&] {
             // Built under another service's name and then moved out of the directory, so the link
             // points at a perfectly good file and is rejected for being a link.
             plantSeen("elsewhere", 3, now_);
             fs::rename(seenPath("elsewhere"), folder_.root() / "target.json");
             fs::create_symlink(folder_.root() / "target.json", path);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Removes a link itself and not its target, and does nothing in the first round, when
        // there is no file yet.
        fs::remove(path);
        row.make();
        store_.writeSeen("relay", id, now_);
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(fileContent("relay"), (Seen{{id, now_}}));
    }
    // The three entries outside are intact, so the write replaced the link instead of following
    // it.
    EXPECT_EQ(json::decodeText<Seen>(contentOf(folder_.root() / "target.json")).size(), 3u);
}

TEST_F(SeenRecords, InvalidEntriesAreIgnoredAndVanishAtTheNextWrite) {
    // Good and bad entries share one file: devices 1 and 5 are valid, two keys are no identifiers,
    // and devices 3 and 4 have dates a second outside either end of the window.
    Json j = Json::object();
    j[deviceIDFor(1)] = now_.sinceReference;
    j["A000000000000002"] = now_.sinceReference;
    j["short"] = now_.sinceReference;
    j[deviceIDFor(3)] = Date::fromUnix(1577836799).sinceReference;
    j[deviceIDFor(4)] = now_.adding(86401).sinceReference;
    j[deviceIDFor(5)] = Date::fromUnix(1577836800).sinceReference;
    plant(seenPath("status"), json::dumpCompact(j));
    const Seen valid{{deviceIDFor(1), now_}, {deviceIDFor(5), Date::fromUnix(1577836800)}};
    EXPECT_EQ(store_.readAllSeen(), valid);

    store_.writeSeen("status", deviceIDFor(6), now_);
    auto expected = valid;
    expected[deviceIDFor(6)] = now_;
    // The write starts from the filtered entries, so the file shrinks from six to the two valid
    // ones plus device 6.
    EXPECT_EQ(fileContent("status"), expected);
}

TEST_F(SeenRecords, MergeTakesTheNewestDateOfEveryService) {
    store_.writeSeen("video", deviceIDFor(1), now_.adding(-100));
    store_.writeSeen("relay", deviceIDFor(1), now_.adding(-50));
    store_.writeSeen("relay", deviceIDFor(2), now_.adding(-10));
    store_.writeSeen("handoff", deviceIDFor(1), now_.adding(-70));
    store_.writeSeen("status", deviceIDFor(9), now_);
    // One broken file does not spoil the others.
    plant(seenPath("broken"), "{");
    // Device 1 has dates 100, 50 and 70 seconds back in three files, and the middle one wins, so
    // neither the order of writing nor that of the names decides.
    EXPECT_EQ(store_.readAllSeen(),
              (Seen{{deviceIDFor(1), now_.adding(-50)}, {deviceIDFor(2), now_.adding(-10)}, {deviceIDFor(9), now_}}));

    // With a registry only its records' devices count, not their previous identifiers.
    auto registry = registryWith(2);
    // Index 1 is record 2. Device 9 was seen, but being a former identifier of that record it must
    // not appear in the result.
    registry.devices[1].previousDeviceIDs = std::vector<std::string>{deviceIDFor(9)};
    EXPECT_EQ(store_.readAllSeen(registry, now_),
              (Seen{{deviceIDFor(1), now_.adding(-50)}, {deviceIDFor(2), now_.adding(-10)}}));

    // Nothing for an invalid registry, a missing directory or a failing directory callback.
    auto invalid = registry;
    invalid.version = 2;
    EXPECT_TRUE(store_.readAllSeen(invalid, now_).empty());
    EXPECT_TRUE(PairingRegistryStore(folder_.root() / "none").readAllSeen(registry, now_).empty());
    // The same throwing callback separates the two directions: reading swallows it and returns
    // nothing, writing lets it through to the caller.
    const auto hooked = folder_.store({.afterDirectoryOpened = [] { throw std::runtime_error("hook"); }});
    EXPECT_TRUE(hooked.readAllSeen(registry, now_).empty());
    EXPECT_THROW(hooked.writeSeen("video", deviceIDFor(1), now_), std::runtime_error);
}

TEST_F(SeenRecords, OnlyFilesNamedForAValidServiceAreRead) {
    const auto one = PairingRegistryStore::encodeSeen({{deviceIDFor(1), now_}});
    for (const char* name : {"seen-Video.json", "seen-.json", "seen-video.json.bak", ".seen-video.json.X.tmp",
                             "seen-abcdefghijklmnopq.json", "seen-.json.json"})
        plant(folder_.devices() / name, one);
    // A directory under a valid name must be passed over without an error, and must not stop the
    // relay file from being read afterwards.
    fs::create_directory(seenPath("video"));
    EXPECT_TRUE(store_.readAllSeen().empty());
    plant(seenPath("relay"), one);
    EXPECT_EQ(store_.readAllSeen().size(), 1u);
}

TEST(SeenRecordBody, DecodesAnObjectOfDatesOnly) {
    const Date now = Date::fromUnix(1741064767);
    const auto decode = [&](std::string_view text) {
        return storeFailure([&] { PairingRegistryStore::decodeSeen(text, now); });
    };
    // The half second survives decoding; dates are not rounded to whole seconds.
    EXPECT_EQ(PairingRegistryStore::decodeSeen(R"({"a000000000000001":762757567.5})", now),
              (Seen{{"a000000000000001", Date::fromReference(762757567.5)}}));
    EXPECT_TRUE(PairingRegistryStore::decodeSeen("{}", now).empty());
    for (const char* bad : {"", "null", "[]", "1", R"({"a000000000000001":true})", R"({"a000000000000001":null})",
                            R"({"a000000000000001":{}})", "{} {}"})
        EXPECT_EQ(decode(bad), fileUntrusted(RegistryFileProblem::malformed)) << bad;
    // Keys such as "x0" are no identifiers, so filtering first would leave an empty object and
    // hide the excess.
    Json many = Json::object();
    for (int n = 0; n < 33; ++n) many["x" + std::to_string(n)] = 1;  // counted before they are judged
    EXPECT_EQ(decode(json::dumpCompact(many)), fileUntrusted(RegistryFileProblem::tooManyEntries));
    // The entries are given in the reverse order: the text comes out sorted by key, without
    // spaces, and a whole number keeps its ".0".
    EXPECT_EQ(PairingRegistryStore::encodeSeen({{"b000000000000000", Date::fromReference(2)},
                                                {"a000000000000000", Date::fromReference(1.5)}}),
              R"({"a000000000000000":1.5,"b000000000000000":2.0})");
}

}  // namespace
}  // namespace zd::shared
