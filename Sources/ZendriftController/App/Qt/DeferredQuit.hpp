#pragma once

// A quit the model put off while the setup or settings sheet was open completes as soon as the
// model's showSetup falls with quitAfterSetup set, whether or not a sheet was on screen; the flag
// is cleared at once, so a later close of the sheet never ends the program.

#include <functional>

#include "Support/Published.hpp"
#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

[[nodiscard]] inline Subscription watchDeferredQuit(const std::shared_ptr<AppModel>& model,
                                                    std::function<void()> quit) {
    std::weak_ptr<AppModel> weak = model;
    return model->observe([weak, quit = std::move(quit)](AppModelProperty property) {
        auto m = weak.lock();
        if (!m || property != AppModelProperty::showSetup || m->setup().showSetup() || !m->setup().quitAfterSetup()) return;
        m->setup().clearQuitAfterSetup();
        quit();
    });
}

}  // namespace zd::controller
