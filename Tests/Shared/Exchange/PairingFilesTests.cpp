/*
 * Writes pairing data to disk through both export routes and checks what lands there: exact modes,
 * folder contents, and a decode back to the value written. The fixture sets the process umask
 * before a test body and restores it afterwards. Each test therefore runs once for every mask
 * listed at the end.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Shared/Exchange/PairingFiles.hpp"
#include "Tests/Fixtures/FileChecks.hpp"

namespace zd::shared {
namespace {

namespace fs = std::filesystem;
using zd::testing::modeOf;

// Under an open and under a restrictive umask the modes come out exact.
class PairingFiles : public ::testing::TestWithParam<mode_t> {
protected:
    // The umask belongs to the whole process, so the old one is kept for TearDown; otherwise later
    // tests would inherit this one.
    void SetUp() override { oldMask_ = ::umask(GetParam()); }
    void TearDown() override { ::umask(oldMask_); }
    mode_t oldMask_ = 0;
};

TEST_P(PairingFiles, TemporaryCopyIsPrivateAndGoesAway) {
    const auto pairing = WirelessPairing::generate();
    fs::path folder;
    {
        const auto copy = writeTemporaryPairingCopy(pairing);
        folder = copy.path();
        EXPECT_TRUE(folder.filename().string().starts_with("zendrift-pair-"));
        // The prefix has 14 characters, so the rest of the name must be a UUID.
        EXPECT_TRUE(Uuid::isValid(folder.filename().string().substr(14)));
        EXPECT_EQ(modeOf(folder), 0700u);
        EXPECT_EQ(modeOf(folder / "pairing.json"), 0600u);
        EXPECT_EQ(files::Directory::open(folder).names(), std::vector<std::string>{"pairing.json"});
        EXPECT_EQ(WirelessPairing::decode(files::readFile(folder / "pairing.json", 4096)), pairing);
    }
    EXPECT_FALSE(fs::exists(folder));
}

TEST_P(PairingFiles, ExportedTicketIsPrivateAndReadsBack) {
    const auto tmp = files::TemporaryDirectory::create("zendrift-test-");
    const Date now = Date::now();
    const PairingTicket ticket{2, WirelessPairing::generate(), "0123456789abcdef", "Mac", "mac.local", "", 50000,
                               now.adding(600), 1};
    const auto destination = tmp.path() / std::string(pairingExportDefaultName);
    exportPairingTicket(ticket, destination);
    EXPECT_EQ(modeOf(destination), 0600u);
    EXPECT_EQ(PairingTicket::decode(files::readFile(destination, 4096), now), ticket);
    // Saving again over an earlier export replaces it.
    auto later = ticket;
    later.port = 50001;
    exportPairingTicket(later, destination);
    EXPECT_EQ(PairingTicket::decode(files::readFile(destination, 4096), now).port, 50001);
    EXPECT_EQ(files::Directory::open(tmp.path()).names().size(), 1u);
}

// Mask 0277 would cut a requested 0700 to 0500 and 0600 to 0400.
INSTANTIATE_TEST_SUITE_P(Umask, PairingFiles, ::testing::Values(mode_t{0}, mode_t{0277}));

}  // namespace
}  // namespace zd::shared
