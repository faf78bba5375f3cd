/*
 * Tests a small record of whether the Mac is held or released and the store that keeps it as one
 * JSON file. Releasing and claiming return a new record, and a caller may pass the generation it
 * last saw so that an outdated request fails as stale. Records that break the format rules fail as
 * invalid, both when saved and when loaded. The store tests work in a temporary folder and look at
 * the file system directly, to catch side effects as well as results.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Shared/Handoff/MacControlOwnership.hpp"
#include "Support/SafeFile.hpp"
#include "Support/Text.hpp"
#include "Support/Uuid.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Shared/Expect.hpp"

namespace zd::shared {
namespace {

namespace fs = std::filesystem;
using Kind = MacControlOwnershipFailureCase;

const Date t0{800'000'000};
const Date t1{800'000'100};

// Yields the failure case that f throws, or nullopt when f returns normally, so success and
// failure can be compared in one expression.
std::optional<Kind> failureOf(const std::function<void()>& f) {
    return testing::caseThrown<MacControlOwnership::Failure>(f);
}

bool isUpperUuid(const std::string& s) {
    // The validity check has to come first, because parse is dereferenced without a test of its
    // own. Comparing with the re-rendered text is what rejects a lower-case UUID.
    return Uuid::isValid(s) && s == Uuid::parse(s)->string();
}

TEST(MacControlOwnership, GenerationsAndValidity) {
    const std::string lower = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff";
    // "initial" must match exactly, while a UUID passes in either letter case. Braces around a
    // UUID or a trailing blank after "initial" are refused.
    for (const char* good : {"initial", "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", "a0b1c2d3-e4f5-4607-8899-aabbccddeeff"})
        EXPECT_TRUE(MacControlOwnership::validGeneration(good)) << good;
    for (const char* bad : {"Initial", "INITIAL", "", "initial ", "{A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF}"})
        EXPECT_FALSE(MacControlOwnership::validGeneration(bad)) << bad;

    auto record = MacControlOwnership::initial(t0);
    EXPECT_EQ(record.version, 1);
    EXPECT_EQ(record.generation, "initial");
    EXPECT_FALSE(record.released);
    EXPECT_EQ(record.releasedFromGeneration, std::nullopt);
    EXPECT_EQ(record.updatedAt, t0);
    EXPECT_EQ(failureOf([&] { record.validate(); }), std::nullopt);

    struct Case {
        std::function<void(MacControlOwnership&)> change;
        bool valid;
    };
    // releasedFromGeneration obeys the same format rule as generation, so "gen-1" fails. The fifth
    // row also shows that the field may be set on a record that is not released.
    const std::vector<Case> cases{
        {[](auto& r) { r.version = 2; }, false},
        {[](auto& r) { r.version = 0; }, false},
        {[](auto& r) { r.generation = "INITIAL"; }, false},
        {[&](auto& r) { r.generation = lower; }, true},
        {[](auto& r) { r.releasedFromGeneration = "initial"; }, true},
        {[](auto& r) { r.releasedFromGeneration = "gen-1"; }, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        // A fresh record per row keeps one row's change from leaking into the next.
        auto r = MacControlOwnership::initial(t0);
        cases[i].change(r);
        EXPECT_EQ(failureOf([&] { r.validate(); }), cases[i].valid ? std::nullopt : std::optional(Kind::invalid)) << i;
    }
}

TEST(MacControlOwnership, ReleaseAndClaimTable) {
    const auto held = MacControlOwnership::initial(t0);
    const std::string g = held.generation;

    // Release with the current generation: a new upper-case UUID generation.
    const auto released = held.releasing(g, t1);
    EXPECT_TRUE(released.released);
    // The generation left behind is stored, which is how a repeat of the same release can be
    // recognised below.
    EXPECT_EQ(released.releasedFromGeneration, g);
    EXPECT_TRUE(isUpperUuid(released.generation)) << released.generation;
    EXPECT_EQ(released.updatedAt, t1);
    EXPECT_EQ(held, MacControlOwnership::initial(t0));  // the source is untouched
    const std::string h = released.generation;

    // The repeat with the generation it was first given returns the identical record.
    EXPECT_EQ(released.releasing(g, Date{900'000'000}), released);
    // This UUID is neither the current generation nor the one released from, so the request is
    // stale.
    EXPECT_EQ(failureOf([&] { released.releasing("B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", t1); }), Kind::stale);
    // Comparison is exact text: the old generation in the other letter case is another generation.
    const auto uuidHeld = held.releasing(std::nullopt, t1).claiming(std::nullopt, t1);
    // The record was released and claimed once before, so that its generation is a UUID with
    // letters to lower; "initial" would not test the comparison of UUID text.
    const auto uuidReleased = uuidHeld.releasing(uuidHeld.generation, t1);
    const std::string lowered = zd::text::asciiLowercase(uuidHeld.generation);
    EXPECT_EQ(failureOf([&] { uuidReleased.releasing(lowered, t1); }), Kind::stale);

    // Claims after the release.
    EXPECT_EQ(failureOf([&] { released.claiming(g, t1); }), Kind::stale);
    // Naming the current generation and naming none both succeed. The claim keeps h rather than
    // making a new generation, and clears the note of the earlier release.
    for (const auto& expected : {std::optional<std::string>(h), std::optional<std::string>()}) {
        const auto claimed = released.claiming(expected, Date{800'000'200});
        EXPECT_FALSE(claimed.released);
        EXPECT_EQ(claimed.generation, h);
        EXPECT_EQ(claimed.releasedFromGeneration, std::nullopt);
        EXPECT_EQ(claimed.updatedAt, Date{800'000'200});
    }

    // Releasing a released record without an expectation moves to a third generation.
    const auto again = released.releasing(std::nullopt, t1);
    // Without an expectation this is not taken as a repeat, although the record is already
    // released. The note moves on from g to h, so it covers one step back.
    EXPECT_TRUE(again.released);
    EXPECT_EQ(again.releasedFromGeneration, h);
    EXPECT_NE(again.generation, h);
    EXPECT_NE(again.generation, g);

    // A held record names no release to repeat.
    EXPECT_EQ(failureOf([&] { held.releasing(h, t1); }), Kind::stale);
    // The exception text is the message meant for the user, so it is pinned word for word.
    EXPECT_EQ(std::string(MacControlOwnership::Failure(Kind::stale).what()),
              "这次连接早于最近一次设备切换，请重新连接后再操作。");
}

// Gives the tests a path whose parent folder does not exist yet, so they can tell whether loading
// or saving creates it.
class OwnershipStore : public ::testing::Test {
protected:
    fs::path root() const { return tmp_.path() / "Zendrift Controller"; }
    fs::path file() const { return root() / "mac-control-ownership.json"; }
    // Writes the bytes past save(), which would refuse the broken contents needed here. The
    // temporary stream closes at the end of its statement, so the file is complete before a load.
    void plant(const std::string& content) {
        files::ensureDirectory(root());
        std::ofstream(file(), std::ios::binary) << content;
    }
    MacControlOwnershipStore store() const { return MacControlOwnershipStore(file()); }

    files::TemporaryDirectory tmp_ = files::TemporaryDirectory::create("zendrift-test-");
};

TEST_F(OwnershipStore, MissingFileReadsAsInitialAndWritesNothing) {
    EXPECT_EQ(MacControlOwnershipStore::defaultURL("/home/u/.local/share"),
              fs::path("/home/u/.local/share/Zendrift Controller/mac-control-ownership.json"));
    // A missing file gives the initial record stamped with the date passed in. That holds with the
    // folder missing and, below, with the folder present but empty, and loading creates neither.
    EXPECT_EQ(store().load(t0), MacControlOwnership::initial(t0));
    EXPECT_FALSE(fs::exists(root()));
    files::ensureDirectory(root());
    EXPECT_EQ(store().load(t0), MacControlOwnership::initial(t0));
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(OwnershipStore, SaveIsPrivateCompactAndRoundTrips) {
    // The folder is made beforehand with wider rights, so the 0700 check proves that save tightens
    // an existing folder too.
    fs::create_directories(root());
    ::chmod(root().c_str(), 0755);
    // The fraction .25 is exact in binary, so the date can be compared for equality after the
    // round trip.
    const auto record = MacControlOwnership::initial(t0).releasing(std::nullopt, Date{800'000'000.25});
    store().save(record);
    EXPECT_EQ(zd::testing::modeOf(root()), 0700u);
    EXPECT_EQ(zd::testing::modeOf(file()), 0600u);
    // Loading with t1, a date the record does not carry, shows that the stored date is used and
    // not the argument.
    EXPECT_EQ(store().load(t1), record);

    const std::string text = zd::testing::contentOf(file());
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Comparing parsed values leaves the order of the keys open.
    EXPECT_EQ(json::parse(text),
              json::parse(R"({"version":1,"generation":")" + record.generation +
                          R"(","released":true,"releasedFromGeneration":"initial","updatedAt":800000000.25})"));
}

TEST_F(OwnershipStore, SaveRefusesAnInvalidOrNonFiniteRecordAndTouchesNothing) {
    const auto good = MacControlOwnership::initial(t0);
    store().save(good);
    auto bad = good;
    bad.version = 0;
    EXPECT_EQ(failureOf([&] { store().save(bad); }), Kind::invalid);
    auto nan = good;
    // A date that is not a number surfaces as EncodeError, not as the record's own Failure, so
    // callers have two kinds of error to expect from save.
    nan.updatedAt = Date{std::nan("")};
    EXPECT_THROW(store().save(nan), EncodeError);
    // The earlier file survives both refusals, and the folder listing shows that no temporary file
    // stays behind.
    EXPECT_EQ(store().load(t1), good);
    EXPECT_EQ(files::Directory::open(root()).names(), std::vector<std::string>{"mac-control-ownership.json"});

    // Nothing at all when there was no folder yet.
    const MacControlOwnershipStore elsewhere(tmp_.path() / "new" / "mac-control-ownership.json");
    // Validation has to run before the folder is created; otherwise the refused save would leave
    // an empty "new" folder.
    EXPECT_EQ(failureOf([&] { elsewhere.save(bad); }), Kind::invalid);
    EXPECT_FALSE(fs::exists(tmp_.path() / "new"));
}

TEST_F(OwnershipStore, ReadingTable) {
    const std::string valid = R"({"version":1,"generation":"initial","released":false,"updatedAt":5})";
    struct Case {
        std::string content;
        std::optional<Kind> failure;  // nullopt: decodes
        // Kept apart from failure because JSON that is broken or has wrong types throws
        // DecodeError, while a bad size or a broken record rule throws Failure.
        bool decodeError = false;
    };
    std::string padded = valid;
    // Blanks before the closing brace are legal JSON, so the text still decodes while growing to
    // exactly 8192 bytes. One byte more is refused as invalid.
    padded.insert(padded.size() - 1, std::string(8192 - valid.size(), ' '));
    // A missing "released" or a version of "1" or 1.5 is a decoding error, whereas version 2
    // decodes and then fails as invalid. Unknown keys such as "extra" are ignored, and an empty
    // file is invalid rather than treated like a missing one.
    const std::vector<Case> cases{
        {valid, std::nullopt},
        {padded, std::nullopt},  // exactly 8192 bytes
        {padded + " ", Kind::invalid},
        {"", Kind::invalid},
        {R"({"version":2,"generation":"initial","released":false,"updatedAt":5})", Kind::invalid},
        {R"({"version":1,"generation":"INITIAL","released":false,"updatedAt":5})", Kind::invalid},
        {R"({"version":1,"generation":"initial","released":true,"releasedFromGeneration":"x","updatedAt":5})",
         Kind::invalid},
        {R"({"version":1,"generation":"a0b1c2d3-e4f5-4607-8899-aabbccddeeff","released":true,"releasedFromGeneration":"initial","updatedAt":5,"extra":[1]})",
         std::nullopt},
        {R"({"version":1,"generation":"initial","updatedAt":5})", std::nullopt, true},
        {R"({"version":"1","generation":"initial","released":false,"updatedAt":5})", std::nullopt, true},
        {R"({"version":1.5,"generation":"initial","released":false,"updatedAt":5})", std::nullopt, true},
        {"{not json", std::nullopt, true},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        plant(cases[i].content);
        // These rows carry no failure case and must leave the loop here, or the comparison below
        // would expect a successful load.
        if (cases[i].decodeError) {
            EXPECT_THROW(store().load(t0), DecodeError) << i;
            continue;
        }
        std::optional<MacControlOwnership> got;
        EXPECT_EQ(failureOf([&] { got = store().load(t0); }), cases[i].failure) << i;
        if (!cases[i].failure) {
            EXPECT_TRUE(got.has_value()) << i;
        }
    }
}

TEST_F(OwnershipStore, RefusesWhatIsNotARegularFileWithoutHanging) {
    files::ensureDirectory(root());
    // The link's target holds a valid record, so the refusal comes from the link itself and not
    // from the content.
    std::ofstream(tmp_.path() / "target.json")
        << R"({"version":1,"generation":"initial","released":false,"updatedAt":5})";
    fs::create_symlink(tmp_.path() / "target.json", file());
    EXPECT_EQ(failureOf([&] { store().load(t0); }), Kind::invalid);
    fs::remove(file());
    // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
    // The ASSERT matters because without the FIFO the path would be missing and load as initial.
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    EXPECT_EQ(failureOf([&] { store().load(t0); }), Kind::invalid);
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(failureOf([&] { store().load(t0); }), Kind::invalid);
}

}  // namespace
}  // namespace zd::shared
