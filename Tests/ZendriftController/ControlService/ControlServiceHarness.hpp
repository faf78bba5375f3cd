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
    bool pending(const std::string& name) const { return std::filesystem::exists(requests() / name); }

    static std::string failureCode(const Json& reply) {
        return reply.contains("failure") ? reply["failure"]["code"].get<std::string>() : "";
    }
    Lines requestLines() const { return journal.named("request."); }
};

}  // namespace zd::controller::testing
