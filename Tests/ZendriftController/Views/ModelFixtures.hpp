#pragma once

// Model fixtures for the views' Quick Tests and snapshots: real models and adapters whose state
// comes from fixture JSON, on an executor that never runs, so what a view starts never changes the
// state it is shown with. QML reaches them as the singleton ModelFixtures of Zendrift.Testing.

#include <QJsonObject>
#include <QObject>
#include <QVariantMap>

#include <asio/io_context.hpp>

#include <memory>
#include <vector>

#include "Support/VirtualRuntime.hpp"
#include "Tests/Fixtures/PrivateFolder.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
// The settings groups' fixture.
#include "ZendriftController/Bridge/AppModelBridge.hpp"

class QQmlEngine;

namespace zd::controller::testing {

class ModelFixtures : public QObject {
    Q_OBJECT
    // The snapshot entry's "fixture" object (empty in Quick Tests).
    Q_PROPERTY(QVariantMap fixture READ fixture CONSTANT)

public:
    explicit ModelFixtures(QJsonObject fixture, QObject* parent = nullptr);
    ~ModelFixtures() override;

    QVariantMap fixture() const { return fixture_.toVariantMap(); }

    // A connection setup in the given state: busy, notice, usbDevices [{id, deviceID}], selectedUSB,
    // usbRunning, wirelessRunning, pairingExists, videoRunning, videoNotice, account,
    // sharingReadiness ("unknown", ...), fileVaultNote, qrImage (true: a code is shown), qrPicture
    // (the path of a code a model made, saved as a grey picture pixel for pixel),
    // pairingConfirmed, pairingConsumed, pairingExpired, sharingProbeInFlight, wirelessUpdateNeeded,
    // wirelessUpdateError, pairedDevices [{deviceID, name, model, addedText, lastSeenText, badges}],
    // pairedDeviceBanner {message, action}, pairedDeviceEmptyMessage, invitation {macName,
    // expiresIn: seconds from the fixture clock; {} for none}. Absent keys keep the model's own.
    Q_INVOKABLE QObject* connectionSetup(const QVariantMap& state);
    // Changes the state of a connection setup made here, as the model would.
    Q_INVOKABLE void update(QObject* setup, const QVariantMap& state);

    // Registers the singleton for every engine of the UI harness.
    static void install();

    // The settings groups' fixture: an app model whose settings sheet is open over a saved real
    // configuration with the given fields (configuration {restoreOnWake, maintainConnection,
    // spareDisplayEnabled, aspectWidth, aspectHeight, demo}), with the accessibility answers
    // accessibilityTrusted and accessibilityProbe, the login item's loginItemStatus, and
    // loginItemBusy (a switch of the login item that never ends).
    Q_INVOKABLE QObject* appModel(const QVariantMap& state);

private:
    QJsonObject fixture_;
    asio::io_context idle_;
    // Stands still: the countdown reads the same time in every run.
    std::shared_ptr<zd::test::VirtualClock> clock_ = std::make_shared<zd::test::VirtualClock>();
    zd::testing::PrivateFolder folder_;
    std::vector<std::shared_ptr<ConnectionSetup>> setups_;
    // The settings groups' fixture: its models, and the context that runs the endless switches.
    std::unique_ptr<UserDefaults> appDefaults_;
    std::vector<std::shared_ptr<AppModel>> apps_;
    asio::io_context appWork_;
};

}  // namespace zd::controller::testing
