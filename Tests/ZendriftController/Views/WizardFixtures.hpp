#pragma once

// The setup wizard's fixture for its Quick Tests and snapshots: a real app model with the wizard
// open in the state a fixture describes, over a scripted agent that lists the fixture's iPads.
// QML reaches it as the singleton WizardFixtures of Zendrift.Testing.

#include <QObject>
#include <QVariantMap>

#include <asio/io_context.hpp>

#include <memory>
#include <vector>

#include "Tests/Fixtures/PrivateFolder.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"

namespace zd::controller::testing {

class WizardFixtures : public QObject {
    Q_OBJECT

public:
    WizardFixtures();
    ~WizardFixtures() override;

    // The app model's adapter with the wizard open (the settings sheet with settings true). state: configuration {demo, deviceID,
    // deviceName} (the working copy; default a new demo configuration), setupComplete (the saved
    // configuration finished setup), step, devices [{id, name}] (found by a search), readHints,
    // setupMessage, setupBusy, draftNotice (the draft cannot be written), readIssue,
    // reviewDisplayRatio, pairingConfirmed, connectionBusy, basics {supported, enabled, ...}, isolatedDemo.
    Q_INVOKABLE QObject* appModel(const QVariantMap& state);
    // The model's setup message and busy flag, changed as the model would.
    Q_INVOKABLE void setSetupMessage(QObject* bridge, const QString& message);
    Q_INVOKABLE void setSetupBusy(QObject* bridge, bool busy);
    // Runs the model's pending work (a search the view started).
    Q_INVOKABLE void runPending();

    static void install();

private:
    asio::io_context work_;
    asio::io_context idle_;
    zd::testing::PrivateFolder folder_;
    std::vector<std::shared_ptr<AppModel>> models_;
    std::vector<std::unique_ptr<UserDefaults>> defaults_;
};

}  // namespace zd::controller::testing
