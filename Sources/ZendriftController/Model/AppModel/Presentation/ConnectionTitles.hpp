#pragma once

// The one-line texts of the connection state that the windows, the menu and the status replies
// show, read from the engine's state. They read the wall clock through the engine.

#include <string>

#include "ControllerCore/Engine/TransitionEngine.hpp"

namespace zd::controller {

struct ConnectionTitles {
    // The running operation's phase, else the verified mode, else what still needs a look.
    static std::string title(const core::TransitionEngine& engine);
    // The same with the variants of a paused automatic recovery.
    static std::string title(const core::TransitionEngine& engine, bool recoveryPaused);
    // The title with the standing failure appended.
    static std::string summary(const core::TransitionEngine& engine, bool recoveryPaused);
};

}  // namespace zd::controller
