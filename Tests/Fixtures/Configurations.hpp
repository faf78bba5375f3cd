#pragma once

#include "ControllerCore/Model/Configuration.hpp"

namespace zd::testing {

// A complete real (not demo) configuration: a chosen iPad and the built-in spare display.
inline core::Configuration realConfiguration() {
    core::Configuration c;
    c.demo = false;
    c.deviceID = "A0B1C2D3-E4F5-4607-8899-AABBCCDDEEFF";
    c.deviceName = "书房的 iPad";
    c.virtualDisplayID = "builtin";
    return c;
}

// The demo with its setup finished, as the controller leaves it after the wizard.
inline core::Configuration finishedDemoConfiguration() {
    core::Configuration c;
    c.demo = true;
    c.virtualDisplayID = "demo-virtual";
    c.setupComplete = true;
    return c;
}

}  // namespace zd::testing
