/*
 * Checks the draft of an unfinished setup and the store that keeps it in a file. A draft holds the
 * edited configuration next to the baseline it started from, and restoring compares that baseline
 * with the current configuration to decide whether the edits still apply. The store reads an
 * existing file before replacing it, so a file it cannot decode blocks saving until it is
 * discarded. Version checks come first both in decoding and in saving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/SetupDraft.hpp"
#include "Support/SafeFile.hpp"
#include "Tests/Fixtures/Configurations.hpp"
#include "Tests/Fixtures/FileChecks.hpp"
#include "Tests/Fixtures/StoreFile.hpp"

namespace zd::core {
namespace {

namespace fs = std::filesystem;

using testing::contentOf;
using testing::modeOf;
using testing::sha256Of;
// Holds the function and not its result, so saved() asks for the configuration anew at each call.
const auto saved = testing::realConfiguration;

// Its configuration differs from its baseline in the device name alone. The constructor copies the
// given configuration into both, and the edit touches just one.
SetupDraft edited() {
    SetupDraft d(saved(), SetupStage::prepareConnection, {"connection-help", "usb-help"});
    d.configuration.deviceName = "客厅的 iPad";
    return d;
}

Json draftJson() {
    return edited().toJson();
}

TEST(SetupDraft, NewDraftStartsFromTheGivenConfiguration) {
    const SetupDraft d(saved(), SetupStage::startUsing, {"connection-help"});
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(SetupDraft::currentVersion, 1);
    EXPECT_EQ(d.stage, SetupStage::startUsing);
    EXPECT_EQ(d.configuration, saved());
    EXPECT_EQ(d.baseline, saved());
}

TEST(SetupDraft, DecodingReadsTheVersionFirstAndNeedsEveryKey) {
    EXPECT_EQ(SetupDraft::fromJson(draftJson()), edited());

    for (const Json& version : {Json(2), Json(0), Json(-1)}) {
        // If another key were decoded before the version, its absence would give a DecodeError
        // instead of the SetupDraftError expected here.
        Json j = Json::object();  // nothing else is looked at
        j["version"] = version;
        try {
            SetupDraft::fromJson(j);
            // Reached when decoding did not throw. Without it such a case would pass unnoticed.
            ADD_FAILURE() << version;
        } catch (const SetupDraftError& e) {
            EXPECT_EQ(e.version(), version.get<std::int64_t>());
            EXPECT_EQ(std::string(e.what()), "Unsupported setup draft version: " + version.dump());
        }
    }

    // A version of the wrong type is damage, not an unsupported version, so "1" and 1.5 give a
    // DecodeError. Stages are stored as numbers from 0 to 2, so 3, -1 and a stage name are
    // refused. Nested objects and the elements of readHints are checked as well.
    const std::vector<std::function<void(Json&)>> damaged{
        [](Json& j) { j.erase("version"); },   [](Json& j) { j["version"] = "1"; },
        [](Json& j) { j["version"] = 1.5; },   [](Json& j) { j["stage"] = 3; },
        [](Json& j) { j["stage"] = -1; },      [](Json& j) { j["stage"] = "chooseDevice"; },
        [](Json& j) { j.erase("baseline"); },  [](Json& j) { j["configuration"].erase("demo"); },
        [](Json& j) { j.erase("readHints"); }, [](Json& j) { j["readHints"] = Json::array({"a", 1}); },
    };
    for (std::size_t i = 0; i < damaged.size(); ++i) {
        Json j = draftJson();
        damaged[i](j);
        EXPECT_THROW(SetupDraft::fromJson(j), DecodeError) << i;
    }
    EXPECT_EQ(setupStageFromRaw(2), SetupStage::startUsing);
    EXPECT_EQ(setupStageFromRaw(3), std::nullopt);
}

TEST(SetupDraft, RestoredKeepsTheDraftOnlyOverItsOwnBaseline) {
    const SetupDraft draft = edited();
    EXPECT_EQ(draft.restored(saved()), draft);  // edits, stage and hints come back

    // Each value must differ from the one in saved(). Otherwise the baseline would still match,
    // the edited draft would come back and the case would fail.
    const std::vector<std::function<void(Configuration&)>> changes{
        [](Configuration& c) { c.demo = true; },
        [](Configuration& c) { c.deviceID = "a0b1c2d3-e4f5-4607-8899-aabbccddeeff"; },  // letter case counts
        [](Configuration& c) { c.aspectWidth = 16; },
        [](Configuration& c) { c.maintainConnection = false; },
        [](Configuration& c) { c.spareDisplayEnabled = true; },
        [](Configuration& c) { c.setupComplete = true; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Configuration current = saved();
        changes[i](current);
        const SetupDraft fresh = draft.restored(current);
        // The fresh draft takes the current configuration as both content and baseline and goes
        // back to the first stage. The edited name is dropped, but hints already read stay read.
        EXPECT_EQ(fresh, SetupDraft(current, SetupStage::chooseDevice, draft.readHints)) << i;
    }
}

TEST(SetupDraft, UniqueCandidateOnlyForOneWellFormedIPadWhenNoneIsChosen) {
    const std::string id = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF", other = "B0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    // The spaces and the newline are ignored when checking that there is a name, yet the device
    // comes back as it was given.
    const Device padded{id, "  书房的 iPad \n"};
    struct Case {
        std::vector<Device> devices;
        std::string selectedID;
        std::optional<Device> expected;
    };
    const std::vector<Case> cases{
        {{padded}, "", padded},  // returned untrimmed
        {{{"a0b1c2d3-e4f5-4607-8899-aabbccddeeff", "iPad"}},
         "",
         Device{"a0b1c2d3-e4f5-4607-8899-aabbccddeeff", "iPad"}},
        {{padded}, " ", std::nullopt},  // anything chosen counts
        {{}, "", std::nullopt},
        {{{id, " \u3000\n"}}, "", std::nullopt},
        {{{"not-a-uuid", "iPad"}}, "", std::nullopt},
        {{{id, "iPad"}, {other, "Other"}}, "", std::nullopt},  // distinct: the user chooses
        {{{id, "iPad"}, {id, "iPad"}}, "", std::nullopt},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(SetupDraft::uniqueCandidate(cases[i].devices, cases[i].selectedID), cases[i].expected) << i;
}

class DraftFile : public testing::StoreFileTest<SetupDraftStore> {
protected:
    DraftFile() : StoreFileTest("setup-draft.json") {}
};

TEST_F(DraftFile, SaveLoadAndDiscard) {
    // A missing file means there is no draft and is not an error.
    EXPECT_EQ(store_.load(), std::nullopt);
    store_.discard();  // nothing to discard is fine, even without the folder

    store_.save(edited());
    EXPECT_EQ(modeOf(store_.url), 0600u);
    EXPECT_EQ(store_.load(), edited());
    const std::string text = contentOf(store_.url);
    // The pattern is a newline, two spaces and the key, which finds keys at the top level. Keys
    // inside the nested configurations are indented further and do not match.
    std::vector<std::size_t> positions;
    for (const char* key : {"\"baseline\"", "\"configuration\"", "\"readHints\"", "\"stage\"", "\"version\""})
        positions.push_back(text.find(std::string("\n  ") + key));
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
    // npos is the largest value, so missing keys at the end of the list would still look sorted.
    // This rules them out.
    EXPECT_EQ(std::count(positions.begin(), positions.end(), std::string::npos), 0);

    store_.discard();
    EXPECT_FALSE(fs::exists(store_.url));
    store_.discard();
}

TEST_F(DraftFile, RefusedSaveLeavesTheFileByteForByte) {
    Json version2 = draftJson();
    version2["version"] = 2;
    Json badStage = draftJson();
    badStage["stage"] = 7;
    struct Case {
        std::string bytes;
        bool unsupported;
    };
    // The three kinds of file that block a save: a version that is not supported, text that is not
    // JSON, and a known version with a stage out of range.
    for (const auto& c : {Case{version2.dump(), true}, Case{"{damaged", false}, Case{badStage.dump(), false}}) {
        plant(c.bytes);
        const std::string before = sha256Of(store_.url);
        if (c.unsupported) {
            EXPECT_THROW(store_.load(), SetupDraftError);
            // The draft passed in is valid, so the refusal comes from the file on disk, with the
            // same error type that load() gives.
            EXPECT_THROW(store_.save(edited()), SetupDraftError);
        } else {
            EXPECT_THROW(store_.load(), DecodeError);
            EXPECT_THROW(store_.save(edited()), DecodeError);
        }
        EXPECT_EQ(sha256Of(store_.url), before) << c.bytes;
        store_.discard();  // only discard removes it
        EXPECT_FALSE(fs::exists(store_.url));
    }

    // A folder in place of the file is an I/O failure, so the error is a FileError. Here even
    // discard() fails, and the folder stays.
    fs::create_directories(store_.url);  // not a file: reading fails and nothing is replaced
    EXPECT_THROW(store_.load(), FileError);
    EXPECT_THROW(store_.save(edited()), FileError);
    EXPECT_THROW(store_.discard(), FileError);
    EXPECT_TRUE(fs::is_directory(store_.url));
}

TEST_F(DraftFile, DraftOfAnotherVersionIsNeverWritten) {
    SetupDraft future = edited();
    future.version = 2;
    try {
        store_.save(future);
        ADD_FAILURE();
    } catch (const SetupDraftError& e) {
        EXPECT_STREQ(e.what(), "Unsupported setup draft version: 2");
    }
    // The version is checked before the disk is touched, so not even the root folder has been
    // created.
    EXPECT_FALSE(fs::exists(root_));

    // Repeats the refusal over a good file, which must come through unchanged.
    store_.save(edited());
    const std::string before = sha256Of(store_.url);
    EXPECT_THROW(store_.save(future), SetupDraftError);
    EXPECT_EQ(sha256Of(store_.url), before);
}

}  // namespace
}  // namespace zd::core
