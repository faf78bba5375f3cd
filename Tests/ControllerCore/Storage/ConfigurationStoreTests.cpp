/*
 * Checks that the configuration store refuses to replace a file it cannot read or decode, and pins
 * the rule that picks the wizard or the settings view. The store tests put a file, folder or link
 * at store_.url and run load and save against it. Hashes taken before and after a refused call
 * show that the disk was left alone. The presentation test uses no files.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ConfigurationStore.hpp"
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
const auto storeReal = testing::realConfiguration;

class ConfigurationFile : public testing::StoreFileTest<ConfigurationStore> {
protected:
    ConfigurationFile() : StoreFileTest("configuration.json") {}
};

TEST_F(ConfigurationFile, MissingFileIsNothingSavedYetAndSaveCreatesIt) {
    // Load has to run before the first save, so that a store which created its folder while
    // loading would be caught.
    EXPECT_EQ(store_.load(), std::nullopt);
    EXPECT_FALSE(fs::exists(root_));  // loading creates nothing

    store_.save(Configuration());
    EXPECT_EQ(modeOf(root_), 0700u);
    EXPECT_EQ(modeOf(store_.url), 0600u);
    EXPECT_EQ(store_.load(), Configuration());

    store_.save(storeReal());  // a valid file is replaced
    EXPECT_EQ(store_.load(), storeReal());
    const std::string text = contentOf(store_.url);
    // Keys come out sorted by name, so aspectHeight precedes aspectWidth.
    EXPECT_LT(text.find("\"aspectHeight\""), text.find("\"aspectWidth\""));
    EXPECT_LT(text.find("\"deviceName\""), text.find("\"restoreOnWake\""));
    EXPECT_NE(text.find("\n  \"demo\": false"), std::string::npos);  // pretty
}

TEST_F(ConfigurationFile, DirectoryAtThePathIsRefusedByBoth) {
    fs::create_directories(store_.url);
    const std::string expected = "配置路径是目录而不是文件：" + store_.url.string();
    // Load and save are wrapped in the same function type so that one set of message and equality
    // checks covers both; returning normally counts as a failure.
    for (const auto& attempt :
         {std::function<void()>([&] { store_.load(); }), std::function<void()>([&] { store_.save(storeReal()); })}) {
        try {
            attempt();
            ADD_FAILURE() << "no failure";
        } catch (const ConfigurationStore::Failure& failure) {
            EXPECT_STREQ(failure.what(), expected.c_str());
            EXPECT_EQ(failure, ConfigurationStore::Failure::directoryAtConfigurationPath(store_.url.string()));
        }
    }
    EXPECT_TRUE(fs::is_directory(store_.url));
    EXPECT_FALSE(ConfigurationStore::Failure::directoryAtConfigurationPath("/a") ==
                 ConfigurationStore::Failure::directoryAtConfigurationPath("/b"));
}

TEST_F(ConfigurationFile, UndecodableFileIsNeverOverwritten) {
    // Both variants are well-formed JSON: one has a fraction where decoding wants a whole number,
    // the other lacks a required key. They show that save decodes the existing file and does more
    // than test whether it parses.
    auto fractional = storeReal().toJson();
    fractional["aspectWidth"] = 4.5;
    auto withoutSetup = storeReal().toJson();
    withoutSetup.erase("setupComplete");
    for (const std::string& bytes :
         {std::string("{corrupt"), std::string(""), std::string("[]"), fractional.dump(), withoutSetup.dump()}) {
        plant(bytes);
        const std::string before = sha256Of(store_.url);
        EXPECT_THROW(store_.load(), DecodeError) << bytes;
        EXPECT_THROW(store_.save(storeReal()), DecodeError) << bytes;
        EXPECT_EQ(sha256Of(store_.url), before) << bytes;
    }
}

TEST_F(ConfigurationFile, UnreadableFileIsNeverOverwritten) {
    // A link is not read through: the link and what it points to both stay as they were.
    const auto elsewhere = files::ensureDirectory(tmp_.path() / "elsewhere");
    elsewhere.writeAtomic("configuration.json", Configuration().toJson().dump());
    const std::string before = sha256Of(elsewhere.pathOf("configuration.json"));
    files::ensureDirectory(root_);
    fs::create_symlink(elsewhere.pathOf("configuration.json"), store_.url);
    EXPECT_THROW(store_.load(), FileError);
    EXPECT_THROW(store_.save(storeReal()), FileError);
    EXPECT_TRUE(fs::is_symlink(store_.url));
    EXPECT_EQ(sha256Of(elsewhere.pathOf("configuration.json")), before);

    if (::geteuid() == 0) return;  // permissions do not stop root
    fs::remove(store_.url);
    plant(storeReal().toJson().dump());
    const std::string planted = sha256Of(store_.url);
    // Only the file's own mode changes here. A replacement by rename would not need to open the
    // old file, so save must fail because it cannot read what is there.
    fs::permissions(store_.url, fs::perms::none);
    EXPECT_THROW(store_.save(Configuration()), FileError);
    // Read permission comes back first, because hashing and loading both open the file.
    fs::permissions(store_.url, fs::perms::owner_read);
    EXPECT_EQ(sha256Of(store_.url), planted);
    EXPECT_EQ(store_.load(), storeReal());
}

TEST(ConfigurationPresentation, SettingsOnlyForACompletedRealSetupReadWithoutTrouble) {
    struct Case {
        bool setupComplete;
        bool demo;
        std::string readIssue;
        ConfigurationPresentation expected;
    };
    using enum ConfigurationPresentation;
    // Settings needs setup complete, no demo, and an issue text that is empty once trimmed. For
    // example " x " still holds "x" and gives the wizard, while U+2028 and U+3000 count as white
    // space and give settings.
    const std::vector<Case> cases{
        {true, false, "", settings},
        {true, false, " \n\t\u2028\u3000", settings},  // only white space and line breaks
        {true, false, " x ", wizard},
        {true, false, "配置路径是目录而不是文件：/x", wizard},
        {true, true, "", wizard},
        {false, false, "", wizard},
        {false, true, "issue", wizard},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolveConfigurationPresentation(c.setupComplete, c.demo, c.readIssue), c.expected) << c.readIssue;

    // Raw names match in exact letter case, and an unknown name gives nullopt instead of a
    // default.
    EXPECT_EQ(configurationPresentationFromRaw("wizard"), wizard);
    EXPECT_EQ(configurationPresentationFromRaw("settings"), settings);
    EXPECT_EQ(configurationPresentationFromRaw("Settings"), std::nullopt);
    EXPECT_EQ(rawValue(settings), "settings");
}

}  // namespace
}  // namespace zd::core
