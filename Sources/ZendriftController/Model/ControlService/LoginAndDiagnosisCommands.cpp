// "login-on", "login-off", "login-status" and "diagnose": the login item and the connection
// checklist, shared with the windows through the model's published state.
#include "ZendriftController/Model/ControlService/ControlService.hpp"

namespace zd::controller {

namespace {

core::ControlResponse loginItemReply(const AppModel& model) {
    return core::ControlResponse(true, model.setup().configuration().demo, "登录启动设置：" + model.shell().loginItemStatus(), false,
                                 model.engine()->snapshot());
}

}  // namespace

Awaitable<std::optional<core::ControlResponse>> ControlService::loginCommand(std::shared_ptr<AppModel> model,
                                                                            bool enabled) {
    if (model->shell().loginItemBusy()) {
        // The windows are changing the login item: the model would skip this change, so it only
        // counts as done when the item already stands as asked.
        model->shell().refreshLoginItemStatus(true);
        if (model->shell().loginItemStatus() != (enabled ? "enabled" : "disabled")) throw busyFailure();
        co_return loginItemReply(*model);
    }
    auto changing = model->setup().setLoginAtLaunch(model->op(), enabled);
    co_await std::move(changing);
    co_return loginItemReply(*model);
}

core::ControlResponse ControlService::loginStatusCommand(AppModel& model) {
    model.shell().publishLoginItemStatus();
    return loginItemReply(model);
}

Awaitable<std::optional<core::ControlResponse>> ControlService::diagnoseCommand(std::shared_ptr<AppModel> model) {
    // Runs beside a diagnosis from the windows; the model counts both.
    auto reading = model->diagnosis().readConnectionReport(model->op());
    (void)co_await std::move(reading);
    core::ControlResponse reply(true, model->setup().configuration().demo, "连接条件检查完成；未读取的项目需要手动确认", false,
                                model->engine()->snapshot());
    reply.connectionReport = model->diagnosis().report();
    co_return reply;
}

}  // namespace zd::controller
