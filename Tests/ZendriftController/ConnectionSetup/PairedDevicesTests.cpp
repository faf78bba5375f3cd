/*
 * Checks how the setup model lists, renames, removes and rebuilds paired iPads on top of the
 * registry file. The tests change the registry directly through onRegistry, or break its file, and
 * then see what the model makes of it after a refresh, an action or a timer tick. The model's list
 * is a snapshot, so a direct change appears there only after one of these.
 */
#include <gtest/gtest.h>

#include "Tests/ZendriftController/ConnectionSetup/SetupHarness.hpp"

namespace zd::controller::testing {

namespace {

class PairedDevicesTest : public SetupTest {
protected:
    // Leaves an empty, working registry in a folder open to its owner only. The file starts out
    // broken so that recover has something to rebuild, and the model must exist before onRegistry
    // is called.
    void usableRegistry() {
        writePairing();
        const auto devices = pairingURL().parent_path() / "devices";
        std::filesystem::create_directories(devices);
        std::filesystem::permissions(devices, std::filesystem::perms::owner_all);
        files::writeFileAtomic(devices / "registry.json", "broken");
        makeSetup();
        onRegistry([&](auto& registry) { registry.recover(rt.wallNow()); });
    }
    // Writes to the registry without refreshing the model, whose list therefore stays as it was
    // until something reloads it.
    std::string addLegacy() {
        return onRegistry([&](auto& registry) { return registry.issueLegacy(rt.wallNow(), std::nullopt).deviceID; });
    }
};

TEST_F(PairedDevicesTest, ListBannerAndEmptyTextFollowTheRegistryState) {
    writePairing();
    makeSetup();
    rt.run(setup->refresh());
    EXPECT_TRUE(setup->pairedDevices->empty());
    // Without a registry the banner explains the empty list, so the text for an empty list stays
    // unset. Once the registry works, the two change places.
    EXPECT_EQ(*setup->pairedDeviceEmptyMessage, std::nullopt);
    ASSERT_TRUE(*setup->pairedDeviceBanner);
    EXPECT_EQ((*setup->pairedDeviceBanner)->message,
              "请先更新无线服务：更新后才能恢复视频服务、按 iPad 管理配对。原配对保留。");

    usableRegistry();
    setup->refreshPairedDevices();
    // The refresh only starts its work; the list and texts are settled once the ready work has
    // run.
    rt.runReady();
    EXPECT_EQ(*setup->pairedDeviceEmptyMessage, std::optional<std::string>("还没有已配对的 iPad"));
    EXPECT_EQ(*setup->pairedDeviceBanner, std::nullopt);
}

TEST_F(PairedDevicesTest, RenameRemoveAndRebuild) {
    usableRegistry();
    const auto id = addLegacy();
    rt.run(setup->renamePairedDevice(id, "书房 iPad"));
    EXPECT_EQ(*setup->notice, "已重命名这台 iPad。");
    ASSERT_EQ(setup->pairedDevices->size(), 1u);
    EXPECT_EQ((*setup->pairedDevices)[0].name, "书房 iPad");

    // Busy: nothing at all, not even a notice.
    setup->notice = std::string();
    setup->busy = true;
    rt.run(setup->renamePairedDevice(id, "别的"));
    EXPECT_EQ(*setup->notice, "");
    setup->busy = false;

    // The second argument marks an entry made by issueLegacy, and the notice differs accordingly.
    rt.run(setup->removePairedDevice(id, true));
    EXPECT_EQ(*setup->notice, "已移除升级前添加的配对；使用它的 iPad 需要重新扫码。");
    EXPECT_TRUE(setup->pairedDevices->empty());

    // No entry has this id. The notice must give some reason, and not the one for a successful
    // removal.
    rt.run(setup->removePairedDevice("0000000000000000", false));
    EXPECT_FALSE(setup->notice->empty());
    EXPECT_NE(*setup->notice, "已移除这台 iPad；其他 iPad 不受影响。");

    rt.run(setup->recoverPairedRegistry());
    EXPECT_EQ(*setup->notice, "当前配对登记表仍可使用，不需要恢复。");
    // Recovery was refused a moment ago because the list was usable; breaking the file makes the
    // same call go through.
    files::writeFileAtomic(pairingURL().parent_path() / "devices" / "registry.json", "broken");
    rt.run(setup->recoverPairedRegistry());
    EXPECT_EQ(*setup->notice, "已重建配对列表。所有 iPad 需要重新扫码，原列表已改名保留。");
    EXPECT_FALSE(*setup->busy);
}

TEST_F(PairedDevicesTest, TheStoredFingerprintIsForgottenWithoutAConfirmedIPad) {
    usableRegistry();
    const auto id = addLegacy();
    defaults->set(ConnectionSetup::receiptFingerprintKey, *ConnectionSetupTestPeer::fingerprint(*setup));
    // Once a registry exists, the stored fingerprint needs a confirmed iPad behind it. Without
    // this step the refresh would not keep it.
    onRegistry([&](auto& registry) { registry.confirm(id); });
    runner.answer("/usr/bin/nc", {{"", 0}});
    rt.run(setup->refresh());
    EXPECT_TRUE(*setup->pairingConfirmed);
    EXPECT_TRUE(defaults->string(ConnectionSetup::receiptFingerprintKey));

    // Removes the only confirmed iPad, so the fingerprint must leave the defaults too, and not
    // just the flag on the model.
    rt.run(setup->removePairedDevice(id, true));
    EXPECT_FALSE(*setup->pairingConfirmed);
    EXPECT_FALSE(defaults->string(ConnectionSetup::receiptFingerprintKey));
}

TEST_F(PairedDevicesTest, TheSeenTimerCommitsEverySixtySeconds) {
    usableRegistry();
    const auto id = addLegacy();
    // One second short of the interval the registry already holds the iPad but the list is still
    // empty; 59 + 2 = 61 then passes the tick at 60.
    rt.advance(59);
    EXPECT_TRUE(setup->pairedDevices->empty());
    // The tick refreshes the list after its commit.
    rt.advance(2);
    EXPECT_EQ(setup->pairedDevices->size(), 1u);
    EXPECT_EQ((*setup->pairedDevices)[0].deviceID, id);
    EXPECT_TRUE(journal.named("pairing.registry.seen").empty());
    // The flag must be down again after the tick.
    EXPECT_FALSE(ConnectionSetupTestPeer::seenInFlight(*setup));
}

}  // namespace
}  // namespace zd::controller::testing
