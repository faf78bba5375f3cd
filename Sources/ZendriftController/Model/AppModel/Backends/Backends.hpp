#pragma once

// The model's room for the transition engine and the two backends it may run over: the native one
// on the real system and the simulated one of the demo. The engine is built anew over the applied
// configuration's backend whenever the configuration is re-read or saved. Main executor only, like
// the model that owns it.

#include <memory>
#include <optional>

#include "ControllerCore/Engine/DemoBackend.hpp"
#include "ControllerCore/Engine/TransitionEngine.hpp"
#include "ControllerCore/Model/Configuration.hpp"
#include "ZendriftController/Model/NativeBackend/NativeBackend.hpp"

namespace zd::controller {

class AppModel;

class Backends {
public:
    static constexpr double stowNoticeDuration = 1.2;

    explicit Backends(AppModel& model) : model_(model) {}
    Backends(const Backends&) = delete;
    Backends& operator=(const Backends&) = delete;

    const std::shared_ptr<core::TransitionEngine>& engine() const { return engine_; }
    NativeBackend& native() const { return *native_; }
    const std::shared_ptr<NativeBackend>& sharedNative() const { return native_; }
    const std::shared_ptr<core::DemoBackend>& demo() const { return demo_; }

    // Where the model starts: both backends, the native one over the configuration read.
    void makeBackends(const core::Configuration& configuration);
    // A new engine over the applied configuration's backend, carrying the snapshot when given.
    void makeEngine(std::optional<core::ConnectionSnapshot> carried);

private:
    AppModel& model_;
    std::shared_ptr<core::TransitionEngine> engine_;
    std::shared_ptr<NativeBackend> native_;
    std::shared_ptr<core::DemoBackend> demo_;
};

}  // namespace zd::controller
