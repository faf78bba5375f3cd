#pragma once

// An app model with a request spool: requests written as the control tool writes them, passes run
// in virtual time, and the responses read back as JSON.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ControllerCore/Storage/ControlRecords.hpp"
#include "ControllerCore/Storage/ControllerStorage.hpp"
#include "Tests/ZendriftController/AppModel/AppModelHarness.hpp"
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller::testing {

// A login item that behaves as the platform's does, with the shell's switch over it: the switch
// registers only when the item is not enabled, unregisters only when it is registered, and then
// requires the item to read as asked. What the platform does to the item is scripted.
class ScriptedLoginShell final : public AppShell {
public:
    // The item's state as its status word: "disabled", "enabled", "requiresApproval", "notFound"
    // or "unknown".
    std::string status = "disabled";
    // What registering and unregistering leave; a pending approval leaves "requiresApproval".
    std::string afterRegister = "enabled";
    std::string afterUnregister = "disabled";
    // Refused by the platform instead.
    std::exception_ptr registerFailure;
    std::exception_ptr unregisterFailure;
    // How long a switch takes before it acts.
    double delay = 0;
    int registrations = 0;
    int unregistrations = 0;

    std::string loginItemStatus() override { return status; }
    Awaitable<void> setLoginItem(Op op, bool enabled) override {
        if (delay > 0) co_await zd::sleep(op, delay);
        if (enabled && status != "enabled") {
            ++registrations;
            if (registerFailure) std::rethrow_exception(registerFailure);
            status = afterRegister;
        } else if (!enabled && status != "disabled") {
            ++unregistrations;
            if (unregisterFailure) std::rethrow_exception(unregisterFailure);
            status = afterUnregister;
        }
        if (status != (enabled ? "enabled" : "disabled"))
            throw core::ControllerFailure::reported(
                "LOGIN_ITEM_NOT_ENABLED", "登录启动设置尚未生效（" + status + "）",
                "在系统设置 → 通用 → 登录项中检查此应用；不会改动账户密码或自动登录设置。");
    }
    std::map<core::ControllerShortcut, std::int32_t> registerHotKeys(HotKeyHandler) override { return {}; }
    void unregisterHotKeys() override {}
    void requestTermination() override {}
};

class ControlServiceTest : public AppModelTest {
protected:
    ControlServiceTest() {
        // As the controller's own storage preparation leaves it.
        ::chmod(root.c_str(), 0700);
    }

    // A demo configuration that has been set up, so replies need no agent.
    void startDemo() {
        auto c = realConfiguration();
        c.demo = true;
        writeConfiguration(c);
        start();
    }
    void startReal() {
        writeConfiguration(realConfiguration());
        start();
    }

    std::filesystem::path requests() const { return core::ControlSpool::requestsFolder(root); }
    std::filesystem::path responses() const { return core::ControlSpool::responsesFolder(root); }

    // A request made `age` seconds ago by the model's clock, with the confirmations its word needs.
    core::ControlRequest request(const std::string& command, double age = 0) const {
        return core::ControlRequest(command, command == "sleep", command == "test-ipad-recovery",
                                    rt.wallNow().adding(-age));
    }
    // Written into the spool the way the tool writes it; the file name.
    std::string put(const core::ControlRequest& r) {
        const auto name = core::ControlSpool::fileName(r.id);
        core::ControllerStorage::write(r, requests() / name);
        return name;
    }
    core::ControlRequest putCommand(const std::string& command, double age = 0) {
        auto r = request(command, age);
        put(r);
        return r;
    }

    void pass() { rt.run(model->processRequests()); }

    std::optional<Json> response(const Uuid& id) const {
        if (!std::filesystem::is_directory(responses())) return std::nullopt;
        const auto bytes = files::readFileIfExists(responses() / core::ControlSpool::fileName(id), 1 << 20);
        if (!bytes) return std::nullopt;
        return json::parse(*bytes);
    }
    // The response of a request served alone in one pass.
    Json serve(const core::ControlRequest& r) {
        put(r);
        pass();
        auto j = response(r.id);
        EXPECT_TRUE(j) << "no response to " << r.command;
        return j.value_or(Json::object());
    }
    Json serve(const std::string& command) { return serve(request(command)); }
    // Answered in the state as it is, without time passing: the pass runs at once.
    Json serveNow(const std::string& command) {
        auto r = request(command);
        put(r);
        spawn(rt.executor(), rt.op(), [m = model](Op) { return m->processRequests(); });
        rt.runReady();
        auto j = response(r.id);
        EXPECT_TRUE(j) << command << " not answered at once";
        return j.value_or(Json::object());
    }
    bool pending(const std::string& name) const { return std::filesystem::exists(requests() / name); }

    static std::string failureCode(const Json& reply) {
        return reply.contains("failure") ? reply["failure"]["code"].get<std::string>() : "";
    }
    Lines requestLines() const { return journal.named("request."); }
};

}  // namespace zd::controller::testing
