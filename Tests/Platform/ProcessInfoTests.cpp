/*
 * Checks the text that names the operating system and the raising of the open file limit. The name
 * is first built from given os-release text and a kernel release, so odd input can be tried
 * without touching the machine, then read once from the real system. The limit test does its work
 * in a forked child, which reports through its exit status.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "Platform/ProcessInfo.hpp"

namespace zd {
namespace {

struct OsReleaseCase {
    const char* what;
    std::string text;
    std::string kernel;
    std::string expected;
};

TEST(OperatingSystemVersion, NamesTheSystemByItsPrettyNameAndTheKernelRelease) {
    // Quoting follows the shell: 'It''s \n' joins into Its \n with the backslash kept, while
    // double quotes undo \" and \\. Indented keys do not count, Linux stands in for a missing
    // name, and an empty kernel release drops the brackets. The noise has an explicit length
    // because it starts with a zero byte.
    const OsReleaseCase cases[] = {
        {"debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nID=debian\n", "6.1.0-18-amd64",
         "Debian GNU/Linux 12 (bookworm) (Kernel 6.1.0-18-amd64)"},
        {"unquoted, last wins, comments", "# PRETTY_NAME=\"no\"\nPRETTY_NAME=Old\nPRETTY_NAME=Arch\r\n", "6.7",
         "Arch (Kernel 6.7)"},
        {"single quotes and escapes", "PRETTY_NAME='It''s \\n'\nNAME=x", "1", "Its \\n (Kernel 1)"},
        {"escaped quote", "PRETTY_NAME=\"A \\\"B\\\" \\\\ C\"", "1", "A \"B\" \\ C (Kernel 1)"},
        {"empty pretty name falls back to the name", "PRETTY_NAME=\"\"\nNAME=\"Fedora Linux\"", "6.8",
         "Fedora Linux (Kernel 6.8)"},
        {"a key that only begins the same", "PRETTY_NAMES=x\n  NAME = y\n", "5", "Linux (Kernel 5)"},
        {"nothing at all", "", "", "Linux"},
        {"binary noise", std::string("\0\xff=\n=", 5), "2", "Linux (Kernel 2)"},
    };
    for (const auto& c : cases) EXPECT_EQ(operatingSystemVersionString(c.text, c.kernel), c.expected) << c.what;
}

TEST(OperatingSystemVersion, ThisMachineHasAName) {
    const auto name = operatingSystemVersionString();
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name.find("(Kernel "), std::string::npos) << name;
}

// In a child of its own, so that no other test meets the changed limit.
TEST(OpenFileLimit, RisesToWhatIsWantedWithinTheHardLimitAndNeverFalls) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit files{};
        ::getrlimit(RLIMIT_NOFILE, &files);
        const rlim_t hard = files.rlim_max;
        // Starts low so that there is room to rise, whatever limit the child inherited.
        files.rlim_cur = 256;
        ::setrlimit(RLIMIT_NOFILE, &files);
        // With a hard limit of 4096 the three calls return 1000, 1000 and 4096.
        const bool rose = raiseOpenFileLimit(1000) == std::min<rlim_t>(1000, hard);
        const bool kept = raiseOpenFileLimit(300) == std::min<rlim_t>(1000, hard);
        // With an infinite hard limit the sum wraps round to a small number, so this check is
        // waived.
        const bool capped = raiseOpenFileLimit(hard + 1000) == hard || hard == RLIM_INFINITY;
        ::_exit(rose && kept && capped ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zd
