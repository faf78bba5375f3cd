// The engine over the backend the applied configuration selects.
#include "ZendriftController/Model/AppModel/Backends/Backends.hpp"

#include "ZendriftController/Model/AppModel/AppModel.hpp"

namespace zd::controller {

// Creates the two backends first and then puts an engine over one of them, so makeBackends has to
// run before makeEngine. Each new engine shares the existing backend objects instead of getting
// its own.
void Backends::makeBackends(const core::Configuration& configuration) {
    demo_ = std::make_shared<core::DemoBackend>(model_.clock());
    native_ = std::make_shared<NativeBackend>(configuration, model_.environment().native);
}

void Backends::makeEngine(std::optional<core::ConnectionSnapshot> carried) {
    std::shared_ptr<core::ControllerBackend> backend =
        model_.setup().appliedConfiguration().demo ? std::shared_ptr<core::ControllerBackend>(demo_) : native_;
    // The event callback captures a copy of the journal instead of the model.
    auto journal = model_.journal();
    engine_ = std::make_shared<core::TransitionEngine>(
        std::move(backend), stowNoticeDuration, [journal](const std::string& message) { journal("event", message); },
        std::move(carried), model_.clock());
    model_.announce(AppModelProperty::engine);
}

}  // namespace zd::controller
