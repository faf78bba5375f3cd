#pragma once

// The wizard's and the settings sheet's rules over a real app model and a real connection setup
// model in virtual time, with the scripted agent; each opening starts a fresh model over an empty
// storage root.

#include <QQmlComponent>
#include <QQmlEngine>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Tests/ZendriftController/AppModel/AppModelSetupHarness.hpp"
#include "Tests/ZendriftController/Bridge/BridgeHarness.hpp"
#include "ZendriftController/Bridge/AppModelBridge.hpp"
#include "ZendriftController/Bridge/ConnectionSetupBridge.hpp"
#include "ZendriftController/Model/AppModel/ConnectionSetupAdapter.hpp"
#include "ZendriftController/Views/ChooseDeviceStep.hpp"
#include "ZendriftController/Views/SetupView.hpp"
#include "ZendriftController/Views/StartUsingStep.hpp"

namespace zd::controller::testing {

class WizardTest : public AppModelSetupTest {
protected:
    WizardTest() { qtApplication(); }
    ~WizardTest() override { closeWizard(); }

    static core::Configuration demoDraftConfiguration() { return core::Configuration(); }
    // A real configuration whose iPad still has to be found.
    static core::Configuration realDraftConfiguration() {
        auto c = realConfiguration();
        c.setupComplete = false;
        return c;
    }

    void makeModel() {
        auto e = environment();
        e.systemVersion = systemName;
        e.isolatedDemo = isolatedDemo;
        e.makeConnections = [this](std::shared_ptr<Presenter> shared) {
            setup = makeConnectionSetup(std::move(shared), setupRunner);
            return std::make_shared<ConnectionSetupAdapter>(setup);
        };
        model = AppModel::make(std::move(e));
        rt.runReady();
        basicsWatch = model->observe([this](AppModelProperty property) {
            basicsReads += property == AppModelProperty::setupBasics;
        });
        modelBridge = std::make_unique<AppModelBridge>(model, rt.executor(), rt.clock());
        setupBridge = std::make_unique<ConnectionSetupBridge>(setup, rt.executor(), rt.clock());
        modelBridge->follow(setupBridge.get());
    }

    // Opens the wizard over the configuration as its working copy and shows the sheet.
    void openWizard(const core::Configuration& working) {
        if (!model) makeModel();
        model->setup().openConfiguration(false);
        model->setup().setConfiguration(working);
        showView();
    }
    void showView() {
        view = std::make_unique<SetupView>();
        view->setModel(modelBridge.get());
        view->setConnections(setupBridge.get());
        view->componentComplete();
        settle();
    }
    // Ends the model and its files, so the next opening starts afresh.
    void closeWizard() {
        view.reset();
        setupBridge.reset();
        modelBridge.reset();
        basicsWatch.reset();
        model.reset();
        setup.reset();
        rt.runReady();
        std::error_code ignored;
        for (const char* name : {"configuration.json", "setup-draft.json", "resume-intent.json"})
            std::filesystem::remove_all(file(name), ignored);
    }

    // The devices a search finds next.
    void listDevices(const std::vector<std::pair<std::string, std::string>>& devices) {
        runner.reply("devices", devicesReply(devices));
        rt.run(model->setup().discover(rt.op()));
    }
    void settle() { rt.runReady(); }

    // An updater stand-in: any object with a notifying isDeferringInstall (and, for the settings
    // sheet, lastFailure and statusText).
    QObject* makeUpdater(bool withStatus = false) {
        if (!qml) qml = std::make_unique<QQmlEngine>();
        QQmlComponent component(qml.get());
        component.setData(withStatus ? "import QtQml\nQtObject { property bool isDeferringInstall: false;"
                                       " property var lastFailure: null; property string statusText: \"\" }"
                                     : "import QtQml\nQtObject { property bool isDeferringInstall: false }",
                          QUrl());
        updaters.emplace_back(component.create());
        return updaters.back().get();
    }

    bool isolatedDemo = false;
    // The connection setup model's runner instead of the scripted one (a real probe).
    std::optional<core::ProcessRunner::Function> setupRunner;
    int basicsReads = 0;
    std::shared_ptr<ConnectionSetup> setup;
    Subscription basicsWatch;
    std::unique_ptr<QQmlEngine> qml;  // made once the application object exists
    std::vector<std::unique_ptr<QObject>> updaters;
    std::unique_ptr<AppModelBridge> modelBridge;
    std::unique_ptr<ConnectionSetupBridge> setupBridge;
    std::unique_ptr<SetupView> view;
};

}  // namespace zd::controller::testing
