/*
 * Checks how the iPad identifier that a launch job is bound to is read out of the job's property
 * list. Small helpers build the XML; one test feeds such text straight to the parser, the other
 * goes through a file on disk. Both expect either the normalised identifier or no binding at all,
 * never an exception.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Shared/Links/USBBinding.hpp"
#include "Support/SafeFile.hpp"

namespace zd::shared {
namespace {

// A job property list with a dictionary whose "ProgramArguments" holds these items (given as XML).
std::string jobWith(const std::string& items) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Label</key><string>studio.halvek.zendrift.usb-bridge</string>"
           "<key>ProgramArguments</key><array>" +
           items + "</array></dict></plist>";
}
std::string strings(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += "<string>" + v + "</string>";
    return out;
}

TEST(USBBindingTest, TheFirstUdidWithAValidIdentifierBindsItNormalised) {
    const std::string bound = "00008103001A2B3C4D5E6F70";
    struct Case {
        const char* name;
        std::string job;
        std::optional<std::string> binding;
    };
    // An identifier needs 24 hex digits once its dashes are gone: 8 + 8 + 8 passes, 8 + 15 does
    // not. When the first --udid is followed by "nope", a valid one later in the list is not
    // tried.
    const std::vector<Case> cases{
        {"as written", jobWith(strings({"/x/zendrift-usb", "--udid", bound})), bound},
        {"dashes and lower case", jobWith(strings({"zendrift-usb", "--udid", "00008103-001a2b3c-4d5e6f70"})), bound},
        {"23 digits", jobWith(strings({"--udid", "00008103-001A2B3C4D5E6F7"})), std::nullopt},
        {"a letter beyond F", jobWith(strings({"--udid", "00008103-001A2B3C4D5E6F7G"})), std::nullopt},
        {"--udid last", jobWith(strings({"zendrift-usb", "--udid"})), std::nullopt},
        {"only the first --udid counts", jobWith(strings({"--udid", "nope", "--udid", bound})), std::nullopt},
        {"the first of two valid ones",
         jobWith(strings({"--udid", bound, "--udid", "00008103-0000000000000001"})), bound},
        {"no --udid", jobWith(strings({"zendrift-usb", "--list"})), std::nullopt},
        {"an argument that is no text", jobWith("<string>--udid</string><integer>7</integer>"), std::nullopt},
        {"arguments no list", "<plist version=\"1.0\"><dict><key>ProgramArguments</key><string>--udid</string></dict></plist>",
         std::nullopt},
        {"no dictionary", "<plist version=\"1.0\"><array><string>--udid</string><string>" + bound + "</string></array></plist>",
         std::nullopt},
        {"not a property list", "--udid " + bound, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(USBBinding::fromJob(c.job), c.binding);
    }
}

TEST(USBBindingTest, AJobFileThatCannotBeReadBindsNothing) {
    const auto folder = files::TemporaryDirectory::create("zd-usb-binding-");
    const auto job = folder.path() / "studio.halvek.zendrift.usb-bridge.plist";
    // The folder exists but the file has not been written yet, so this is the missing-file case.
    EXPECT_EQ(USBBinding::read(job), std::nullopt);
    files::writeFileAtomic(job, jobWith(strings({"--udid", "00008103-001a2b3c4d5e6f70"})));
    EXPECT_EQ(USBBinding::read(job), "00008103001A2B3C4D5E6F70");
    // The same job that was just accepted, now followed by maximumJobBytes spaces. Blanks after
    // the root element are legal XML, so the size alone makes the difference.
    files::writeFileAtomic(job, jobWith(strings({"--udid", "00008103-001a2b3c4d5e6f70"})) +
                                    std::string(USBBinding::maximumJobBytes, ' '));
    EXPECT_EQ(USBBinding::read(job), std::nullopt);
}

}  // namespace
}  // namespace zd::shared
